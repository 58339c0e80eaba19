// The port bus: each I/O port access goes to the chip that decodes it, and
// the COM addresses with no UART behind them read as an idle bus.
#include "platform/machine_impl.h"

namespace emu {

namespace {

// COM index 0-3 of a UART address, or -1.
int com_of(uint16_t port) {
    for (int i = 0; i < 4; ++i) {
        if ((port & ~7u) == kComBases[i]) return i;
    }
    return -1;
}

}  // namespace

uint8_t Machine::Impl::in_in_full(uint16_t port) {
    if (cpu_.port_access != 0) spend(cpu_.port_access);
    Uart* u = uart_at(port);
    uint8_t value = u != nullptr ? u->read(port & 7) : in_other(port);
    service();
    return value;
}

uint8_t Machine::Impl::in_other(uint16_t port) {
    if (Pic::decodes(port)) return pic.read(port);
    if (Keyboard::decodes(port)) return keyboard.read(port);
    unwired_access(port);
    return 0xFF;  // nothing drives the bus
}

void Machine::Impl::out_in_full(uint16_t port, uint8_t value) {
    if (cpu_.port_access != 0) spend(cpu_.port_access);
    Uart* u = uart_at(port);
    if (u != nullptr) {
        u->write(port & 7, value);
    } else {
        out_other(port, value);
    }
    service();
}

void Machine::Impl::out_other(uint16_t port, uint8_t value) {
    if (Pic::decodes(port)) {
        pic.write(port, value);
    } else if (Keyboard::decodes(port)) {
        keyboard.write(port, value);
    } else {
        unwired_access(port);
    }
}

// A COM port's address with no UART behind it (a wired one never gets here:
// uart_at decodes it first). The hook hears of each such port once.
void Machine::Impl::unwired_access(uint16_t port) {
    int com = com_of(port);
    if (com < 0 || unwired_told[com]) return;
    unwired_told[com] = true;
    if (unwired_hook != nullptr) unwired_hook(com + 1);
}

}  // namespace emu
