// The BIOS's interrupt handlers, as they sit in the vector table at start-up.
#include "platform/machine_impl.h"

namespace emu::bios {

namespace {

void ignore() {}  // iret

// An IRQ with no driver behind it: end the interrupt so the 8259A goes on.
void unclaimed_irq() {
    pc::out(pic::kCommand, pic::kEndOfInterrupt);
}

}  // namespace

void user_tick() {}  // the BIOS's 1Ch does nothing but return

// INT 08h: count the tick, call INT 1Ch as INT would (the flag is already
// clear in here and comes back as it was), end the interrupt.
void timer() {
    Machine::Impl& m = machine_impl();
    m.ticks = m.ticks + 1;
    bool flag = m.interrupts;
    m.interrupts = false;
    m.vectors[kUserTickVector]();
    m.interrupts = flag;
    pc::out(pic::kCommand, pic::kEndOfInterrupt);
}

void install(pc::Handler* vectors) {
    for (int n = 0; n < 256; ++n) vectors[n] = ignore;
    for (int n = kIrqVectorBase; n < kIrqVectorBase + 8; ++n) vectors[n] = unclaimed_irq;
    vectors[kTimerVector] = timer;
    vectors[kKeyboardVector] = keyboard;
    vectors[kUserTickVector] = user_tick;
}

bool owns(pc::Handler handler) {
    return handler == ignore || handler == unclaimed_irq || handler == timer ||
           handler == keyboard || handler == user_tick;
}

}  // namespace emu::bios
