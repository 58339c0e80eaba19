// A byte sampled by a receiver at another rate.
#include <gtest/gtest.h>

#include "platform/emu.h"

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

}  // namespace
