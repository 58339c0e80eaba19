// The program's view of the machine (pc.h): port access, the vector table,
// the interrupt flag and halt, each one serving what is due.
#include "platform/machine_impl.h"

// The program's view.
namespace pc {

using emu::machine_impl;

using Impl = emu::Machine::Impl;

namespace {

// Any access but the short way's handler's own, out of line so that those
// keep no frame.
[[gnu::noinline]] uint8_t in_general(uint16_t port) {
    Impl::close_handler_ports();
    return machine_impl().in(port);
}

[[gnu::noinline]] void out_general(uint16_t port, uint8_t value) {
    Impl::close_handler_ports();
    machine_impl().out(port, value);
}

}  // namespace

uint8_t in(uint16_t port) {
    if (port == Impl::handler_ports.iir) [[likely]]
        return Impl::handler_in();
    return in_general(port);
}

void out(uint16_t port, uint8_t value) {
    if (uint32_t{port} + emu::Uart::kIir == Impl::handler_ports.iir) [[likely]] {
        if (Impl::handler_out_thr(value)) return;
    } else if (port == Impl::handler_ports.eoi && value == emu::pic::kEndOfInterrupt) {
        emu::current_machine->handler_end_of_interrupt();
        return;
    }
    out_general(port, value);
}

Handler get_vector(uint8_t n) {
    return machine_impl().vectors[n];
}

void set_vector(uint8_t n, Handler handler) {
    Impl::close_handler_ports();
    emu::Machine::Impl& m = machine_impl();
    Handler old = m.vectors[n];
    m.vectors[n] = handler;
    if (m.trace) {
        m.trace.line(m.now(), "vector %02X %s -> %s", n, emu::bios::owns(old) ? "bios" : "program",
                     emu::bios::owns(handler) ? "bios" : "program");
    }
    if (n == 9) m.keyboard.kick();  // the BIOS buffer's room no longer holds keys back
}

void chain(Handler handler) {
    Impl::close_handler_ports();
    emu::Machine::Impl& m = machine_impl();
    bool flag = m.interrupts;
    handler();
    m.interrupts = flag;  // the callee's iret pops the flags pushed here
    if (flag) m.service();
}

void disable() {
    machine_impl().interrupts = false;
}

void enable() {
    Impl::close_handler_ports();
    emu::Machine::Impl& m = machine_impl();
    m.interrupts = true;
    m.service();
}

Flags save_disable() {
    emu::Machine::Impl& m = machine_impl();
    Flags flags{m.interrupts};
    m.interrupts = false;
    return flags;
}

void restore(Flags flags) {
    Impl::close_handler_ports();
    emu::Machine::Impl& m = machine_impl();
    m.interrupts = flags.interrupts;
    if (flags.interrupts) m.service();
}

void halt() {
    machine_impl().halt();
}

void uart_chosen(uint16_t base, uint8_t irq) {
    emu::Machine::Impl& m = machine_impl();
    if (m.chosen_hook != nullptr) m.chosen_hook(base, irq);
}

}  // namespace pc
