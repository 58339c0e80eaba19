// The host terminal while gev runs, and the ways out of the process.
//
// The keyboard terminal goes to raw mode so that each key arrives at once and
// Ctrl-C is a byte (3) the machine turns into a break, not a signal. Output
// processing stays on: standard output is usually the same terminal, and its
// newlines still need the carriage return the terminal adds.

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "platform/dos.h"
#include "platform/dos/host.h"
#include "platform/emu.h"

namespace dos::host {

namespace {

struct SavedTerminal {
    volatile sig_atomic_t held = 0;  // saved is valid and must come back
    int fd = -1;
    termios saved{};
};

constexpr int kMaxDevices = 4;
constexpr int kMaxHooks = 4;

// Written by the foreground, read by the signal handler: each slot is filled
// completely before `held` is set, and `held` is cleared before it is reused.
SavedTerminal keyboard_terminal;
SavedTerminal devices[kMaxDevices];

void (*exit_hooks[kMaxHooks])() = {};
int exit_hook_count = 0;

constexpr char kScreenBack[] = "\x1b[0m\x1b[?25h";

void put_back(SavedTerminal& t) {
    if (t.held) tcsetattr(t.fd, TCSANOW, &t.saved);
}

// Only async-signal-safe calls here.
void on_signal(int signal_number) {
    put_back(keyboard_terminal);
    for (SavedTerminal& d : devices) put_back(d);
    if (isatty(STDOUT_FILENO) == 1) {
        ssize_t ignored = write(STDOUT_FILENO, kScreenBack, sizeof kScreenBack - 1);
        (void)ignored;
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);  // delivered when this handler returns
}

}  // namespace

bool terminal_raw(int fd) {
    termios saved;
    if (isatty(fd) != 1 || tcgetattr(fd, &saved) != 0) return false;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    keyboard_terminal.held = 0;
    keyboard_terminal.fd = fd;
    keyboard_terminal.saved = saved;
    keyboard_terminal.held = 1;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        keyboard_terminal.held = 0;
        return false;
    }
    return true;
}

void terminal_restore() {
    put_back(keyboard_terminal);
    keyboard_terminal.held = 0;
    for (SavedTerminal& d : devices) put_back(d);
}

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

int device_remember(int fd, const termios& saved) {
    for (int i = 0; i < kMaxDevices; ++i) {
        if (devices[i].held) continue;
        devices[i].fd = fd;
        devices[i].saved = saved;
        devices[i].held = 1;
        return i;
    }
    return -1;
}

void device_forget(int slot) {
    if (slot >= 0 && slot < kMaxDevices) devices[slot].held = 0;
}

void at_exit(void (*hook)()) {
    if (exit_hook_count < kMaxHooks) exit_hooks[exit_hook_count++] = hook;
}

}  // namespace dos::host

namespace dos {

void exit(int code) {
    static bool exiting = false;  // a line end's finish may end up here again
    if (!exiting) {
        exiting = true;
        emu::Machine::current().finish();
        host::console_restore();
        host::terminal_restore();
        for (int i = 0; i < host::exit_hook_count; ++i) host::exit_hooks[i]();
    }
    fflush(nullptr);
    _exit(code & 0xFF);
}

}  // namespace dos
