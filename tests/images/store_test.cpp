// The image check: the CRC step against the bitwise CRC, and the images' expected CRC.
#include "images/store.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "images/helpers.h"

namespace {

using images_test::bitwise_crc;
using images_test::bitwise_step;

// Read before any test touches it; crc_register is constant-initialised, so this is safe.
const uint16_t register_at_start = crc_register;

// CRC of a byte stream through the program's own step.
uint16_t crc_via_step(const std::vector<uint8_t>& bytes) {
    crc_register = 0xFFFF;
    for (uint8_t b : bytes) crc_step(b);
    return crc_register;
}

std::vector<uint8_t> joined_stream() {
    std::vector<uint8_t> s;
    for (uint16_t c = 0; c < chunk_count; ++c) {
        s.insert(s.end(), chunk_table[c].data, chunk_table[c].data + chunk_table[c].length);
    }
    return s;
}

TEST(CrcStep, RegisterStartsAtAllOnes) {
    EXPECT_EQ(register_at_start, 0xFFFF);
}

TEST(CrcStep, CheckValueOfTheNineDigits) {
    const std::vector<uint8_t> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc_via_step(digits), 0x6F91);
}

TEST(CrcStep, EqualsEightBitwiseShiftsForEveryRegisterAndByte) {
    int mismatches = 0;
    for (uint32_t reg = 0; reg <= 0xFFFF; ++reg) {
        for (uint32_t byte = 0; byte <= 0xFF; ++byte) {
            crc_register = static_cast<uint16_t>(reg);
            crc_step(static_cast<uint8_t>(byte));
            uint16_t want = bitwise_step(static_cast<uint16_t>(reg), static_cast<uint8_t>(byte));
            if (crc_register != want && mismatches++ < 5) {
                ADD_FAILURE() << std::hex << "register 0x" << reg << " byte 0x" << byte
                              << ": step gives 0x" << crc_register << ", bitwise 0x" << want;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(ImageCheck, MatchesTheExpectedCrcAndLeavesItInTheRegister) {
    crc_register = 0xFFFF;
    uint16_t result = image_check();
    EXPECT_EQ(result, expected_image_crc);
    EXPECT_EQ(crc_register, result);
    // Worked out independently of crc_step, from the joined chunks.
    EXPECT_EQ(bitwise_crc(joined_stream()), expected_image_crc);
}

TEST(ChunkTable, LengthsFollowTheSplitRule) {
    ASSERT_GE(chunk_count, 1);
    size_t total = 0;
    for (uint16_t c = 0; c < chunk_count; ++c) {
        SCOPED_TRACE(c);
        uint16_t len = chunk_table[c].length;
        EXPECT_GE(len, 1);
        if (c == 0 && chunk_count > 1) {
            EXPECT_EQ(len, 59950);
        } else if (c == 0) {
            EXPECT_LE(len, 59950);
        } else if (c + 1 < chunk_count) {
            EXPECT_EQ(len, 60005);
        } else {
            EXPECT_LE(len, 60005);
        }
        total += len;
    }
    EXPECT_EQ(total, joined_stream().size());
}

TEST(ChunkTable, EachChunkStartsAlignedAndApartFromTheOthers) {
    for (uint16_t c = 0; c < chunk_count; ++c) {
        SCOPED_TRACE(c);
        auto at = reinterpret_cast<uintptr_t>(chunk_table[c].data);
        EXPECT_EQ(at % 16, 0u);
        for (uint16_t d = 0; d < chunk_count; ++d) {
            if (d == c) continue;
            auto other = reinterpret_cast<uintptr_t>(chunk_table[d].data);
            bool apart = at + chunk_table[c].length <= other || other + chunk_table[d].length <= at;
            EXPECT_TRUE(apart) << "chunk " << c << " overlaps chunk " << d;
        }
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(loader_image) % 16, 0u);
}

// Other tests find a chunk inside the built program and change it there, so each chunk's
// bytes must be in the executable once, verbatim, and nowhere else (not in debug info).
TEST(ChunkTable, EachChunkIsStoredOnceInTheExecutable) {
    std::string exe = images_test::read_file("/proc/self/exe");
    ASSERT_FALSE(exe.empty());
    auto count = [&exe](const uint8_t* data, size_t n) {
        std::string needle(reinterpret_cast<const char*>(data), n);
        size_t found = 0;
        for (size_t at = exe.find(needle); at != std::string::npos; at = exe.find(needle, at + 1)) {
            ++found;
        }
        return found;
    };
    for (uint16_t c = 0; c < chunk_count; ++c) {
        SCOPED_TRACE(c);
        if (chunk_table[c].length < 16) continue;  // too short to be told apart
        size_t n = chunk_table[c].length < 64 ? chunk_table[c].length : 64;
        EXPECT_EQ(count(chunk_table[c].data, n), 1u);
    }
    EXPECT_EQ(count(loader_image, loader_length < 64 ? loader_length : 64), 1u);
}

TEST(SampleImages, HaveTheSizesOfTheRealFirmware) {
    if (!SAMPLE_FIRMWARE) GTEST_SKIP() << "built with other firmware";
    ASSERT_EQ(chunk_count, 6);
    const std::array<uint16_t, 6> sizes = {59950, 60005, 60005, 60005, 60005, 18158};
    for (uint16_t c = 0; c < chunk_count; ++c) EXPECT_EQ(chunk_table[c].length, sizes[c]) << c;
    EXPECT_EQ(joined_stream().size(), 318128u);
    EXPECT_EQ(loader_length, 5626);
}

// A single changed byte anywhere must show in the CRC: first, middle and last byte of each
// chunk, each changed in one bit and in all bits.
TEST(ImageCheck, AnySingleChangedByteChangesTheCrc) {
    const std::vector<uint8_t> stream = joined_stream();
    size_t start = 0;
    for (uint16_t c = 0; c < chunk_count; ++c) {
        const size_t len = chunk_table[c].length;
        for (size_t pos : {start, start + len / 2, start + len - 1}) {
            for (uint8_t flip : {uint8_t{0x01}, uint8_t{0xFF}}) {
                SCOPED_TRACE(testing::Message()
                             << "chunk " << c << " stream byte " << pos << " xor " << int(flip));
                std::vector<uint8_t> copy = stream;
                copy[pos] = static_cast<uint8_t>(copy[pos] ^ flip);
                EXPECT_NE(crc_via_step(copy), expected_image_crc);
            }
        }
        start += len;
    }
    // The helper itself agrees on the unchanged stream.
    EXPECT_EQ(crc_via_step(stream), expected_image_crc);
}

}  // namespace
