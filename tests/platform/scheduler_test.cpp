// Timers on the virtual clock: order, moves, and the machine's lifetime.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/emu.h"

namespace {

struct Log {
    std::vector<std::pair<emu::Nanos, std::string>> fired;
};

// A delay from 1 us that ends `past` ns after 60 ms.
constexpr emu::Nanos kLateDelay(emu::Nanos past) {
    return 60'000'000 + past - 1000;
}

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

// The latest timer on the table, after the machine's tick (a line end's gap
// timer), moved with arm_in from a later time on: later, earlier than
// another late one, and to that one's time, after which it runs.
struct LatestMove {
    const char* name;
    emu::Nanos delay;  // from 1 us, where the move is made
    std::vector<std::string> order;
};

void PrintTo(const LatestMove& move, std::ostream* os) {
    *os << move.name;
}

class LatestTimer : public testing::TestWithParam<LatestMove> {};

TEST_P(LatestTimer, MovedWithArmInRunsInTimeThenArmingOrder) {
    constexpr emu::Nanos kLate = 60'000'000;  // past the first tick, at 54.9 ms
    emu::Machine machine;
    machine.run_until(1000);
    Log log;
    Recorder early(log, "early"), other(log, "other"), gap(log, "gap");
    early.timer.arm(2000);
    other.timer.arm(kLate + 100);
    gap.timer.arm(kLate + 200);
    gap.timer.arm_in(GetParam().delay);
    machine.run_until(kLate + 1000);
    std::vector<std::string> order;
    for (const auto& [when, name] : log.fired) order.push_back(name);
    EXPECT_EQ(order, GetParam().order);
    ASSERT_EQ(log.fired.size(), 3u);
    auto at = std::find_if(log.fired.begin(), log.fired.end(),
                           [](const auto& f) { return f.second == "gap"; });
    EXPECT_EQ(at->first, 1000 + GetParam().delay);
}

const LatestMove kLatestMoves[] = {
    {"later", kLateDelay(300), {"early", "other", "gap"}},
    {"earlier_than_another_late_one", kLateDelay(50), {"early", "gap", "other"}},
    {"to_another_late_ones_time", kLateDelay(100), {"early", "other", "gap"}},
    {"before_the_early_one", 500, {"gap", "early", "other"}},
};

INSTANTIATE_TEST_SUITE_P(Scheduler, LatestTimer, testing::ValuesIn(kLatestMoves),
                         [](const testing::TestParamInfo<LatestMove>& info) {
                             return std::string(info.param.name);
                         });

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

// Arms, moves (earlier, later, to a time others share) and disarms of a
// dozen timers, drawn from a fixed seed, checked against the rule itself:
// each event runs at its time, earliest first, and of those due together the
// one armed (or moved) last runs last. Some go after the machine's tick (due
// at 54.9 ms), where the latest of them, moved later with arm_in, keeps its
// place without a search.
TEST(Scheduler, ManyArmsMovesAndDisarmsRunInTimeThenArmingOrder) {
    emu::Machine machine;
    Log log;
    std::vector<std::unique_ptr<Recorder>> timers;
    for (int i = 0; i < 12; ++i)
        timers.push_back(std::make_unique<Recorder>(log, std::to_string(i)));
    struct Armed {
        emu::Nanos when;
        uint64_t order;
    };
    std::vector<Armed> expected(timers.size(), {-1, 0});
    uint64_t state = 12345, order = 0;
    auto draw = [&state](uint64_t n) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % n;
    };
    for (int step = 0; step < 2000; ++step) {
        size_t i = draw(timers.size());
        if (draw(5) == 0) {
            timers[i]->timer.disarm();
            expected[i].when = -1;
        } else {
            emu::Nanos base = draw(3) == 0 ? 60'000'000 : 1000;
            emu::Nanos when = base + static_cast<emu::Nanos>(draw(40)) * 10;  // many ties
            if (draw(2) == 0) {
                timers[i]->timer.arm(when);
            } else {
                timers[i]->timer.arm_in(when);  // the same at time 0
            }
            expected[i] = {when, order++};
        }
    }
    std::vector<std::pair<emu::Nanos, std::string>> want;
    std::vector<size_t> index;
    for (size_t i = 0; i < timers.size(); ++i) {
        if (expected[i].when >= 0) index.push_back(i);
    }
    std::sort(index.begin(), index.end(), [&](size_t a, size_t b) {
        return expected[a].when != expected[b].when ? expected[a].when < expected[b].when
                                                    : expected[a].order < expected[b].order;
    });
    for (size_t i : index) want.push_back({expected[i].when, std::to_string(i)});
    ASSERT_GT(want.size(), 4u);
    machine.run_until(70'000'000);
    EXPECT_EQ(log.fired, want);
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
