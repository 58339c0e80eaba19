// Line noise: seeded bit errors on what the model receives and on what it sends.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>
#include <string>

#include "tests/modem/rig.h"

namespace modem_test {
namespace {

using modem::LineNoise;

// Bits flipped over `bytes` bytes of the given value.
size_t flipped_bits(LineNoise& noise, size_t bytes, uint8_t value = 0x5A) {
    size_t flips = 0;
    for (size_t i = 0; i < bytes; i++) {
        flips +=
            static_cast<size_t>(std::popcount(static_cast<unsigned>(noise.apply(value) ^ value)));
    }
    return flips;
}

TEST(LineNoise, FlipsBitsAtTheRateGiven) {
    struct Case {
        double ber;
        size_t bytes;
    };
    const Case cases[] = {{1e-6, 20'000'000}, {1e-4, 1'000'000}, {1e-3, 1'000'000}, {0.1, 100'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ber);
        for (uint64_t seed : {1u, 2u, 3u}) {
            LineNoise noise(c.ber, seed);
            double expected = c.ber * 8.0 * static_cast<double>(c.bytes);
            double got = static_cast<double>(flipped_bits(noise, c.bytes));
            // Within five standard deviations of the binomial count.
            EXPECT_NEAR(got, expected, 5 * std::sqrt(expected)) << "seed " << seed;
        }
    }
}

TEST(LineNoise, NoneFlipsNothingAndOneFlipsEveryBit) {
    LineNoise none(0, 7);
    EXPECT_EQ(flipped_bits(none, 1'000'000), 0u);
    LineNoise all(1, 7);
    for (int b = 0; b < 256; b++) EXPECT_EQ(all.apply(static_cast<uint8_t>(b)), 0xFF ^ b);
}

TEST(LineNoise, TheSameSeedGivesTheSameFlipsAndAnotherOtherFlips) {
    auto positions = [](uint64_t seed) {
        LineNoise noise(1e-3, seed);
        std::vector<std::pair<size_t, uint8_t>> hits;
        for (size_t i = 0; i < 100'000; i++) {
            uint8_t b = noise.apply(0);
            if (b != 0) hits.emplace_back(i, b);
        }
        return hits;
    };
    EXPECT_EQ(positions(5), positions(5));
    EXPECT_NE(positions(5), positions(6));
    // Every bit of a byte gets hit, not only some.
    uint8_t seen = 0;
    for (auto [at, b] : positions(5)) seen = static_cast<uint8_t>(seen | b);
    EXPECT_EQ(seen, 0xFF);
}

// Both ways at once, each from its own generator: the identification the modem sends
// arrives changed, and a wake-up sent to it is not recognised.
TEST(LineNoise, HitsTheModelsLineBothWays) {
    {
        Rig rig("ber=1");
        rig.send(kWakeUp, 57600);  // every bit flipped: no wake-up
        rig.wait(100 * kMs);
        EXPECT_TRUE(rig.port.sent.empty());
    }
    {
        // What arrives is the wake-up once the line has flipped it.
        std::vector<uint8_t> inverted;
        for (uint8_t b : kWakeUp) inverted.push_back(static_cast<uint8_t>(~b));
        Rig rig("ber=1");
        rig.send(inverted, 57600);
        rig.wait(100 * kMs);
        ASSERT_EQ(rig.port.sent.size(), 1u);
        EXPECT_EQ(rig.port.sent[0].byte, static_cast<uint8_t>(~modem::wire::kReady));
    }
    // A noisy exchange is the same run after run for one seed; seeds differ.
    auto run = [](uint64_t seed) {
        Rig rig("ber=0.01:seed=" + std::to_string(seed));
        rig.identify(57600);
        std::vector<uint8_t> bytes = rig.bytes();
        std::string got(bytes.begin(), bytes.end());
        return got + "/" + std::to_string(static_cast<int>(rig.model->state()));
    };
    std::set<std::string> outcomes;
    for (uint64_t seed = 1; seed <= 20; seed++) {
        EXPECT_EQ(run(seed), run(seed)) << seed;
        outcomes.insert(run(seed));
    }
    EXPECT_GE(outcomes.size(), 3u);
}

}  // namespace
}  // namespace modem_test
