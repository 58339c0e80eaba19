// The BIOS tick, INT 1Ch, and halt on the virtual clock.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/emu.h"
#include "platform/machine_impl.h"
#include "platform/pc.h"
#include "platform/scripted_peer.h"

namespace {

// The handler takes no arguments, so it reports to the tests through these file-level variables.
std::vector<emu::Nanos> tick_times;
pc::Handler previous_1c = nullptr;
// Starts true, so a handler that never ran can't pass for one that ran with the flag clear.
bool flag_in_1c = true;

// Notes the time and the flag before chaining, so that the previous handler can't affect either.
void tick_isr() {
    tick_times.push_back(emu::Machine::current().now());
    flag_in_1c = emu::Machine::current().interrupt_flag();
    pc::chain(previous_1c);
}

class Tick : public ::testing::Test {
  protected:
    // The machine member is built before this body runs, so its vector table is there to be read
    // and hooked.
    Tick() {
        tick_times.clear();
        previous_1c = pc::get_vector(0x1C);
        pc::set_vector(0x1C, tick_isr);
    }
    emu::Machine machine;
};

TEST_F(Tick, ThousandTicksEachAtItsExactTime) {
    machine.run_until(emu::tick_time(1000));
    ASSERT_EQ(tick_times.size(), 1000u);
    // Comparing each tick, not just the last, also catches rounding errors that cancel out along
    // the way.
    for (int64_t n = 1; n <= 1000; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(tick_times[n - 1], emu::tick_time(n));
    }
    EXPECT_EQ(machine.ticks(), 1000u);
    // No drift: 1,000 ticks are 1,000 * 65,536 / 1,193,182 s to the nanosecond.
    EXPECT_EQ(tick_times.back(), 54'925'401'154);
}

TEST_F(Tick, UserTickRunsWithTheFlagClearAndTheBiosEndsTheInterrupt) {
    flag_in_1c = true;
    machine.run_until(emu::tick_time(1));
    ASSERT_EQ(tick_times.size(), 1u);
    EXPECT_FALSE(flag_in_1c);
    // tick_isr sends no end of interrupt itself, so nothing left in service shows that the BIOS
    // side did.
    EXPECT_EQ(machine.pic_in_service(), 0);
    EXPECT_TRUE(machine.interrupt_flag());
}

TEST_F(Tick, TickIsNotTakenBeforeItsTime) {
    machine.run_until(emu::tick_time(1) - 1);
    EXPECT_TRUE(tick_times.empty());
    EXPECT_EQ(machine.ticks(), 0u);
}

TEST_F(Tick, HaltReturnsRightAfterTheNextInterrupt) {
    for (int64_t n = 1; n <= 3; ++n) {
        pc::halt();
        EXPECT_EQ(machine.now(), emu::tick_time(n));
        EXPECT_EQ(machine.ticks(), static_cast<uint64_t>(n));
    }
}

TEST_F(Tick, HaltWakesForAnEarlierDeviceInterrupt) {
    // Static because a lambda used as a handler can't capture; set to zero by hand because it
    // would keep its value if the test were repeated.
    static int irq5;
    irq5 = 0;
    pc::set_vector(0x0D, [] {
        irq5 = irq5 + 1;
        pc::out(0x20, 0x20);
    });
    // 0xDC is 1101 1100 in binary: the clear bits open IRQ 0, 1 and 5. The tick stays open, so it
    // is the earlier time that lets IRQ 5 end the halt, at 1 ms against 54.9 ms.
    pc::out(0x21, 0xDC);
    struct Raise {
        static void fire(void*) { emu::Machine::current().impl().drive(5, 0x80, true); }
    };
    emu::Timer raise(Raise::fire, nullptr);
    raise.arm(1'000'000);
    pc::halt();
    EXPECT_EQ(irq5, 1);
    EXPECT_EQ(machine.now(), 1'000'000);
    EXPECT_EQ(machine.ticks(), 0u);
}

TEST_F(Tick, MaskedTimerTicksAreHeldAsOneRequest) {
    // 0xFD leaves only IRQ 1 open. The 8259A keeps one request bit per level, so the three ticks
    // that pass merge into one.
    pc::out(0x21, 0xFD);
    machine.run_until(emu::tick_time(3));
    EXPECT_EQ(machine.ticks(), 0u);
    EXPECT_EQ(machine.pic_requests() & 0x01, 0x01);
    // Clearing bit 0 opens IRQ 0, and the held request is taken before the next statement. The
    // handler therefore sees the time of tick 3, not of tick 1.
    pc::out(0x21, 0xFC);
    EXPECT_EQ(machine.ticks(), 1u);
    EXPECT_EQ(tick_times, std::vector<emu::Nanos>{emu::tick_time(3)});
}

TEST_F(Tick, ProgramTimerHandlerReplacesTheBiosCount) {
    static int own;
    own = 0;
    pc::Handler bios = pc::get_vector(0x08);
    // Doesn't chain to the BIOS handler, so the BIOS count stands still. It must then end the
    // interrupt itself, or IRQ 0 would stay in service and hold back the following ticks.
    pc::set_vector(0x08, [] {
        own = own + 1;
        pc::out(0x20, 0x20);
    });
    machine.run_until(emu::tick_time(4));
    EXPECT_EQ(own, 4);
    EXPECT_EQ(machine.ticks(), 0u);
    // With the BIOS handler back, ticks 5 and 6 are counted and the first four stay lost to the
    // count.
    pc::set_vector(0x08, bios);
    machine.run_until(emu::tick_time(6));
    EXPECT_EQ(machine.ticks(), 2u);
}

TEST(HaltDeath, HaltWithInterruptsDisabledIsAProgramBug) {
    // The threadsafe style runs the test binary afresh for the child instead of carrying on from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            emu::Machine machine;
            pc::disable();
            pc::halt();
        },
        "gev: halt with interrupts disabled");
}

