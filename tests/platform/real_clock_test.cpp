// The real clock: halt waits in the host and costs no CPU.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include "platform/emu.h"
#include "platform/pc.h"

namespace {

// Generous: a wait on the real clock that has not seen its event by then
// never will.
constexpr emu::Nanos kRealDeadline = 10 * emu::kSecond;

emu::Nanos clock_of(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return static_cast<emu::Nanos>(t.tv_sec) * emu::kSecond + t.tv_nsec;
}

TEST(RealClock, HaltReturnsAfterTheNextTick) {
    emu::Machine machine({emu::ClockKind::real_clock, nullptr});
    EXPECT_EQ(machine.clock_kind(), emu::ClockKind::real_clock);
    pc::halt();
    EXPECT_EQ(machine.ticks(), 1u);
    EXPECT_GE(machine.now(), emu::tick_time(1));
    pc::halt();
    EXPECT_EQ(machine.ticks(), 2u);
    EXPECT_GE(machine.now(), emu::tick_time(2));
}

// A halt that spun instead of waiting in the host would use the CPU for most
// of the nine ticks' half second (still an eighth of it with fifteen busy
// loops sharing two cores), one that waits well under a millisecond. The wait
// ends on the ninth tick, so a loaded host that wakes late stretches it
// without adding to what is measured.
TEST(RealClock, IdleHaltLoopUsesAlmostNoCpu) {
    constexpr uint64_t kTicks = 9;
    emu::Machine machine({emu::ClockKind::real_clock, nullptr});
    const emu::Nanos cpu_before = clock_of(CLOCK_PROCESS_CPUTIME_ID);
    const emu::Nanos deadline = machine.now() + kRealDeadline;
    while (machine.ticks() < kTicks && machine.now() < deadline) pc::halt();
    const emu::Nanos cpu = clock_of(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
    ASSERT_GE(machine.ticks(), kTicks);
    EXPECT_LT(cpu, emu::tick_time(static_cast<int64_t>(kTicks)) / 20)
        << "CPU time over the idle wait: " << cpu << " ns";
}

TEST(RealClock, KeyFromAPipeWakesTheWait) {
    emu::Machine machine({emu::ClockKind::real_clock, nullptr});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    machine.keyboard_from(fds[0]);
    ASSERT_EQ(write(fds[1], "k", 1), 1);
    const emu::Nanos end = machine.now() + kRealDeadline;
    while (!machine.bios_key_available() && machine.now() < end) pc::halt();
    ASSERT_TRUE(machine.bios_key_available());
    EXPECT_EQ(machine.bios_take_key(), 0x256B);
    close(fds[1]);
    while (!machine.keyboard_closed() && machine.now() < end) pc::halt();
    EXPECT_TRUE(machine.keyboard_closed());
    close(fds[0]);
}

TEST(RealClock, RunUntilReachesItsTime) {
    emu::Machine machine({emu::ClockKind::real_clock, nullptr});
    const emu::Nanos when = machine.now() + 120'000'000;
    machine.run_until(when);
    EXPECT_GE(machine.now(), when);
    EXPECT_GE(machine.ticks(), 2u);
}

// A far end with a host device behind it, or no longer.
class HostEnd : public emu::LineEnd {
  public:
    void from_pc(uint8_t, uint32_t) override {}
    bool faces_host() const override { return facing; }
    bool facing = true;
};

// The real clock keeps to the host's time while any wired end faces the
// host; once the last one is lost it goes on as a virtual clock from where
// it stood: a minute of the machine's time then passes at once.
TEST(RealClock, GoesVirtualOnceNoWiredEndFacesTheHost) {
    emu::Machine machine({emu::ClockKind::real_clock, nullptr});
    HostEnd com1, com2;
    machine.wire(1, &com1);
    machine.wire(2, &com2);
    com1.facing = false;
    machine.host_end_lost();
    EXPECT_EQ(machine.clock_kind(), emu::ClockKind::real_clock) << "COM2 still faces the host";
    emu::Nanos wall = clock_of(CLOCK_MONOTONIC);
    machine.run_until(machine.now() + 100'000'000);
    EXPECT_GE(clock_of(CLOCK_MONOTONIC) - wall, 100'000'000) << "still on the host's time";

    com2.facing = false;
    const emu::Nanos before = machine.now();
    const uint64_t ticks = machine.ticks();
    machine.host_end_lost();
    EXPECT_EQ(machine.clock_kind(), emu::ClockKind::virtual_clock);
    EXPECT_EQ(machine.now(), before) << "time goes on from where it stood";
    wall = clock_of(CLOCK_MONOTONIC);
    machine.run_until(before + 60 * emu::kSecond);
    EXPECT_LT(clock_of(CLOCK_MONOTONIC) - wall, 5 * emu::kSecond);
    EXPECT_EQ(machine.now(), before + 60 * emu::kSecond);
    EXPECT_GE(machine.ticks() - ticks, 1090u) << "every tick of the minute ran";
    machine.wire(1, nullptr);
    machine.wire(2, nullptr);
}

}  // namespace
