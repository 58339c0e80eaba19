// The PC's hardware as the program sees it: I/O ports, the real-mode vector
// table, the interrupt flag and HLT. This header and dos.h are the whole
// boundary between the program and the machine under it; a native DOS build
// would put real port I/O behind the same names.
//
// Interrupts are taken only at these operations (every port access, every
// change of the interrupt flag and halt), never between two plain statements.
#pragma once

#include <cstdint>

namespace pc {

// Stands in for a far pointer in the vector table. A handler ends by simply
// returning, which is its interrupt return.
using Handler = void (*)();

// The flags image of pushf; only the interrupt flag matters here.
struct Flags {
    bool interrupts;
};

uint8_t in(uint16_t port);
void out(uint16_t port, uint8_t value);

Handler get_vector(uint8_t n);
void set_vector(uint8_t n, Handler handler);

// pushf + far call: call the handler that was replaced, as an interrupt would.
void chain(Handler handler);

void disable();             // cli
void enable();              // sti
Flags save_disable();       // pushf + cli
void restore(Flags flags);  // popf

// hlt: wait until the next interrupt has been served, then return.
void halt();

// The program's word, once its options are read, on the UART it will drive
// (its base address) and the IRQ it will take that UART's interrupts on.
// Nothing on a real PC; the emulated one checks its wiring against it, so
// that a port wired to nothing is told before the operator is asked to go on.
void uart_chosen(uint16_t base, uint8_t irq);

}  // namespace pc
