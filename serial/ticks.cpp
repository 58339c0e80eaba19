// Tick countdowns and the keyboard lockout.
#include "serial/hardware.h"
#include "serial/serial.h"
#include "serial/testing.h"

volatile uint16_t timeout_countdown = 0;
volatile uint16_t delay_countdown = 0;
volatile uint16_t interval_countdown = 0;

volatile pc::Handler saved_keyboard_vector = nullptr;

// The foreground may store a new count at any time, but never while this runs
// (handlers run with interrupts off), so each read-then-store below is whole.
void tick_isr() {
    uint16_t left = timeout_countdown;
    if (left != 0) timeout_countdown = left - 1;
    left = delay_countdown;
    if (left != 0) delay_countdown = left - 1;
    left = interval_countdown;
    if (left != 0) interval_countdown = left - 1;
    // The BIOS timer handler ends the interrupt; ours only passes the tick on.
    // Nothing is saved before the first link_open: then there is no one to call.
    pc::Handler previous = saved_tick_vector;
    if (previous != nullptr) pc::chain(previous);
}

// 1 while keyboard_isr owns 09h. A second lock would save keyboard_isr as the
// handler to put back and lose the BIOS one for good, so it is refused, and so
// is an unlock without a lock.
static volatile uint8_t keyboard_locked = 0;

void keyboard_lock() {
    if (keyboard_locked != 0) return;
    pc::Flags flags = pc::save_disable();
    pc::Handler previous = pc::get_vector(kKeyboardVector);
    pc::set_vector(kKeyboardVector, keyboard_isr);
    saved_keyboard_vector = previous;
    keyboard_locked = 1;
    pc::restore(flags);
}

void keyboard_unlock() {
    if (keyboard_locked == 0) return;
    pc::Flags flags = pc::save_disable();
    pc::set_vector(kKeyboardVector, saved_keyboard_vector);
    keyboard_locked = 0;
    pc::restore(flags);
}

// Never chains: no keystroke, and so no break or restart combination, reaches
// the BIOS while the download runs.
void keyboard_isr() {
    if ((pc::in(kKeyboardStatus)&kKeyboardOutputFull) != 0) (void)pc::in(kKeyboardData);
    pc::out(kPicCommand, kPicEndOfInterrupt);
}

void reset_ticks_for_tests() {
    timeout_countdown = 0;
    delay_countdown = 0;
    interval_countdown = 0;
    saved_keyboard_vector = nullptr;
    keyboard_locked = 0;
}
