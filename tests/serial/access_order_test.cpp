// The exact hardware accesses of the link's set-up, release, rate change,
// keyboard lockout and handlers, in order, against a recording PC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/settings.h"
#include "serial/hardware.h"
#include "serial/serial.h"
#include "serial/testing.h"
#include "tests/serial/recording_pc.h"

namespace {

namespace rec = recording;
using Accesses = std::vector<rec::Access>;

// Checks the serial code's port, vector and interrupt-flag accesses against a recording PC that
// logs them in order. A test presets what ports read and what vectors hold, calls one routine, and
// compares the whole log with an expected list, so an extra, missing or swapped access fails. The
// fixture starts every test from a cleared recorder and reset serial state, then sets the port,
// IRQ and divisor. The empty handlers serve only as distinct addresses, to show which vector was
// saved or put back.
void bios_handler() {}
void old_uart_handler() {}
void old_keyboard_handler() {}

// A handler is a plain function without arguments, so its calls are counted in a global, which the
// test sets to zero before use.
int bios_tick_calls = 0;
void counting_tick_handler() {
    bios_tick_calls = bios_tick_calls + 1;
}

class AccessOrder : public ::testing::Test {
  protected:
    void SetUp() override {
        rec::clear();
        serial_reset_for_tests();
        // The defaults most tests rely on: port 0x2F8 on IRQ 3, hence vector 8 + 3 = 11. Divisor 2
        // gives 115200 / 2 = 57600 bit/s.
        base_address = 0x2F8;
        irq_number = 3;
        divisor = 2;
    }
    const Accesses& log() { return rec::state().log; }
    // The flag at each access from `first` to `last` (indices in the log).
    void expect_interrupts_off(size_t first, size_t last) {
        // Callers start at 1 because the first access is the one that turns interrupts off. The
        // last is included even when it turns them on again, since the flag logged is the one in
        // force before the access. On an empty log, size() - 1 wraps to a huge number and the
        // second condition ends the loop.
        for (size_t i = first; i <= last && i < log().size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "access " << i << ": " << log()[i]);
            EXPECT_FALSE(log()[i].interrupts);
        }
    }
    // Opens the link with a known mask and vectors, then forgets what that took.
    void opened(uint8_t mask) {
        // The mask and vectors must be in place before link_open, which reads them and saves the
        // handlers it finds for link_close to restore.
        rec::state().steady[kPicMask] = mask;
        rec::state().vectors[kTickVector] = bios_handler;
        rec::state().vectors[kPicFirstVector + irq_number] = old_uart_handler;
        link_open();
        rec::state().log.clear();
    }
};

struct OpenCase {
    uint8_t irq;
    uint16_t base;
    uint8_t divisor;
    uint8_t mask_before;
    uint8_t line_control_before;  // what LCR reads when set_divisor keeps it
};

class LinkOpenOrder : public AccessOrder, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(LinkOpenOrder, MakesEveryAccessInOrderWithInterruptsOff) {
    const OpenCase c = GetParam();
    irq_number = c.irq;
    base_address = c.base;
    divisor = c.divisor;
    const uint8_t v = static_cast<uint8_t>(8 + c.irq);
    const uint16_t b = c.base;
    rec::State& s = rec::state();
    s.steady[kPicMask] = c.mask_before;
    s.steady[b + kLcr] = c.line_control_before;
    // Bit 0 set means no interrupt is pending.
    s.steady[b + kIir] = 0x01;
    s.vectors[kTickVector] = bios_handler;
    s.vectors[v] = old_uart_handler;

    link_open();

    // Only the link's own line is unmasked: for IRQ 3, 0xB8 becomes 0xB0 and the other lines keep
    // their state.
    const uint8_t mask_after = static_cast<uint8_t>(c.mask_before & ~(1u << c.irq));
    // Both old vectors are read before either is replaced, or the originals would be lost. Bit 7
    // of line control turns ports b + 0 and b + 1 into the divisor's low and high bytes, so it is
    // set just around those two writes. The nested restore gets false because interrupts were
    // already off, and they stay off until the closing enable. The line is unmasked only after
    // both handlers are installed and the UART is set up. Ports given no value read 0xFF.
    const Accesses expected = {
        rec::disable(),
        rec::get_vector(v),
        rec::get_vector(kTickVector),
        rec::set_vector(kTickVector, tick_isr),
        rec::set_vector(v, uart_isr),
        rec::in(b + 0, 0xFF),
        rec::out(b + 1, 0x03),
        rec::in(b + 1, 0xFF),
        rec::in(b + 2, 0x01),
        rec::out(b + 2, 0x00),
        rec::save_disable(),
        rec::in(b + 3, c.line_control_before),
        rec::out(b + 3, static_cast<uint8_t>(c.line_control_before | 0x80)),
        rec::out(b + 0, c.divisor),
        rec::out(b + 1, 0x00),
        rec::out(b + 3, c.line_control_before),
        rec::restore(false),
        rec::out(b + 3, 0x03),
        rec::out(b + 4, 0x0B),
        rec::in(b + 4, 0xFF),
        rec::in(b + 5, 0xFF),
        rec::in(b + 6, 0xFF),
        rec::in(0x21, c.mask_before),
        rec::out(0x21, mask_after),
        rec::out(0x20, 0x20),
        rec::enable(),
    };
    EXPECT_EQ(log(), expected);
    expect_interrupts_off(1, log().size() - 1);
    EXPECT_TRUE(s.interrupts);
    EXPECT_EQ(saved_tick_vector, bios_handler);
    EXPECT_EQ(saved_uart_vector, old_uart_handler);
}