// A halt no source can ever end stops the run and says what is masked or
// stuck, instead of spinning the virtual clock on for ever.
struct NeverWakes {
    // Also becomes the test's name once everything but letters and digits is dropped, so rows must
    // still differ after that.
    const char* name;
    // Runs in the death test's child, with the peer already wired to COM2, just before the halt.
    void (*set_up)(emu::Machine& machine);
    const char* message;  // a regular expression
};

// Leaves COM2 as the only possible source of a wake-up, with the tick masked too. In `ier`, 0x01
// enables received data and 0x02 an empty THR; in `mcr`, 0x08 is OUT2, without which the UART's
// interrupt doesn't reach the 8259A.
void com2_open_alone(emu::Machine&, uint8_t ier, uint8_t mcr) {
    pc::out(0x2F8 + 1, ier);
    pc::out(0x2F8 + 4, mcr);
    pc::out(0x21, 0xF7);  // IRQ 3 only
}

const NeverWakes kNeverWakes[] = {
    {"every level masked", [](emu::Machine&) { pc::out(0x21, 0xFF); },
     "the 8259A's mask FF shuts every IRQ"},
    {"the tick left in service",
     [](emu::Machine& machine) {
         pc::set_vector(0x08, [] {});  // forgets its end of interrupt
         // Takes the first tick, which leaves IRQ 0 in service. As the highest priority it blocks
         // all the other levels.
         machine.run_until(emu::tick_time(1));
     },
     "IRQ 0 \\(the tick\\) is in service, which holds back every IRQ"},
    {"IRQ 3 in service, the levels above it masked",
     [](emu::Machine& machine) {
         pc::set_vector(0x0B, [] {});
         // Masks IRQ 0-2, the levels that could still interrupt while IRQ 3 is in service.
         pc::out(0x21, 0x07);
         machine.impl().drive(3, 0x80, true);
         // The value is not used; the port access lets the raised IRQ 3 be taken, so that it is in
         // service by the time of the halt.
         pc::in(0x21);
     },
     "IRQ 3 is in service, which holds back IRQ 3-7, and the 8259A's mask 07 shuts IRQ 0-2"},
    {"the tick masked, COM2 with OUT2 clear",
     [](emu::Machine& machine) { com2_open_alone(machine, 0x01, 0x00); },
     "COM2 on IRQ 3 has no cause enabled in IER, or OUT2 clear"},
    {"the tick masked, COM2 silent",
     [](emu::Machine& machine) { com2_open_alone(machine, 0x01, 0x08); },
     "COM2 on IRQ 3: nothing is armed that could bring it a byte"},
    {"the tick masked, COM2 holding its line high after the acknowledge",
     [](emu::Machine& machine) {
         // The handler must be in place before the port is opened, since the empty THR interrupts
         // at once.
         pc::set_vector(0x0B, [] { pc::out(0x20, 0x20); });  // ends it, reads no IIR
         com2_open_alone(machine, 0x02, 0x08);               // THR empty: the cause at once
     },
     "COM2 holds IRQ 3 high \\(its cause still pending\\), so no new edge comes"},
    {"the tick masked, the keyboard closed",
     [](emu::Machine& machine) {
         machine.keyboard_from(-1);
         pc::out(0x21, 0xFD);
     },
     "IRQ 1 gets no more keys"},
};

