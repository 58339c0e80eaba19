// The erase stage against a scripted boot code: the two statuses, the dots, the bounds.
#include <gtest/gtest.h>

#include <string>

#include "boot_peer.h"
#include "status/codes.h"
#include "console/status.h"
#include "fixture.h"
#include "images/store.h"
#include "support/capture.h"

namespace {

constexpr emu::Nanos kMs = 1'000'000;

class Erase : public LinkTest {
  protected:
    // The modem accepts and then plays `statuses`, each `gap` after the one before.
    uint16_t run(std::vector<uint8_t> first, emu::Nanos gap = 0, std::vector<uint8_t> second = {}) {
        BootScript s;
        s.after_command = first;
        boot = std::make_unique<BootPeer>(peer, s);
        second_ = second;
        gap_ = gap;
        if (!second.empty()) {
            // Second status byte `gap` after the first arrives.
            peer.on_byte = [this, inner = peer.on_byte](emu::ScriptedPeer& p, uint8_t b,
                                                        uint32_t r) {
                inner(p, b, r);
                if (boot->after_sync.size() == 3 && !sent_second_) {
                    sent_second_ = true;
                    p.send_at(machine.now() + 5 * kMs + emu::bit_times(10, r) + gap_, second_, r);
                }
            };
        }
        CaptureStdout out;
        uint16_t result = erase_stage(2, 1);
        output = out.text();
        return result;
    }
    std::unique_ptr<BootPeer> boot;
    std::string output;
    std::vector<uint8_t> second_;
    emu::Nanos gap_ = 0;
    bool sent_second_ = false;
};

std::string dots(size_t n) {
    return std::string(n, '.');
}

TEST_F(Erase, ShowsTheEraseWithADotPerSecond) {
    // The first dot 18 ticks after 21, then every 18 ticks (0.989 s). A short
    // erase cannot tell the spacing from one a tick longer; a long one can:
    // at 19 ticks 30 s gives 28 dots, and 60 s gives 57.
    struct Row {
        emu::Nanos erase;
        size_t dots;
    };
    for (const Row& row : {Row{5'500 * kMs, 5}, Row{30'000 * kMs, 30}, Row{60'000 * kMs, 60}}) {
        SCOPED_TRACE(row.erase);
        restart();
        sent_second_ = false;
        open();
        EXPECT_EQ(run({21}, row.erase, {22}), 1);
        EXPECT_EQ(current_status, kEraseComplete);
        EXPECT_EQ(output,
                  "  Looking for modem...\n  Erasing *FLASH* memory" + dots(row.dots) + "\n");
    }
}

TEST_F(Erase, ShortEraseShowsNoDot) {
    open();
    EXPECT_EQ(run({21}, 500 * kMs, {22}), 1);
    EXPECT_EQ(output, "  Looking for modem...\n  Erasing *FLASH* memory\n");
}

TEST_F(Erase, QuietShowsOnlyTheSearch) {
    verbose = 0;
    open();
    EXPECT_EQ(run({21}, 3'000 * kMs, {22}), 1);
    EXPECT_EQ(output, "  Looking for modem...\n");
}

TEST_F(Erase, SecondByteDecides) {
    struct Row {
        uint8_t first, second;
        uint16_t result;
        int16_t status;
        std::string shown;  // what the first byte printed
    };
    for (const Row& row :
         {Row{21, 27, 0, kBlockEraseError, "  Erasing *FLASH* memory"},
          // Success only ever comes from a download's verdict.
          Row{21, 20, 0, kUnexpectedByte, "  Erasing *FLASH* memory"},
          Row{24, 22, 1, kEraseComplete, "  ERROR(24) Modem reports bad line checksum\n"},
          Row{0x90, 0xC8, 0, -56, "  ERROR(31) Unknown message encountered\n\n"}}) {
        SCOPED_TRACE(int(row.first));
        restart();
        sent_second_ = false;
        open();
        EXPECT_EQ(run({row.first}, 100 * kMs, {row.second}), row.result);
        EXPECT_EQ(current_status, row.status);
        EXPECT_EQ(output, "  Looking for modem...\n" + row.shown + "\n");
    }
}

TEST_F(Erase, RefusedHandshakeReadsNoStatus) {
    open();
    BootScript s;
    s.id = {2, 12, 0, 0};
    s.after_command = {21};
    boot = std::make_unique<BootPeer>(peer, s);
    CaptureStdout out;
    EXPECT_EQ(erase_stage(2, 1), 0);
    EXPECT_EQ(current_status, kPlatformRefused);
    EXPECT_EQ(out.text(), "  Looking for modem...\n");
}

TEST_F(Erase, SilentAfterTheCommandGivesUpAfter273Ticks) {
    open();
    uint64_t start = machine.ticks();
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(current_status, kNotResponding);
    EXPECT_GE(ticks_since(start), 273);
    EXPECT_LE(ticks_since(start), 280);
}

TEST_F(Erase, EraseThatNeverEndsGivesUpAfter2184Ticks) {
    open();
    uint64_t start = machine.ticks();
    EXPECT_EQ(run({21}), 0);
    EXPECT_EQ(current_status, kNotResponding);
    EXPECT_GE(ticks_since(start), 2184);
    EXPECT_LE(ticks_since(start), 2190);
    EXPECT_EQ(output.back(), '\n');
    EXPECT_GT(output.size(), 110u);  // 2,184 / 18 dots, about two minutes of them
}

}  // namespace
