// The termios side of the host line: the nearest standard rate to a rate a
// UART divisor gives, with ties going to the lower, and the speed codes.
#include "hostline/tty.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// One row of the table: a rate to ask for and the standard rate expected back.
struct Nearest {
    const char* name;
    uint32_t rate;
    uint32_t nearest;
};

// gtest finds this by argument-dependent lookup, so a failure shows the row's name.
void PrintTo(const Nearest& n, std::ostream* os) {
    *os << n.name;
}

// Ties are midpoints: (57600 + 115200) / 2 = 86400 goes down, 86401 goes up. Divisor 7 gives
// 115200 / 7 = 16457, above the midpoint 14400, so 19200.
const Nearest kNearest[] = {
    {"zero", 0, 300},
    {"below_the_lowest", 299, 300},
    {"lowest", 300, 300},
    {"tie_300_600", 450, 300},
    {"past_the_tie", 451, 600},
    {"tie_600_1200", 900, 600},
    {"tie_1200_1800", 1500, 1200},
    {"tie_9600_19200", 14400, 9600},
    {"tie_19200_38400", 28800, 19200},
    {"tie_38400_57600", 48000, 38400},
    {"below_the_tie_57600_115200", 86399, 57600},
    {"tie_57600_115200", 86400, 57600},
    {"past_the_tie_57600_115200", 86401, 115200},
    {"divisor_3", 38400, 38400},
    {"divisor_7", 16457, 19200},
    {"highest", 115200, 115200},
    {"above_the_highest", 230400, 115200},
    {"largest", std::numeric_limits<uint32_t>::max(), 115200},
};

class NearestRate : public ::testing::TestWithParam<Nearest> {};

TEST_P(NearestRate, IsTheStandardRateClosestWithTiesDown) {
    EXPECT_EQ(host::tty::nearest_rate(GetParam().rate), GetParam().nearest);
}

// The name becomes the test's suffix, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rates, NearestRate, ::testing::ValuesIn(kNearest),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpeedCode, EveryRateNearestGivesHasItsCode) {
    // The sweep runs past 115200, so both ends of the range are reached.
    for (uint32_t rate = 0; rate <= 200000; rate += 37) {
        const uint32_t nearest = host::tty::nearest_rate(rate);
        SCOPED_TRACE(rate);
        EXPECT_EQ(host::tty::rate_of(host::tty::speed_code(nearest)), nearest);
    }
}

}  // namespace
