/*
 * Runs the erase stage, both image transfers and the reset wait against a scripted modem on a
 * virtual clock, and checks the return value, current_status, printed text and tick bounds. Each
 * stage call blocks until the stage is over, so the modem's replies are set up beforehand as
 * handlers that fire when a byte arrives. One fixture adds a delayed second status byte to the
 * boot script; the other counts incoming bytes and answers at chosen counts. A test opens the link
 * before it runs a stage. Tests that loop over rows call restart() first and also clear the
 * fixture's own counter or flag, which restart() leaves alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "boot_peer.h"
#include "driver/codes.h"
#include "driver/status.h"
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
        // The handler set by BootPeer is captured and wrapped, so BootPeer has to be built before
        // this point.
        if (!second.empty()) {
            // Second status byte `gap` after the first arrives.
            peer.on_byte = [this, inner = peer.on_byte](emu::ScriptedPeer& p, uint8_t b,
                                                        uint32_t r) {
                // The inner handler goes first so that after_sync already includes this byte. Its
                // third entry completes the command and its pair, and the second status is timed
                // from there.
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
    // These are members because the handler stays installed in the peer after run() has returned
    // and its locals are gone.
    std::vector<uint8_t> second_;
    emu::Nanos gap_ = 0;
    // Neither run() nor restart() clears this. A loop that forgets to do so gets no second status
    // from its second row on.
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
    // At 0.989 s a dot, 5.5 s holds 5.56 intervals and so shows 5 dots, 30 s holds 30.3 and 60 s
    // holds 60.7.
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
    // 500 ms is about 9 ticks, half of the 18 that the first dot needs.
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
    // The first byte only selects the text: 24 prints an error, yet a following 22 still ends in
    // success. A second byte with no meaning of its own is stored as a signed value, so 0xC8 (200)
    // becomes 200 - 256 = -56.
    for (const Row& row :
         {Row{21, 27, 0, kBlockEraseError, "  Erasing *FLASH* memory"},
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
    // Country 2 is accepted but platform 12 is not, since the handshake wants 13. The 21 scripted
    // below must therefore leave no trace in the status or the output.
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
    // The modem takes the command and then sends nothing. The 273 ticks are about 15 s; the count
    // starts before the handshake, so the upper bound leaves a few ticks for it.
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(current_status, kNotResponding);
    EXPECT_GE(ticks_since(start), 273);
    EXPECT_LE(ticks_since(start), 280);
}

TEST_F(Erase, EraseThatNeverEndsGivesUpAfter2184Ticks) {
    open();
    uint64_t start = machine.ticks();
    // A 21 moves the stage on to the longer wait of 2,184 ticks, about 120 s. Giving up still ends
    // the row of dots with a newline.
    EXPECT_EQ(run({21}), 0);
    EXPECT_EQ(current_status, kNotResponding);
    EXPECT_GE(ticks_since(start), 2184);
    EXPECT_LE(ticks_since(start), 2190);
    EXPECT_EQ(output.back(), '\n');
    EXPECT_GT(output.size(), 110u);  // 2,184 / 18 dots, about two minutes of them
}

// A peer that takes the stream and reacts at given byte counts.
class Transfer : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        peer.on_byte = [this](emu::ScriptedPeer& p, uint8_t, uint32_t rate) {
            count = count + 1;
            // The whole list is searched for every byte, at the moment it arrives, so a test may
            // add reactions in any order and even after wrapping this handler.
            for (auto& [at, bytes] : reactions) {
                if (at == count) p.send_at(machine.now(), bytes, rate);
            }
        };
    }
    uint16_t run_loader() {
        CaptureStdout out;
        uint16_t r = loader_transfer();
        output = out.text();
        return r;
    }
    size_t count = 0;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> reactions;
    std::string output;
};

TEST_F(Transfer, LoaderGoesOutWholeAndInOrderThenTheVerdict) {
    open(1);
    // The 20 leaves only when the last loader byte has arrived. The same byte in the middle of the
    // stream is an error, as ErrorByteStopsTheStream shows.
    reactions.push_back({loader_length, {20}});
    EXPECT_EQ(run_loader(), 1);
    EXPECT_EQ(current_status, kDownloadOk);
    EXPECT_EQ(flow_control, 0);
    EXPECT_EQ(output, "  Transmitting Loader...\n  Modem Calculating CRC...\n");
    std::vector<uint8_t> sent = peer.received_bytes();
    ASSERT_EQ(sent.size(), loader_length);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), loader_image));
}

TEST_F(Transfer, StreamKeepsTheLineBusyWithoutGaps) {
    open(1);
    reactions.push_back({loader_length, {20}});
    EXPECT_EQ(run_loader(), 1);
    auto got = peer.received();
    ASSERT_EQ(got.size(), loader_length);
    // Ten bits a byte at 115,200 take about 86.8 µs. Arrivals further apart than that mean the
    // line went idle; the extra nanosecond absorbs rounding.
    emu::Nanos byte_time = emu::bit_times(10, 115200);
    size_t gaps = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        if (got[i].at - got[i - 1].at > byte_time + 1) gaps = gaps + 1;
    }
    EXPECT_EQ(gaps, 0u);
}

TEST_F(Transfer, ErrorByteStopsTheStream) {
    struct Row {
        uint8_t byte;
        int16_t status;
    };
    // Codes 24 to 29 become the status unchanged, while the neighbours 23 and 30, and even the
    // success code 20, turn into kUnexpectedByte.
    for (Row row : {Row{24, 24}, Row{25, 25}, Row{26, 26}, Row{27, 27}, Row{28, 28}, Row{29, 29},
                    Row{20, kUnexpectedByte}, Row{0, kUnexpectedByte}, Row{23, kUnexpectedByte},
                    Row{30, kUnexpectedByte}}) {
        SCOPED_TRACE(int(row.byte));
        restart();
        count = 0;
        reactions = {{500, {row.byte}}};
        open(1);
        EXPECT_EQ(run_loader(), 0);
        EXPECT_EQ(current_status, row.status);
        EXPECT_EQ(flow_control, 0);
        // 100 ms is time for about 1,150 more bytes at this rate, so a stream that was still
        // running would break the limit below. The 30 bytes of slack cover what was already on its
        // way when the error was sent.
        machine.run_until(machine.now() + 100 * kMs);
        EXPECT_LT(peer.received().size(), 530u);  // the rest was not sent
        EXPECT_EQ(output, "  Transmitting Loader...\n");
    }
}

TEST_F(Transfer, HeldXoffEndsWithNotRespondingAfter180Ticks) {
    open(1);
    // 19 is XOFF, and no XON follows. The sender must give up after 180 ticks, about 10 s, instead
    // of waiting for the verdict.
    reactions.push_back({300, {19}});
    uint64_t start = machine.ticks();
    EXPECT_EQ(run_loader(), 0);
    EXPECT_EQ(current_status, kNotResponding);
    EXPECT_GE(ticks_since(start), 180);
    EXPECT_LE(ticks_since(start), 182);
    EXPECT_LT(peer.received().size(), 320u);
}

TEST_F(Transfer, ShortXoffOnlyPauses) {
    open(1);
    reactions.push_back({300, {19}});
    // XON 5 s later: well inside the 180-tick drain budget.
    peer.on_byte = [this, inner = peer.on_byte](emu::ScriptedPeer& p, uint8_t b, uint32_t r) {
        inner(p, b, r);
        if (count == 300) p.send_at(machine.now() + 5'000 * kMs, {17}, r);
    };
    reactions.push_back({loader_length, {20}});
    EXPECT_EQ(run_loader(), 1);
    EXPECT_EQ(peer.received().size(), loader_length);
}

// The modem pauses the line in the very last bytes, which are still queued
// when every image byte has been accepted: the verdict wait must resume
// sending after the XON, or the modem never gets them and the run fails.
TEST_F(Transfer, XoffInTheLastBytesOnlyPausesToo) {
    // Each row wraps this saved base handler. Wrapping peer.on_byte itself would stack the rows,
    // and the older wrappers would send their own XON at their own counts.
    const auto reacting = peer.on_byte;
    for (size_t before_end : {1, 3, 5, 9}) {
        SCOPED_TRACE(before_end);
        restart();
        count = 0;
        const size_t at = loader_length - before_end;
        reactions = {{at, {19}}, {loader_length, {20}}};
        peer.on_byte = [this, at, reacting](emu::ScriptedPeer& p, uint8_t b, uint32_t r) {
            reacting(p, b, r);
            if (count == at) p.send_at(machine.now() + 50 * kMs, {17}, r);
        };
        open(1);
        EXPECT_EQ(run_loader(), 1);
        EXPECT_EQ(current_status, kDownloadOk);
        EXPECT_EQ(peer.received().size(), loader_length);
    }
}

TEST_F(Transfer, SilentVerdictIsNotResponding) {
    open(1);
    // Timing starts before the stream, so the total is the sending time plus the 273-tick wait for
    // a verdict; only the lower bound is checked.
    uint64_t start = machine.ticks();
    EXPECT_EQ(run_loader(), 0);
    EXPECT_EQ(current_status, kNotResponding);
    EXPECT_GE(ticks_since(start), 273);
}

TEST_F(Transfer, ByteWaitingBeforeTheStreamEndsItAtOnce) {
    open(1);
    peer.send({25}, 115200);
    // The error byte needs this time to reach the PC before the transfer starts. A handful of
    // bytes may still go out before it is noticed.
    machine.run_until(machine.now() + 10 * kMs);
    EXPECT_EQ(run_loader(), 0);
    EXPECT_EQ(current_status, 25);
    EXPECT_LE(peer.received().size(), 12u);
}

TEST_F(Transfer, ModemCodeShowsTheBarAndFiftyBlocks) {
    open(1);
    size_t total = 0;
    // The verdict is due after the last byte of the last chunk, so the trigger is the sum of all
    // chunk lengths.
    for (uint16_t c = 0; c < chunk_count; ++c) total += chunk_table[c].length;
    reactions.push_back({total, {20}});
    CaptureStdout out;
    EXPECT_EQ(modem_code_transfer(), 1);
    std::string text = out.text();
    EXPECT_EQ(flow_control, 1);
    std::string shade = "\u2591", block = "\u2588";
    std::string bar;
    for (int i = 0; i < 50; ++i) bar += shade;
    // The empty bar is drawn first, then 50 backspaces return to its start and the solid blocks
    // overwrite it one by one. Each shade takes several bytes in the string but one column on
    // screen, hence 50 and not more.
    std::string expected = "  Transmitting Modem Code...\n  " + bar + std::string(50, '\b');
    for (int i = 0; i < 50; ++i) expected += block;
    expected += "\n  Modem Calculating CRC...\n";
    EXPECT_EQ(text, expected);
    std::vector<uint8_t> sent = peer.received_bytes();
    ASSERT_EQ(sent.size(), total);
    size_t at = 0;
    // Comparing at a running offset proves that the chunks go out in table order with nothing
    // between them. The size check above keeps the offset within the received bytes.
    for (uint16_t c = 0; c < chunk_count; ++c) {
        ASSERT_TRUE(std::equal(chunk_table[c].data, chunk_table[c].data + chunk_table[c].length,
                               sent.begin() + at));
        at += chunk_table[c].length;
    }
}

TEST_F(Transfer, QuietTransfersPrintNothingAndResetPrintsItsLine) {
    verbose = 0;
    open(1);
    reactions.push_back({loader_length, {20}});
    EXPECT_EQ(run_loader(), 1);
    EXPECT_EQ(output, "");
    CaptureStdout out;
    uint64_t start = machine.ticks();
    // Unlike the transfers, the reset wait prints its line even when verbose is 0. It lasts 22
    // ticks, about 1.2 s, and leaves the status of the transfer in place.
    EXPECT_EQ(reset_wait(), 1);
    EXPECT_EQ(out.text(), "  Waiting for modem to reset...\n");
    EXPECT_GE(ticks_since(start), 22);
    EXPECT_LE(ticks_since(start), 23);
    EXPECT_EQ(current_status, kDownloadOk);
}

}  // namespace
