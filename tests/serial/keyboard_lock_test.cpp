// The keyboard lockout against the emulated 8042 and BIOS keyboard handler.
#include "tests/serial/machine_fixture.h"

namespace {

using KeyboardLock = SerialMachine;

// An ordinary keystroke, that is a character code with the break flag clear.
constexpr emu::Key key(char c) {
    return emu::Key{static_cast<uint8_t>(c), false};
}
// Ctrl-C is typed as a plain key with code 3, whereas Ctrl-Break has no code and sets the flag, so
// the lock has to hold back both forms.
constexpr emu::Key kCtrlC{3, false};
constexpr emu::Key kCtrlBreak{0, true};

// Runs a tenth of a second of virtual time, so that typed keys have been through the keyboard
// interrupt before a test looks at the result.
void settle(emu::Machine& machine) {
    machine.run_until(machine.now() + emu::kSecond / 10);
}

TEST_F(KeyboardLock, LockedKeysAndBreaksNeverReachTheBios) {
    // The second pass opens and closes the link inside the lock, so the keyboard hook must hold
    // while the tick and UART vectors change too.
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "link open" : "link closed");
        const pc::Handler bios_keyboard = pc::get_vector(kKeyboardVector);
        keyboard_lock();
        EXPECT_EQ(pc::get_vector(kKeyboardVector), keyboard_isr);
        if (link) link_open();
        machine.type(key('a'));
        machine.type(kCtrlBreak);
        machine.type(key('b'));
        machine.type(kCtrlC);
        settle(machine);
        EXPECT_EQ(machine.bios_keys(), 0);
        EXPECT_FALSE(machine.bios_key_available());
        EXPECT_FALSE(machine.take_break_request());
        EXPECT_EQ(machine.pic_in_service(), 0);  // every keyboard interrupt was ended
        if (link) link_close();
        keyboard_unlock();
        EXPECT_EQ(pc::get_vector(kKeyboardVector), bios_keyboard);
        settle(machine);
        EXPECT_EQ(machine.bios_keys(), 0);  // what came while locked is gone
    }
}

TEST_F(KeyboardLock, AfterUnlockNewKeysAndBreaksReachTheBios) {
    keyboard_lock();
    machine.type(key('x'));
    settle(machine);
    keyboard_unlock();

    machine.type(key('y'));
    settle(machine);
    // One key, not two: the 'x' typed under the lock must not turn up late.
    ASSERT_EQ(machine.bios_keys(), 1);
    EXPECT_EQ(machine.bios_take_key() & 0xFF, 'y');
    machine.type(kCtrlBreak);
    settle(machine);
    EXPECT_TRUE(machine.take_break_request());
}

// Both starting states are needed, since a lock that ended with a plain enable would pass with
// interrupts on and fail only with them off.
TEST_F(KeyboardLock, LockAndUnlockLeaveTheInterruptFlagAsFound) {
    for (bool interrupts : {false, true}) {
        SCOPED_TRACE(interrupts ? "enabled" : "disabled");
        if (interrupts)
            pc::enable();
        else
            pc::disable();
        keyboard_lock();
        EXPECT_EQ(machine.interrupt_flag(), interrupts);
        keyboard_unlock();
        EXPECT_EQ(machine.interrupt_flag(), interrupts);
    }
    pc::enable();
}

}  // namespace
