// The BIOS tick, INT 1Ch, and halt on the virtual clock.
#include <gtest/gtest.h>

#include <vector>

#include "platform/emu.h"
#include "platform/machine_impl.h"
#include "platform/pc.h"

namespace {

std::vector<emu::Nanos> tick_times;
pc::Handler previous_1c = nullptr;
bool flag_in_1c = true;

void tick_isr() {
    tick_times.push_back(emu::Machine::current().now());
    flag_in_1c = emu::Machine::current().interrupt_flag();
    pc::chain(previous_1c);
}

class Tick : public ::testing::Test {
  protected:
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
    static int irq5;
    irq5 = 0;
    pc::set_vector(0x0D, [] {
        irq5 = irq5 + 1;
        pc::out(0x20, 0x20);
    });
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
    pc::out(0x21, 0xFD);
    machine.run_until(emu::tick_time(3));
    EXPECT_EQ(machine.ticks(), 0u);
    EXPECT_EQ(machine.pic_requests() & 0x01, 0x01);
    pc::out(0x21, 0xFC);
    EXPECT_EQ(machine.ticks(), 1u);
    EXPECT_EQ(tick_times, std::vector<emu::Nanos>{emu::tick_time(3)});
}

TEST_F(Tick, ProgramTimerHandlerReplacesTheBiosCount) {
    static int own;
    own = 0;
    pc::Handler bios = pc::get_vector(0x08);
    pc::set_vector(0x08, [] {
        own = own + 1;
        pc::out(0x20, 0x20);
    });
    machine.run_until(emu::tick_time(4));
    EXPECT_EQ(own, 4);
    EXPECT_EQ(machine.ticks(), 0u);
    pc::set_vector(0x08, bios);
    machine.run_until(emu::tick_time(6));
    EXPECT_EQ(machine.ticks(), 2u);
}

TEST(HaltDeath, HaltWithInterruptsDisabledIsAProgramBug) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            emu::Machine machine;
            pc::disable();
            pc::halt();
        },
        "gev: halt with interrupts disabled");
}

TEST(RunUntil, LeavesTheFlagAsItWas) {
    emu::Machine machine;
    pc::disable();
    machine.run_until(emu::tick_time(2));
    EXPECT_EQ(machine.ticks(), 2u);
    EXPECT_FALSE(machine.interrupt_flag());
    pc::enable();
    machine.run_until(emu::tick_time(3));
    EXPECT_TRUE(machine.interrupt_flag());
    EXPECT_EQ(machine.now(), emu::tick_time(3));
}

}  // namespace
