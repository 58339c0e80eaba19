// The program's view of the machine (pc.h): port access, the vector table,
// the interrupt flag and halt, each one serving what is due.
#include "platform/machine_impl.h"

// The program's view.
namespace pc {

using emu::machine_impl;

uint8_t in(uint16_t port) {
    return machine_impl().in(port);
}

void out(uint16_t port, uint8_t value) {
    machine_impl().out(port, value);
}

Handler get_vector(uint8_t n) {
    return machine_impl().vectors[n];
}

void set_vector(uint8_t n, Handler handler) {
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