// The masks cover both situations: the line's bit is set before opening for IRQs 2, 3 and 5 (0xFF
// becomes 0xFB, 0xA5 becomes 0x85), and already clear for IRQs 4 and 7, where the mask is written
// back unchanged.
INSTANTIATE_TEST_SUITE_P(Irqs, LinkOpenOrder,
                         ::testing::Values(OpenCase{2, 0x3E8, 12, 0xFF, 0x00},
                                           OpenCase{3, 0x2F8, 2, 0xB8, 0x03},
                                           OpenCase{4, 0x3F8, 1, 0x00, 0x1F},
                                           OpenCase{5, 0x2E8, 6, 0xA5, 0x7B},
                                           OpenCase{7, 0x280, 3, 0x5A, 0x03}),
                         [](const ::testing::TestParamInfo<OpenCase>& info) {
                             return "Irq" + std::to_string(info.param.irq);
                         });

TEST_F(AccessOrder, LinkOpenEnablesInterruptsEvenWhenCalledWithThemOff) {
    // link_open ends with a plain enable, not a restore, so the caller's disabled state is not
    // kept. set_divisor and the keyboard routines do restore it.
    rec::state().interrupts = false;
    link_open();
    EXPECT_EQ(log().front(), rec::disable());
    EXPECT_EQ(log().back(), rec::enable());
    EXPECT_TRUE(rec::state().interrupts);
}

TEST_F(AccessOrder, LinkCloseRestoresVectorsMasksTheLineAndEndsAnInterrupt) {
    for (uint8_t irq : {2, 3, 4, 5, 7}) {
        SCOPED_TRACE(::testing::Message() << "IRQ " << int(irq));
        rec::clear();
        serial_reset_for_tests();
        irq_number = irq;
        const uint8_t v = static_cast<uint8_t>(8 + irq);
        opened(0x00);
        // Differs from the mask at opening, so a link_close that wrote back a remembered value
        // would fail. Bits 2, 3, 4, 5 and 7 are clear in 0x42, so setting the line's bit always
        // shows: for IRQ 3 the result is 0x4A.
        rec::state().steady[kPicMask] = 0x42;  // whatever the mask became meanwhile

        link_close();

        const Accesses expected = {
            rec::disable(),
            rec::set_vector(kTickVector, bios_handler),
            rec::set_vector(v, old_uart_handler),
            rec::in(0x21, 0x42),
            rec::out(0x21, static_cast<uint8_t>(0x42 | (1u << irq))),
            rec::out(0x20, 0x20),
            rec::enable(),
        };
        EXPECT_EQ(log(), expected);
        expect_interrupts_off(1, log().size() - 1);
        EXPECT_TRUE(rec::state().interrupts);
    }
}

TEST_F(AccessOrder, LinkCloseWithoutOpenTouchesNothing) {
    // No handlers have been saved at this point, so there is nothing valid to put back in the
    // vectors.
    link_close();
    EXPECT_TRUE(log().empty());
}

TEST_F(AccessOrder, SecondLinkOpenIsRefusedSoTickIsrNeverChainsToItself) {
    opened(0xFF);
    // A second opening would find tick_isr in the vector and save it as the old handler; each tick
    // would then chain to itself without end. opened() emptied the log, so an empty log here
    // proves the call made no access.
    link_open();
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(saved_tick_vector, bios_handler);
    link_close();
    EXPECT_EQ(rec::state().vectors[kTickVector], bios_handler);
    EXPECT_EQ(rec::state().vectors[8 + 3], old_uart_handler);
}

