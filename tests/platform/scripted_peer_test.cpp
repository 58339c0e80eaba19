// The scripted line end: wire timing of what it sends, what it records.
#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/machine_fixture.h"

namespace {

using emu::bit_times;
using emu::Nanos;

// Fixture for tests that check the peer from the PC's side of the line, through the UART
// registers.
class Peer : public MachineTest {
  protected:
    // Polls LSR in small steps and records when each byte became ready.
    std::vector<std::pair<Nanos, uint8_t>> collect(Nanos until, Nanos step) {
        // Reading RBR clears data-ready, so a byte is recorded once. Its time is that of the poll
        // which found it, up to one step late, so the step must stay shorter than a frame.
        std::vector<std::pair<Nanos, uint8_t>> got;
        while (machine.now() < until) {
            // Time moves before the poll, so a byte whose frame ends exactly at `until` is still
            // collected.
            run_for(step);
            if (reg(uart::kLsr) & uart::kLsrDataReady)
                got.push_back({machine.now(), reg(uart::kRbr)});
        }
        return got;
    }
};

TEST_F(Peer, SendAtPutsBytesBackToBackFromTheFirstStartBit) {
    const Nanos start = 1'000'000;
    peer.send_at(start, {0x10, 0x20, 0x30}, 9600);
    EXPECT_TRUE(peer.sending());
    // One nanosecond short of the full ten-bit frame, nothing may be ready yet.
    machine.run_until(start + bit_times(10, 9600) - 1);
    EXPECT_EQ(reg(uart::kLsr) & uart::kLsrDataReady, 0);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        machine.run_until(start + bit_times(10, 9600) * i);
        ASSERT_TRUE(reg(uart::kLsr) & uart::kLsrDataReady);
        // This read also clears data-ready, so the next round's check can only pass on a new byte.
        EXPECT_EQ(reg(uart::kRbr), 0x10 * i);
    }
    EXPECT_FALSE(peer.sending());
}

TEST_F(Peer, LaterSendQueuesBehindWhatIsStillGoingOut) {
    peer.send({0x01, 0x02}, 9600);
    peer.send_at(0, {0x03}, 19200);  // asked for earlier: still goes after
    const Nanos frame = bit_times(10, 9600);
    // Two frames at 9600 and one at 19200, about 2.6 ms, which is exactly when the third byte
    // ends.
    auto got = collect(2 * frame + bit_times(10, 19200), bit_times(1, 19200));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].second, 0x01);
    EXPECT_EQ(got[1].second, 0x02);
    // The port still listens at 9600, so the byte sent at 19200 is expected garbled.
    EXPECT_EQ(got[2].second, emu::garble(0x03, 19200, 9600));
    EXPECT_GE(got[2].first, 2 * frame + bit_times(10, 19200));
}

TEST_F(Peer, EarlierSendGoesBeforeABytePlannedLaterWithoutMovingIt) {
    const Nanos frame = bit_times(10, 9600);
    peer.send_at(100 * frame, {0x02}, 9600);
    peer.send_at(10 * frame, {0x01}, 9600);
    auto got = collect(101 * frame, bit_times(1, 9600));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second, 0x01);
    // The byte starts at frame 10 and ends at frame 11; polling adds at most one bit time.
    EXPECT_LT(got[0].first, 12 * frame);
    EXPECT_EQ(got[1].second, 0x02);
    EXPECT_GE(got[1].first, 101 * frame);
    EXPECT_LT(got[1].first, 101 * frame + bit_times(1, 9600));
}

TEST_F(Peer, InsertedBytesPushALaterOneThatWouldOverlap) {
    const Nanos frame = bit_times(10, 9600);
    peer.send_at(3 * frame, {0x03}, 9600);
    // 0x01 and 0x02 fill frames 1 and 2, so 0x04 would start at frame 3 together with 0x03. The
    // byte planned first keeps the slot and 0x04 follows it.
    peer.send_at(frame, {0x01, 0x02, 0x04}, 9600);  // runs into 0x03's slot
    auto got = collect(6 * frame, frame / 10);
    std::vector<uint8_t> bytes;
    for (auto& g : got) bytes.push_back(g.second);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
}

TEST_F(Peer, RecordsWhatThePcSendsWithTimeAndRate) {
    // 115,200 / 3 gives 38,400 bit/s.
    set_divisor(3);
    reg(uart::kThr, 0xC3);
    const Nanos start = machine.now();
    run_for(bit_times(11, 38400));
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0].byte, 0xC3);
    EXPECT_EQ(peer.received()[0].rate, 38400u);
    // The start bit begins one bit time after the write to THR, and the byte is recorded when its
    // ten bits are through.
    EXPECT_EQ(peer.received()[0].at, start + bit_times(1, 38400) + bit_times(10, 38400));
    ASSERT_EQ(peer.rate_changes().size(), 1u);
    EXPECT_EQ(peer.rate_changes()[0].second, 38400u);
    peer.clear();
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(Peer, OnByteCanAnswerEachByte) {
    peer.on_byte = [](emu::ScriptedPeer& p, uint8_t byte, uint32_t rate) {
        p.send({static_cast<uint8_t>(byte + 1)}, rate);
    };
    reg(uart::kThr, 0x40);
    // Eleven bit times for the byte to reach the peer; the answer then needs ten more.
    const Nanos sent = bit_times(1, 9600) + bit_times(10, 9600);
    run_for(sent + bit_times(10, 9600));
    ASSERT_TRUE(reg(uart::kLsr) & uart::kLsrDataReady);
    EXPECT_EQ(reg(uart::kRbr), 0x41);
}

}  // namespace
