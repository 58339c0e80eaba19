// Taking the UART and its interrupt line for the download, rate changes, and
// giving the vectors and the line back.
#include "settings/settings.h"
#include "serial/hardware.h"
#include "serial/serial.h"
#include "serial/testing.h"

volatile pc::Handler saved_tick_vector = nullptr;
volatile pc::Handler saved_uart_vector = nullptr;

// 1 from link_open to link_close. Opening twice would save our own handlers
// as the ones to chain to and put back (tick_isr would then call itself), and
// closing a link never opened would write empty vectors; both are refused.
static volatile uint8_t link_is_open = 0;

static uint8_t uart_vector() {
    return static_cast<uint8_t>(kPicFirstVector + irq_number);
}
static uint8_t irq_bit() {
    return static_cast<uint8_t>(1u << irq_number);
}

void link_open() {
    if (link_is_open != 0) return;
    uint8_t vector = uart_vector();
    pc::disable();
    saved_uart_vector = pc::get_vector(vector);
    saved_tick_vector = pc::get_vector(kTickVector);
    pc::set_vector(kTickVector, tick_isr);
    pc::set_vector(vector, uart_isr);
    link_is_open = 1;

    // Start from a quiet UART: drop a stale byte, enable the two interrupts,
    // and read IIR so the transmitter-empty report that enabling raised is
    // gone before the line is unmasked (tx_start owns an idle transmitter).
    (void)pc::in(base_address + kRbr);
    pc::out(base_address + kIer, kIerReceived | kIerTransmitter);
    // IER here and MCR below are read back and the values dropped: the DOS
    // original's set-up does so, and the UART is given the same accesses in
    // the same order (access_order_test holds every one).
    (void)pc::in(base_address + kIer);
    (void)pc::in(base_address + kIir);
    pc::out(base_address + kFcr, kFcrFifosOff);
    set_divisor();
    pc::out(base_address + kLcr, kLcrEightBits);
    pc::out(base_address + kMcr, kMcrDtr | kMcrRts | kMcrOut2);
    // Reading the status registers clears what they latched before we came.
    (void)pc::in(base_address + kMcr);
    (void)pc::in(base_address + kLsr);
    (void)pc::in(base_address + kMsr);

    pc::out(kPicMask, static_cast<uint8_t>(pc::in(kPicMask) & ~irq_bit()));
    pc::out(kPicCommand, kPicEndOfInterrupt);
    pc::enable();
}

// The UART is left as it is (IER 03, MCR 0B, the last rate); the IRQ is left
// masked whatever it was before link_open.
void link_close() {
    if (link_is_open == 0) return;
    pc::disable();
    pc::set_vector(kTickVector, saved_tick_vector);
    pc::set_vector(uart_vector(), saved_uart_vector);
    link_is_open = 0;
    pc::out(kPicMask, static_cast<uint8_t>(pc::in(kPicMask) | irq_bit()));
    pc::out(kPicCommand, kPicEndOfInterrupt);
    pc::enable();
}

// While DLAB is set, offsets 0 and 1 are the divisor latch, not RBR/THR/IER:
// uart_isr must not run in that window, so interrupts stay off from before
// DLAB is set until LCR is written back.
void set_divisor() {
    pc::Flags flags = pc::save_disable();
    uint8_t line_control = pc::in(base_address + kLcr);
    pc::out(base_address + kLcr, static_cast<uint8_t>(line_control | kLcrDlab));
    pc::out(base_address + kDll, divisor);
    pc::out(base_address + kDlm, 0);
    pc::out(base_address + kLcr, line_control);
    pc::restore(flags);
}

void reset_link_for_tests() {
    saved_tick_vector = nullptr;
    saved_uart_vector = nullptr;
    link_is_open = 0;
}
