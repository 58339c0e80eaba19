// Bytes through the link and over the emulated wire, with the wire's timing.
#include "tests/serial/machine_fixture.h"

namespace {

// Runs each test once per line rate, sending bytes from the program to the peer, from the peer to
// the program, and both ways together. The fixture sets the divisor before link_open(), and
// halt_until() lets emulated time pass until a condition holds. Arrival times at the peer are then
// checked against the bit rate, and contents against a known pattern.
struct Rate {
    uint8_t divisor;
    uint32_t bits_per_second;
};

class Wire : public SerialMachine, public ::testing::WithParamInterface<Rate> {
  protected:
    Wire() { divisor = GetParam().divisor; }
};

// 37 is odd, so the values run through all 256 bytes before repeating (11, 48, 85, ...), and a
// lost or swapped neighbour changes the comparison.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    return bytes;
}

TEST_P(Wire, SentBytesGoOutBackToBackTenBitTimesApart) {
    const uint32_t r = GetParam().bits_per_second;
    link_open();
    const std::vector<uint8_t> bytes = pattern(64);
    const emu::Nanos first_written = machine.now();
    for (uint8_t b : bytes) {
        while (send_byte(b) == 0) pc::halt();
    }
    // An assertion, since the checks below index the first arrival. The 64 frames need about 67 ms
    // at 9600, well within the second.
    ASSERT_TRUE(halt_until([&] { return peer.received().size() == bytes.size(); }, emu::kSecond));

    EXPECT_EQ(peer.received_bytes(), bytes);
    const auto& got = peer.received();
    // THR to shift register in about a bit time, then the 10 bits of the frame.
    EXPECT_GE(got[0].at - first_written, emu::bit_times(10, r));
    EXPECT_LE(got[0].at - first_written, emu::bit_times(12, r));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "byte " << i);
        EXPECT_EQ(got[i].rate, r);
        if (i > 0) {
            // Exact equality: any pause between frames, even one bit long, fails here.
            EXPECT_EQ(got[i].at - got[i - 1].at, emu::bit_times(10, r));
        }
    }
    EXPECT_TRUE(halt_until([&] { return transmitter_busy == 0; }));
}

TEST_P(Wire, PeerBytesComeBackThroughGetByteInOrder) {
    const uint32_t r = GetParam().bits_per_second;
    link_open();
    const std::vector<uint8_t> bytes = pattern(300);
    peer.send(bytes, r);
    std::vector<uint8_t> got;
    uint8_t byte = 0;
    // The condition also does the reading: it empties the receive queue each time it is evaluated,
    // then counts.
    const bool all = halt_until([&] {
        while (get_byte(&byte) != 0) got.push_back(byte);
        return got.size() >= bytes.size();
    });
    EXPECT_TRUE(all);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(rx_dropped, 0);
}

TEST_P(Wire, BothWaysAtOnce) {
    const uint32_t r = GetParam().bits_per_second;
    link_open();
    const std::vector<uint8_t> out = pattern(100);
    // Reversed, so that bytes echoed or delivered to the wrong side would not match.
    std::vector<uint8_t> in(out.rbegin(), out.rend());
    peer.send(in, r);
    std::vector<uint8_t> got;
    size_t next = 0;
    uint8_t byte = 0;
    // A refused byte is offered again next time, because the index moves only when send_byte
    // accepts. Both directions must finish before the wait ends.
    const bool done = halt_until([&] {
        while (next < out.size() && send_byte(out[next]) != 0) next = next + 1;
        while (get_byte(&byte) != 0) got.push_back(byte);
        return got.size() >= in.size() && peer.received().size() >= out.size();
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(got, in);
    EXPECT_EQ(peer.received_bytes(), out);
}

// The divisor divides 115200, so 12 gives 9600 and 1 gives 115200; the two fields must agree.
INSTANTIATE_TEST_SUITE_P(Rates, Wire, ::testing::Values(Rate{12, 9600}, Rate{1, 115200}),
                         [](const ::testing::TestParamInfo<Rate>& info) {
                             return std::to_string(info.param.bits_per_second);
                         });

}  // namespace
