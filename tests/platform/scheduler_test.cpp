// Timers on the virtual clock: order, moves, and the machine's lifetime.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/emu.h"

namespace {

struct Log {
    std::vector<std::pair<emu::Nanos, std::string>> fired;
};

struct Recorder {
    Recorder(Log& log, std::string name) : log(log), name(std::move(name)) {}
    static void fire(void* self) {
        auto& r = *static_cast<Recorder*>(self);
        r.log.fired.push_back({emu::Machine::current().now(), r.name});
        if (r.rearm_every > 0 && --r.rearms_left > 0) r.timer.arm_in(r.rearm_every);
    }
    Log& log;
    std::string name;
    emu::Nanos rearm_every = 0;
    int rearms_left = 0;
    emu::Timer timer{fire, this};
};

TEST(Scheduler, TimersFireInTimeOrderAtTheirExactTimes) {
    emu::Machine machine;
    Log log;
    Recorder a(log, "a"), b(log, "b"), c(log, "c");
    c.timer.arm(300);
    a.timer.arm(100);
    b.timer.arm(200);
    machine.run_until(1000);
    std::vector<std::pair<emu::Nanos, std::string>> expected = {{100, "a"}, {200, "b"}, {300, "c"}};
    EXPECT_EQ(log.fired, expected);
    EXPECT_EQ(machine.now(), 1000);
}

TEST(Scheduler, TimersDueTogetherRunInTheOrderTheyWereArmed) {
    emu::Machine machine;
    Log log;
    Recorder a(log, "a"), b(log, "b"), c(log, "c");
    b.timer.arm(50);
    c.timer.arm(50);
    a.timer.arm(50);
    machine.run_until(50);
    ASSERT_EQ(log.fired.size(), 3u);
    EXPECT_EQ(log.fired[0].second, "b");
    EXPECT_EQ(log.fired[1].second, "c");
    EXPECT_EQ(log.fired[2].second, "a");
}

TEST(Scheduler, ArmingAgainMovesTheTimerEarlierOrLater) {
    emu::Machine machine;
    Log log;
    Recorder a(log, "a"), b(log, "b");
    a.timer.arm(100);
    b.timer.arm(200);
    a.timer.arm(300);  // was first, now after b
    EXPECT_EQ(a.timer.when(), 300);
    machine.run_until(250);
    ASSERT_EQ(log.fired.size(), 1u);
    EXPECT_EQ(log.fired[0], (std::pair<emu::Nanos, std::string>{200, "b"}));
    a.timer.arm(260);  // earlier again
    machine.run_until(1000);
    ASSERT_EQ(log.fired.size(), 2u);
    EXPECT_EQ(log.fired[1].first, 260);
}

TEST(Scheduler, DisarmedTimerNeverFires) {
    emu::Machine machine;
    Log log;
    Recorder a(log, "a"), b(log, "b");
    a.timer.arm(100);
    b.timer.arm(100);
    EXPECT_TRUE(a.timer.armed());
    a.timer.disarm();
    EXPECT_FALSE(a.timer.armed());
    machine.run_until(1000);
    ASSERT_EQ(log.fired.size(), 1u);
    EXPECT_EQ(log.fired[0].second, "b");
    EXPECT_FALSE(b.timer.armed());
}

TEST(Scheduler, TimerReArmedFromItsOwnEventKeepsItsPeriod) {
    emu::Machine machine;
    Log log;
    Recorder a(log, "a");
    a.rearm_every = 7;
    a.rearms_left = 5;
    a.timer.arm_in(7);
    machine.run_until(1000);
    ASSERT_EQ(log.fired.size(), 5u);
    for (size_t i = 0; i < log.fired.size(); ++i) EXPECT_EQ(log.fired[i].first, 7 * (i + 1));
}

TEST(Scheduler, ArmInCountsFromNow) {
    emu::Machine machine;
    machine.run_until(5000);
    Log log;
    Recorder a(log, "a");
    a.timer.arm_in(25);
    EXPECT_EQ(a.timer.when(), 5025);
}

TEST(Scheduler, NewMachineStartsWithNothingArmedFromTheOldOne) {
    Log log;
    Recorder a(log, "a");
    {
        emu::Machine first;
        a.timer.arm(100);
    }
    EXPECT_FALSE(a.timer.armed());
    emu::Machine second;
    EXPECT_EQ(second.now(), 0);
    second.run_until(1000);
    EXPECT_TRUE(log.fired.empty());
    a.timer.arm(1500);  // usable on the new machine
    second.run_until(2000);
    ASSERT_EQ(log.fired.size(), 1u);
    EXPECT_EQ(log.fired[0].first, 1500);
}

TEST(Scheduler, TimerDestroyedWhileArmedIsForgotten) {
    emu::Machine machine;
    Log log;
    Recorder keep(log, "keep");
    keep.timer.arm(200);
    {
        Recorder gone(log, "gone");
        gone.timer.arm(100);
    }
    machine.run_until(1000);
    ASSERT_EQ(log.fired.size(), 1u);
    EXPECT_EQ(log.fired[0].second, "keep");
}

TEST(SchedulerDeathTest, TableFullStopsTheRunNamingTheTimer) {
    auto fill = [] {
        emu::Machine machine;  // its tick holds one slot
        std::vector<std::unique_ptr<emu::Timer>> timers;
        for (int i = 0; i < 63; ++i) {
            timers.push_back(std::make_unique<emu::Timer>([](void*) {}, nullptr, "filler"));
            timers.back()->arm(1000 + i);
        }
        emu::Timer last([](void*) {}, nullptr, "the 65th");
        last.arm(5000);
    };
    EXPECT_DEATH(fill(), "gev: more than 64 timers armed at once \\(arming the 65th\\)");
}

}  // namespace
