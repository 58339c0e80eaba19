// Key services and Ctrl-Break handling, on the machine's BIOS key buffer.

#include <unistd.h>

#include "platform/dos.h"
#include "platform/dos/hostside.h"
#include "platform/emu.h"
#include "platform/pc.h"

namespace dos::hostside {

namespace {

int (*break_handler)() = nullptr;
bool extended_checking = false;
bool in_break_handler = false;  // the handler runs; breaks wait until it is back
bool told_closed = false;

constexpr char kClosedAnswer = 'N';

void take_break() {
    if (in_break_handler) return;
    if (!emu::Machine::current().take_break_request()) return;
    if (break_handler == nullptr) dos::exit(0);
    in_break_handler = true;
    int go_on = break_handler();
    in_break_handler = false;
    if (go_on == 0) dos::exit(0);
}

// Nothing more will ever come from the keyboard (scripted keys included).
bool keyboard_gone(emu::Machine& machine) {
    return machine.keyboard_closed();
}

}  // namespace

void console_call() {
    take_break();
}

void dos_call() {
    if (extended_checking) take_break();
}

}  // namespace dos::hostside

namespace dos {

// With nothing waiting, one call halts once, so that a loop polling for a
// key lets time pass (on the virtual clock it would otherwise stand still).
// Once the keyboard is closed a key "is waiting": read_key answers it. Not
// inside the break handler, whose drain loop must end.
bool key_waiting() {
    hostside::console_call();
    emu::Machine& machine = emu::Machine::current();
    if (machine.bios_key_available()) return true;
    if (!hostside::in_break_handler && hostside::keyboard_gone(machine)) return true;
    if (!machine.interrupt_flag()) return false;
    if (!hostside::in_break_handler) machine.await_host_key();
    pc::halt();
    hostside::console_call();
    if (machine.bios_key_available()) return true;
    return !hostside::in_break_handler && hostside::keyboard_gone(machine);
}

int read_key() {
    hostside::console_call();
    emu::Machine& machine = emu::Machine::current();
    for (;;) {
        if (machine.bios_key_available()) return machine.bios_take_key() & 0xFF;
        if (hostside::keyboard_gone(machine)) {
            if (!hostside::told_closed) {
                hostside::told_closed = true;
                emu::say("standard input is closed; answering N");
            }
            return hostside::kClosedAnswer;
        }
        machine.await_host_key();
        pc::halt();
        hostside::console_call();
    }
}

void break_checking(int on) {
    hostside::dos_call();
    hostside::extended_checking = on != 0;
}

void install_break_handler(int (*handler)()) {
    hostside::dos_call();
    hostside::break_handler = handler;
}

}  // namespace dos
