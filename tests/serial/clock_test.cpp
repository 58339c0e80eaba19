// The clock the countdowns and the line run on, far out: tick times and bit
// times exact against 128-bit arithmetic for ten years and more, and the
// countdowns still counting past the point where 64-bit products overflowed.
#include <random>
#include <vector>

#include "tests/serial/machine_fixture.h"

namespace {

using u128 = unsigned __int128;

constexpr int64_t kYearSeconds = 365 * 86400 + 86400 / 4;
// Ticks in ten years: 5,745,538,373.
constexpr int64_t kTenYearsOfTicks =
    static_cast<int64_t>(u128(10) * kYearSeconds * emu::pit::kInputRate / 65536);
// The first tick whose n * 65,536 s no longer fits a signed 64-bit value.
constexpr int64_t kOldOverflowTick = INT64_MAX / (65536 * emu::kSecond) + 1;
static_assert(kOldOverflowTick == 140'738);

emu::Nanos reference_tick(int64_t n) {
    return static_cast<emu::Nanos>(u128(n) * 65536u * u128(emu::kSecond) /
                                   u128(emu::pit::kInputRate));
}
emu::Nanos reference_bits(int64_t bits, uint32_t rate) {
    return static_cast<emu::Nanos>(u128(bits) * u128(emu::kSecond) / rate);
}

// Tick numbers to look at: every one to past the old overflow, then a
// stride through ten years, the far end of what Nanos holds, and random ones.
std::vector<int64_t> sample_ticks() {
    std::vector<int64_t> n;
    for (int64_t i = 0; i <= 2 * kOldOverflowTick; ++i) n.push_back(i);
    for (int64_t i = 2 * kOldOverflowTick; i <= kTenYearsOfTicks; i += 1'000'003) n.push_back(i);
    // The last n whose tick_time(n + 1) still fits in Nanos (292 years).
    const int64_t last = static_cast<int64_t>(u128(INT64_MAX) * emu::pit::kInputRate /
                                              (65536 * u128(emu::kSecond))) -
                         1;
    for (int64_t i = last - 1000; i <= last; ++i) n.push_back(i);
    std::mt19937_64 random(1);
    for (int i = 0; i < 200'000; ++i)
        n.push_back(std::uniform_int_distribution<int64_t>(0, last)(random));
    return n;
}

TEST(Clock, TickTimesAreExactAndStrictlyIncreasingForTenYearsAndBeyond) {
    for (int64_t n : sample_ticks()) {
        const emu::Nanos t = emu::tick_time(n);
        const emu::Nanos next = emu::tick_time(n + 1);
        if (t != reference_tick(n) || next != reference_tick(n + 1)) {
            ADD_FAILURE() << "ticks " << n << " and " << n + 1 << ": " << t << ", " << next
                          << " for " << reference_tick(n) << ", " << reference_tick(n + 1);
            return;
        }
        // One tick period, to the nanosecond rounded down or up.
        const emu::Nanos step = next - t;
        if (step != emu::kTickNanos && step != emu::kTickNanos + 1) {
            ADD_FAILURE() << "tick " << n << " lasts " << step << " ns";
            return;
        }
    }
    // Small ticks keep the times the traces were made with.
    EXPECT_EQ(emu::tick_time(1), 54'925'401);
    EXPECT_EQ(emu::tick_time(1000), 54'925'401'154);
    EXPECT_EQ(emu::tick_time(kOldOverflowTick), 7'730'091'107'643);
}

// Every rate a UART here runs at is 115,200 / divisor.
TEST(Clock, BitTimesAreExactForTenYearsOfBitsAtEveryRate) {
    std::mt19937_64 random(2);
    for (uint32_t divisor : {1u, 2u, 3u, 5u, 6u, 7u, 12u, 13u, 96u, 255u, 1047u, 65535u}) {
        const uint32_t rate = 115200 / divisor;
        SCOPED_TRACE(rate);
        const int64_t ten_years = 10 * kYearSeconds * static_cast<int64_t>(rate);
        std::vector<int64_t> bits;
        for (int64_t b = 0; b <= 10'000; ++b) bits.push_back(b);
        for (int i = 0; i < 20'000; ++i)
            bits.push_back(std::uniform_int_distribution<int64_t>(0, ten_years)(random));
        bits.push_back(ten_years);
        for (int64_t b : bits) ASSERT_EQ(emu::bit_times(b, rate), reference_bits(b, rate)) << b;
    }
    EXPECT_EQ(emu::bit_times(10, 9600), 1'041'666);
    EXPECT_EQ(emu::bit_times(1, 115200), 8'680);
}

using ClockFarOut = SerialMachine;

// Where the 64-bit product overflowed, the machine armed its next tick in
// the past and virtual time stood still. Past that point the countdowns
// still run one tick per period.
TEST_F(ClockFarOut, CountdownsRunPastTwoHoursAndNineMinutes) {
    machine.run_until(emu::tick_time(kOldOverflowTick - 3) + 1000);
    ASSERT_EQ(machine.ticks(), static_cast<uint64_t>(kOldOverflowTick - 3));
    link_open();
    for (const uint16_t count : {2, 5, 12}) {
        SCOPED_TRACE(count);
        const uint64_t ticks_before = machine.ticks();
        const emu::Nanos stored_at = machine.now();
        timeout_countdown = count;
        while (timeout_countdown != 0) pc::halt();
        EXPECT_EQ(machine.ticks() - ticks_before, count);
        EXPECT_EQ(machine.now(), emu::tick_time(static_cast<int64_t>(machine.ticks())));
        EXPECT_GT(machine.now() - stored_at, (count - 1) * emu::kTickNanos);
        EXPECT_LE(machine.now() - stored_at, count * (emu::kTickNanos + 1));
    }
    EXPECT_GT(machine.ticks(), static_cast<uint64_t>(kOldOverflowTick));
}

}  // namespace
