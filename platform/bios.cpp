// The BIOS's interrupt handlers, as they sit in the vector table at start-up.
#include "platform/machine_impl.h"

namespace emu::bios {

namespace {

void ignore() {}  // iret

// An IRQ with no driver behind it: end the interrupt so the 8259A goes on.
void unclaimed_irq() {
    pc::out(pic::kCommand, pic::kEndOfInterrupt);
}

// IRQ 7's vector also gets the 8259A's spurious interrupts, which put nothing
// in service: an end of interrupt then would end some other level (the
// program's own, say). So it looks at ISR first, as the AT BIOS does.
void unclaimed_irq7() {
    pc::out(pic::kCommand, pic::kOcw3Select | pic::kOcw3ReadRegister | pic::kOcw3ReadIsr);
    uint8_t in_service = pc::in(pic::kCommand);
    pc::out(pic::kCommand, pic::kOcw3Select | pic::kOcw3ReadRegister);  // back to IRR
    if (in_service & (1u << pic::kSpuriousIrq)) pc::out(pic::kCommand, pic::kEndOfInterrupt);
}

}  // namespace

void user_tick() {}  // the BIOS's 1Ch does nothing but return

// INT 08h: count the tick, call INT 1Ch as INT would (the flag is already
// clear in here and comes back as it was), end the interrupt.
void timer() {
    Machine::Impl& m = machine_impl();
    m.bios_ticks = m.bios_ticks + 1;
    bool flag = m.interrupts;
    m.interrupts = false;
    m.vectors[kUserTickVector]();
    m.interrupts = flag;
    pc::out(pic::kCommand, pic::kEndOfInterrupt);
}

void install(pc::Handler* vectors) {
    for (int n = 0; n < 256; ++n) vectors[n] = ignore;
    for (int n = kIrqVectorBase; n < kIrqVectorBase + 8; ++n) vectors[n] = unclaimed_irq;
    vectors[kIrqVectorBase + pic::kSpuriousIrq] = unclaimed_irq7;
    vectors[kTimerVector] = timer;
    vectors[kKeyboardVector] = keyboard;
    vectors[kUserTickVector] = user_tick;
}

bool owns(pc::Handler handler) {
    return handler == ignore || handler == unclaimed_irq || handler == unclaimed_irq7 ||
           handler == timer || handler == keyboard || handler == user_tick;
}

}  // namespace emu::bios