// The interrupt flag a call finds, as a case name.
std::string flag_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Enabled" : "Disabled";
}

class SetDivisorOrder : public AccessOrder, public ::testing::WithParamInterface<bool> {};

TEST_P(SetDivisorOrder, KeepsLineControlAndLeavesTheFlagAsFound) {
    const bool interrupts = GetParam();
    base_address = 0x3F8;
    divisor = 12;
    rec::state().steady[0x3F8 + kLcr] = 0x1B;  // 8 bits, even parity
    rec::state().interrupts = interrupts;

    set_divisor();

    // 0x1B with bit 7 set is 0x9B, which exposes the divisor; writing 0x1B back hides it and keeps
    // the parity and word length. The final restore takes the flag as it was on entry, so the
    // routine can be called with interrupts on or off.
    const Accesses expected = {
        rec::save_disable(),   rec::in(0x3FB, 0x1B),  rec::out(0x3FB, 0x9B),    rec::out(0x3F8, 12),
        rec::out(0x3F9, 0x00), rec::out(0x3FB, 0x1B), rec::restore(interrupts),
    };
    EXPECT_EQ(log(), expected);
    expect_interrupts_off(1, log().size() - 1);
    EXPECT_EQ(rec::state().interrupts, interrupts);
}

INSTANTIATE_TEST_SUITE_P(InterruptFlag, SetDivisorOrder, ::testing::Bool(), flag_name);

class KeyboardLockOrder : public AccessOrder, public ::testing::WithParamInterface<bool> {};

TEST_P(KeyboardLockOrder, SwapsVector09WithInterruptsOffAndLeavesTheFlagAsFound) {
    const bool interrupts = GetParam();
    rec::state().vectors[kKeyboardVector] = old_keyboard_handler;
    rec::state().interrupts = interrupts;

    keyboard_lock();
    EXPECT_EQ(log(), (Accesses{rec::save_disable(), rec::get_vector(0x09),
                               rec::set_vector(0x09, keyboard_isr), rec::restore(interrupts)}));
    expect_interrupts_off(1, log().size() - 1);
    EXPECT_EQ(rec::state().interrupts, interrupts);
    EXPECT_EQ(saved_keyboard_vector, old_keyboard_handler);

    // Dropping the lock's accesses lets the unlock be compared from index 0. The saved vector
    // stays, and the unlock needs it.
    rec::state().log.clear();
    keyboard_unlock();
    EXPECT_EQ(log(), (Accesses{rec::save_disable(), rec::set_vector(0x09, old_keyboard_handler),
                               rec::restore(interrupts)}));
    expect_interrupts_off(1, log().size() - 1);
    EXPECT_EQ(rec::state().interrupts, interrupts);
}

INSTANTIATE_TEST_SUITE_P(InterruptFlag, KeyboardLockOrder, ::testing::Bool(), flag_name);

TEST_F(AccessOrder, RepeatedKeyboardLockKeepsTheBiosHandler) {
    rec::state().vectors[kKeyboardVector] = old_keyboard_handler;
    keyboard_lock();
    // The vector now holds keyboard_isr. Saving it again would lose the BIOS handler, and the
    // unlock would leave the keyboard locked out.
    keyboard_lock();
    keyboard_unlock();
    EXPECT_EQ(rec::state().vectors[kKeyboardVector], old_keyboard_handler);
    // An unlock with no lock in force must leave the vector alone too.
    keyboard_unlock();
    EXPECT_EQ(rec::state().vectors[kKeyboardVector], old_keyboard_handler);
}

TEST_F(AccessOrder, KeyboardIsrReadsTheScanCodeOnlyWhenOneWaits) {
    // Bit 0 of the status port says a scan code waits: it is set in 0x1D and clear in 0x1C. The
    // end of interrupt goes out in both cases, or the controller would hold back further keys.
    rec::script_reads(0x64, {0x1D});
    keyboard_isr();
    EXPECT_EQ(log(), (Accesses{rec::in(0x64, 0x1D), rec::in(0x60, 0xFF), rec::out(0x20, 0x20)}));

    rec::state().log.clear();
    rec::script_reads(0x64, {0x1C});
    keyboard_isr();
    EXPECT_EQ(log(), (Accesses{rec::in(0x64, 0x1C), rec::out(0x20, 0x20)}));
}

