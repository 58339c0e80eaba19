// The image transfers against a scripted boot code: the stream, its pauses and ends, the verdict.
#include <gtest/gtest.h>

#include <string>

#include "boot_peer.h"
#include "status/codes.h"
#include "console/status.h"
#include "fixture.h"
#include "images/store.h"
#include "support/capture.h"

namespace {

// Runs loader_transfer, modem_code_transfer and reset_wait against a peer whose replies are keyed
// to the number of bytes it has received. A test fills `reactions`, opens the link and runs a
// transfer; the handler set in SetUp counts arrivals and sends the matching replies. The test then
// checks the return value, current_status, flow_control, the captured text and the bytes received.
// `count` and `reactions` belong to the fixture here, so tests that call restart() in a loop set
// both again.
constexpr emu::Nanos kMs = 1'000'000;

// A peer that takes the stream and reacts at given byte counts.
class Transfer : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        peer.on_byte = [this](emu::ScriptedPeer& p, uint8_t, uint32_t rate) {
            count = count + 1;
            // The match is on the exact count, so an entry whose count has already passed is never
            // sent. The list is read as bytes arrive, which lets a test add entries after its
            // handler is in place.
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
    reactions.push_back({loader_length, {20}});
    EXPECT_EQ(run_loader(), 1);
    EXPECT_EQ(current_status, kDownloadOk);
    EXPECT_EQ(flow_control, 0);
    EXPECT_EQ(output, "  Transmitting Loader...\n  Modem Calculating CRC...\n");
    std::vector<uint8_t> sent = peer.received_bytes();
    // The size must be asserted first: std::equal takes its length from `sent` and would read past
    // loader_image if too many bytes had arrived.
    ASSERT_EQ(sent.size(), loader_length);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), loader_image));
}

TEST_F(Transfer, StreamKeepsTheLineBusyWithoutGaps) {
    open(1);
    reactions.push_back({loader_length, {20}});
    EXPECT_EQ(run_loader(), 1);
    auto got = peer.received();
    ASSERT_EQ(got.size(), loader_length);
    // A frame is 10 bits: start, 8 data, stop. At 115200 bit/s that is about 86.8 us, and the
    // extra nanosecond below absorbs rounding.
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
    // 24 to 29 become the status as they are. 20 is the success verdict only after the whole
    // image, so at byte 500 it counts as unexpected.
    for (Row row : {Row{24, 24}, Row{25, 25}, Row{26, 26}, Row{27, 27}, Row{28, 28}, Row{29, 29},
                    Row{20, kUnexpectedByte}, Row{0, kUnexpectedByte}, Row{23, kUnexpectedByte},
                    Row{30, kUnexpectedByte}}) {
        SCOPED_TRACE(int(row.byte));
        restart();
        // The previous row left the count at 500 or more; carried over, it would never equal 500
        // again and the error byte would not be sent.
        count = 0;
        reactions = {{500, {row.byte}}};
        open(1);
        EXPECT_EQ(run_loader(), 0);
        EXPECT_EQ(current_status, row.status);
        EXPECT_EQ(flow_control, 0);
        // Lets bytes still on their way reach the peer, so the limit below also catches any sent
        // after the transfer returned.
        machine.run_until(machine.now() + 100 * kMs);
        EXPECT_LT(peer.received().size(), 530u);  // the rest was not sent
        EXPECT_EQ(output, "  Transmitting Loader...\n");
    }
}

TEST_F(Transfer, HeldXoffEndsWithNotRespondingAfter180Ticks) {
    open(1);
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
    // Every round wraps this first handler, not the one left by the round before, so an earlier
    // round's XON cannot fire in a later one.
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
    uint64_t start = machine.ticks();
    EXPECT_EQ(run_loader(), 0);
    EXPECT_EQ(current_status, kNotResponding);
    // Only a lower bound: the time taken to send the image is included, as `start` is read before
    // the stream.
    EXPECT_GE(ticks_since(start), 273);
}

TEST_F(Transfer, ByteWaitingBeforeTheStreamEndsItAtOnce) {
    open(1);
    peer.send({25}, 115200);
    // Gives the byte time to arrive, so it is already waiting when the transfer starts.
    machine.run_until(machine.now() + 10 * kMs);
    EXPECT_EQ(run_loader(), 0);
    EXPECT_EQ(current_status, 25);
    EXPECT_LE(peer.received().size(), 12u);
}

TEST_F(Transfer, ModemCodeShowsTheBarAndFiftyBlocks) {
    open(1);
    size_t total = 0;
    for (uint16_t c = 0; c < chunk_count; ++c) total += chunk_table[c].length;
    reactions.push_back({total, {20}});
    CaptureStdout out;
    EXPECT_EQ(modem_code_transfer(), 1);
    std::string text = out.text();
    EXPECT_EQ(flow_control, 1);
    std::string shade = "\u2591", block = "\u2588";
    std::string bar;
    for (int i = 0; i < 50; ++i) bar += shade;
    // The backspaces return the cursor to the start of the shaded bar, one per column, so the 50
    // blocks then overwrite it in place.
    std::string expected = "  Transmitting Modem Code...\n  " + bar + std::string(50, '\b');
    for (int i = 0; i < 50; ++i) expected += block;
    expected += "\n  Modem Calculating CRC...\n";
    EXPECT_EQ(text, expected);
    std::vector<uint8_t> sent = peer.received_bytes();
    ASSERT_EQ(sent.size(), total);
    size_t at = 0;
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
    EXPECT_EQ(reset_wait(), 1);
    // This line appears even with `verbose` at 0, unlike the transfer's own lines.
    EXPECT_EQ(out.text(), "  Waiting for modem to reset...\n");
    EXPECT_GE(ticks_since(start), 22);
    EXPECT_LE(ticks_since(start), 23);
    EXPECT_EQ(current_status, kDownloadOk);
}

}  // namespace
