// The three tick countdowns and tick_isr on the emulated BIOS tick.
#include <string>

#include "tests/serial/machine_fixture.h"

namespace {

using Ticks = SerialMachine;

// Checks the countdown words against emulated time: a test stores a count, lets ticks pass and
// reads what is left. The table lets the same checks run on each word in turn, through a pointer
// to volatile because the tick handler changes the word behind the test's back. Counting depends
// on link_open() having hooked the tick vector, and it stops after link_close().
struct Countdown {
    const char* name;
    volatile uint16_t* word;
};
const Countdown kCountdowns[] = {
    {"time-out", &timeout_countdown},
    {"delay", &delay_countdown},
    {"interval", &interval_countdown},
};

// A stand-in for the handler the BIOS had on 1Ch before the link hooked it.
int previous_calls = 0;
void previous_tick_handler() {
    previous_calls = previous_calls + 1;
}

// A count of N lasts between N-1 and N periods, depending on where in a period it is stored. At
// about 54.9 ms a tick, 12 gives roughly 604 to 659 ms, which is where the 0.60 and 0.66 s limits
// come from.
TEST_F(Ticks, CountdownReadsZeroAfterNTicksWhateverThePhaseOfTheStore) {
    link_open();
    const emu::Nanos period = emu::tick_time(1);
    // Stores just after a tick, half-way between two, and just before one.
    const emu::Nanos phases[] = {1'000, period / 2, period - 1'000};
    for (const Countdown& countdown : kCountdowns) {
        for (emu::Nanos phase : phases) {
            SCOPED_TRACE(::testing::Message() << countdown.name << ", phase " << phase);
            // Runs to the next tick plus the phase, so each case starts from a known offset
            // wherever the previous one stopped.
            machine.run_until(emu::tick_time(static_cast<int64_t>(machine.ticks()) + 1) + phase);
            const uint64_t ticks_before = machine.ticks();
            const emu::Nanos stored_at = machine.now();
            *countdown.word = 12;
            while (*countdown.word != 0) pc::halt();
            const emu::Nanos waited = machine.now() - stored_at;
            // The number of ticks is exact at any phase; only the elapsed time varies.
            EXPECT_EQ(machine.ticks() - ticks_before, 12u);
            EXPECT_GT(waited, 11 * period);
            EXPECT_LE(waited, 12 * period);
            EXPECT_GE(waited, 600'000'000);  // 0.60 s
            EXPECT_LE(waited, 660'000'000);  // 0.66 s
        }
    }
}

TEST_F(Ticks, CountdownAtZeroStaysZero) {
    link_open();
    for (const Countdown& countdown : kCountdowns) {
        SCOPED_TRACE(countdown.name);
        *countdown.word = 2;
        run_ticks(2);
        EXPECT_EQ(*countdown.word, 0);
        // The word is already 0 here, so these five ticks exercise the handler's zero case.
        run_ticks(5);
        EXPECT_EQ(*countdown.word, 0);  // never wraps to 65,535
    }
}

// Different starting values make a mixed-up or skipped word visible. After four ticks 3, 5 and 8
// have become 0, 1 and 4, so one word rests at zero while the others still run.
TEST_F(Ticks, AllThreeAreServedOnEveryTickIndependently) {
    link_open();
    timeout_countdown = 3;
    delay_countdown = 5;
    interval_countdown = 8;
    run_ticks(1);
    EXPECT_EQ(timeout_countdown, 2);
    EXPECT_EQ(delay_countdown, 4);
    EXPECT_EQ(interval_countdown, 7);
    run_ticks(3);
    EXPECT_EQ(timeout_countdown, 0);
    EXPECT_EQ(delay_countdown, 1);
    EXPECT_EQ(interval_countdown, 4);
    delay_countdown = 100;  // a new store replaces a running count
    run_ticks(2);
    EXPECT_EQ(timeout_countdown, 0);
    EXPECT_EQ(delay_countdown, 98);
    EXPECT_EQ(interval_countdown, 2);
}

// Values stored before the link opens must survive the opening: 40 is still 40 after four ticks,
// then 35 after five with the link open.
TEST_F(Ticks, CountOnlyWhileTheLinkIsOpen) {
    timeout_countdown = 40;
    delay_countdown = 30;
    interval_countdown = 20;
    run_ticks(4);
    EXPECT_EQ(timeout_countdown, 40);
    EXPECT_EQ(delay_countdown, 30);
    EXPECT_EQ(interval_countdown, 20);

    link_open();
    run_ticks(5);
    EXPECT_EQ(timeout_countdown, 35);
    EXPECT_EQ(delay_countdown, 25);
    EXPECT_EQ(interval_countdown, 15);

    link_close();
    run_ticks(6);
    EXPECT_EQ(timeout_countdown, 35);
    EXPECT_EQ(delay_countdown, 25);
    EXPECT_EQ(interval_countdown, 15);
}

TEST_F(Ticks, TickIsrPassesEveryTickToThePreviousHandler) {
    // Interrupts are off so that no tick arrives while the vector is being changed.
    pc::disable();
    pc::set_vector(kTickVector, previous_tick_handler);
    pc::enable();
    previous_calls = 0;

    link_open();
    EXPECT_EQ(pc::get_vector(kTickVector), tick_isr);
    interval_countdown = 50;
    run_ticks(7);
    EXPECT_EQ(previous_calls, 7);
    EXPECT_EQ(interval_countdown, 43);

    link_close();
    EXPECT_EQ(pc::get_vector(kTickVector), previous_tick_handler);
    run_ticks(3);
    EXPECT_EQ(previous_calls, 10);  // the BIOS now calls it directly
    // Still 50 - 7: tick_isr is off the vector, so the last three ticks reach only the previous
    // handler.
    EXPECT_EQ(interval_countdown, 43);
}

}  // namespace