TEST_F(AccessOrder, TickIsrCountsDownThenChainsToTheSavedHandler) {
    // Must be in the vector before link_open, which saves it as the handler tick_isr chains to.
    rec::state().vectors[kTickVector] = counting_tick_handler;
    link_open();
    rec::state().log.clear();
    bios_tick_calls = 0;
    // The three values cover the countdown's cases: 2 goes to 1, 1 goes to 0, and 0 stays there
    // instead of wrapping round.
    timeout_countdown = 2;
    delay_countdown = 0;
    interval_countdown = 1;

    tick_isr();

    // The chain is the only access: tick_isr sends no end of interrupt itself and leaves that to
    // the saved handler.
    EXPECT_EQ(log(), (Accesses{rec::chain(counting_tick_handler)}));
    EXPECT_EQ(bios_tick_calls, 1);
    EXPECT_EQ(timeout_countdown, 1);
    EXPECT_EQ(delay_countdown, 0);
    EXPECT_EQ(interval_countdown, 0);
}

// What uart_isr does for a run of IIR values: the accesses it makes.
struct IsrCase {
    const char* name;
    std::vector<uint8_t> iir;  // successive IIR reads
    Accesses expected;
};

class UartIsrOrder : public AccessOrder, public ::testing::WithParamInterface<IsrCase> {};

TEST_P(UartIsrOrder, ServesEachConditionAndSendsOneEndOfInterrupt) {
    const IsrCase& c = GetParam();
    // Gives the transmitter-empty cases a byte to send; in the others it stays queued and no write
    // to 0x2F8 may appear.
    tx_put('T');
    transmitter_busy = 1;  // the transmitter is uart_isr's
    // The scripted values are read first, then the steady 0x01, so a handler that loops once too
    // often still ends and fails on its log instead of hanging.
    rec::script_reads(0x2FA, c.iir);
    rec::state().steady[0x2FA] = 0x01;
    rec::script_reads(0x2F8, {'R'});
    // The processor clears the flag on entry to an interrupt handler, so a direct call has to do
    // it by hand.
    rec::state().interrupts = false;

    uart_isr();

    EXPECT_EQ(log(), c.expected);
}

const uint16_t kIirPort = 0x2FA;
// Where 0x01 follows 0x06 or 0xC6 it must stay unread: its absence from the expected list proves
// the loop stopped at the unknown condition. Masking with 7 turns 0xC4 into 4, 0xC1 into 1 and
// 0xC6 into 6. Every case ends with exactly one 0x20 to port 0x20, however many conditions were
// served.
INSTANTIATE_TEST_SUITE_P(
    Conditions, UartIsrOrder,
    ::testing::Values(
        IsrCase{"NothingPendingOnlyEnds", {0x01}, {rec::in(kIirPort, 0x01), rec::out(0x20, 0x20)}},
        IsrCase{"TransmitterEmptyRefillsThr",
                {0x02, 0x01},
                {rec::in(kIirPort, 0x02), rec::out(0x2F8, 'T'), rec::in(kIirPort, 0x01),
                 rec::out(0x20, 0x20)}},
        IsrCase{"ReceivedDataReadsRbr",
                {0x04, 0x01},
                {rec::in(kIirPort, 0x04), rec::in(0x2F8, 'R'), rec::in(kIirPort, 0x01),
                 rec::out(0x20, 0x20)}},
        IsrCase{"BothInOneEntry",
                {0x04, 0x02, 0x01},
                {rec::in(kIirPort, 0x04), rec::in(0x2F8, 'R'), rec::in(kIirPort, 0x02),
                 rec::out(0x2F8, 'T'), rec::in(kIirPort, 0x01), rec::out(0x20, 0x20)}},
        // A 16550 sets IIR bits 6-7 when its FIFOs are on; only the low three count.
        IsrCase{"FifoBitsIgnored",
                {0xC4, 0xC1},
                {rec::in(kIirPort, 0xC4), rec::in(0x2F8, 'R'), rec::in(kIirPort, 0xC1),
                 rec::out(0x20, 0x20)}},
        // The ID is a value: line status (6) sets the bits of 2 and 4 but is
        // neither. It is never enabled; if it shows, end rather than spin.
        IsrCase{"LineStatusIsNeitherAndEndsTheLoop",
                {0x06, 0x01},
                {rec::in(kIirPort, 0x06), rec::out(0x20, 0x20)}},
        IsrCase{"LineStatusWithFifoBitsEndsTheLoop",
                {0xC6, 0x01},
                {rec::in(kIirPort, 0xC6), rec::out(0x20, 0x20)}},
        // Modem status is never enabled either.
        IsrCase{"ModemStatusEndsTheLoop", {0x00}, {rec::in(kIirPort, 0x00), rec::out(0x20, 0x20)}}),
    [](const ::testing::TestParamInfo<IsrCase>& info) { return std::string(info.param.name); });

}  // namespace