class HaltNeverWakes : public ::testing::TestWithParam<NeverWakes> {};

TEST_P(HaltNeverWakes, StopsTheRunNamingWhatIsMaskedOrStuck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const NeverWakes& row = GetParam();
    // Peer and machine are built inside the statement, so they exist only in the child. The peer
    // comes first and so outlives the machine wired to it.
    EXPECT_DEATH(
        {
            emu::ScriptedPeer peer;
            emu::Machine machine;
            machine.wire(2, &peer);
            row.set_up(machine);
            pc::halt();
        },
        std::string("gev: halt that nothing can wake: .*") + row.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, HaltNeverWakes, ::testing::ValuesIn(kNeverWakes),
                         [](const ::testing::TestParamInfo<NeverWakes>& info) {
                             // GoogleTest accepts no spaces or commas in test names: "COM2 silent"
                             // would become "COM2silent".
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

TEST(HaltWakes, ALineThatCanStillBringAByteIsWaitedFor) {
    emu::ScriptedPeer peer;
    emu::Machine machine;
    machine.wire(2, &peer);
    static int irq3;
    irq3 = 0;
    pc::set_vector(0x0B, [] {
        irq3 = irq3 + 1;
        pc::in(0x2F8);  // takes the byte: the cause goes
        pc::out(0x20, 0x20);
    });
    // The same settings as the "COM2 silent" row; only the byte planned below makes this halt one
    // that can end.
    com2_open_alone(machine, 0x01, 0x08);
    // Some 91 masked ticks pass before this byte, and none of them may end the halt.
    peer.send_at(5 * emu::kSecond, {0x41}, 9600);
    pc::halt();
    EXPECT_EQ(irq3, 1);
    EXPECT_EQ(machine.now(), 5 * emu::kSecond + emu::bit_times(10, 9600));
}

TEST(RunUntil, LeavesTheFlagAsItWas) {
    emu::Machine machine;
    pc::disable();
    machine.run_until(emu::tick_time(2));
    // Ticks are taken during run_until even though the program had interrupts disabled; the flag
    // is clear again afterwards.
    EXPECT_EQ(machine.ticks(), 2u);
    EXPECT_FALSE(machine.interrupt_flag());
    pc::enable();
    machine.run_until(emu::tick_time(3));
    EXPECT_TRUE(machine.interrupt_flag());
    EXPECT_EQ(machine.now(), emu::tick_time(3));
}

}  // namespace
