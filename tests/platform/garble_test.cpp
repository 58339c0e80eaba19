// A byte sampled by a receiver at another rate.
#include <gtest/gtest.h>

#include "platform/emu.h"
#include "tests/platform/wire_oracle.h"

namespace {

const uint32_t kRates[] = {300, 1200, 2400, 9600, 19200, 38400, 57600, 115200};

TEST(Garble, EqualRatesGiveEveryByteBack) {
    for (uint32_t rate : kRates) {
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(emu::garble(static_cast<uint8_t>(b), rate, rate), b) << rate;
        }
    }
}

TEST(Garble, MismatchesReadTheWaveformAtTheReceiversSamplePoints) {
    struct Row {
        uint8_t byte;
        uint32_t sent, received;
        uint8_t got;
    };
    const Row rows[] = {
        // Receiver twice as slow: data bits 2, 4, 6, then the stop bit and idle.
        {0x00, 19200, 9600, 0xF8},
        {0x54, 19200, 9600, 0xFF},
        {0x04, 19200, 9600, 0xF9},
        // Receiver twice as fast: the start bit, then bits 0, 0, 1, 1, 2, 2, 3.
        {0x0F, 9600, 19200, 0xFE},
        {0x01, 9600, 19200, 0x06},
        {0x08, 9600, 19200, 0x80},
        // Receiver six times as fast as 9,600 (57,600): only the start bit
        // and bit 0 fall in its frame.
        {0x01, 9600, 57600, 0xE0},
        // 115,200 read at 9,600: nothing but idle line after the first sample.
        {0x00, 115200, 9600, 0xFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << int(row.byte) << " " << row.sent << "->" << row.received);
        EXPECT_EQ(emu::garble(row.byte, row.sent, row.received), row.got);
    }
}

TEST(Garble, MismatchedRatesRarelyPassAByteUnchanged) {
    int unchanged = 0;
    for (int b = 0; b < 256; ++b)
        unchanged += emu::garble(static_cast<uint8_t>(b), 57600, 19200) == b;
    EXPECT_LT(unchanged, 8);
}

// Frames with a rate change inside, against the oracle that places each
// sample among the sender's edges: every byte, changes on and between bit
// boundaries, receivers at either rate and at others.
TEST(GarbleTwoRates, EachSampleReadsTheBitTheWireHoldsThen) {
    struct Pair {
        uint32_t first, later;
    };
    const Pair pairs[] = {{9600, 19200},  {19200, 9600},  {2400, 115200},
                          {115200, 2400}, {38400, 57600}, {57600, 38400}};
    const int changes[] = {0, 1, 8, 16, 24, 32, 40, 80, 88, 144, 152, 159};
    for (const Pair& pair : pairs) {
        for (int change : changes) {
            for (uint32_t receiver : {pair.first, pair.later, 1200u, 28800u, 115200u}) {
                SCOPED_TRACE(::testing::Message() << pair.first << " -> " << pair.later << " at "
                                                  << change << "/16, read at " << receiver);
                for (int b = 0; b < 256; ++b) {
                    emu::Frame frame;
                    frame.byte = static_cast<uint8_t>(b);
                    frame.rate = pair.later;
                    frame.first_rate = pair.first;
                    frame.change = change;
                    bool stop = false, want_stop = false;
                    uint8_t want = wire_oracle::read(frame.byte, pair.first, pair.later, change,
                                                     receiver, &want_stop);
                    ASSERT_EQ(emu::receive(frame, receiver, &stop), want) << b;
                    ASSERT_EQ(stop, want_stop) << b;
                }
            }
        }
    }
}

TEST(GarbleTwoRates, OneRateFramesReadAsGarbleDoes) {
    for (uint32_t sent : kRates) {
        for (uint32_t receiver : kRates) {
            for (int b = 0; b < 256; ++b) {
                emu::Frame frame;
                frame.byte = static_cast<uint8_t>(b);
                frame.rate = sent;
                ASSERT_EQ(emu::receive(frame, receiver, nullptr),
                          emu::garble(frame.byte, sent, receiver))
                    << sent << "->" << receiver << " " << b;
                ASSERT_EQ(wire_oracle::read(frame.byte, sent, sent, 160, receiver, nullptr),
                          emu::garble(frame.byte, sent, receiver))
                    << "oracle " << sent << "->" << receiver << " " << b;
            }
        }
    }
}

}  // namespace
