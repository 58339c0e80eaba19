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

#include "platform/coverage.h"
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

constexpr int kMaxHooks = 4;
// The orderly stop may take this long (the UART's last bytes, a device's
// drain) before the process is ended at once all the same.
constexpr unsigned kStopSeconds = 3;

// Written by the foreground, read by the signal handler: filled completely
// before `held` is set, and `held` is cleared before it is reused.
SavedTerminal keyboard_terminal;

void (*exit_hooks[kMaxHooks])() = {};
int exit_hook_count = 0;

void (*fatal_hook)() = nullptr;         // async-signal-safe put-back of the host devices
volatile sig_atomic_t orderly = 0;      // the machine runs and takes stop requests
volatile sig_atomic_t stop_signal = 0;  // the signal an orderly stop is under way for

constexpr char kScreenBack[] = "\x1b[0m\x1b[?25h";

void put_back(SavedTerminal& t) {
    if (t.held) tcsetattr(t.fd, TCSANOW, &t.saved);
}

// The signal's own default action, which ends the process (async-signal-safe).
[[noreturn]] void die_by(int signal_number) {
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // a default action that does not end us (none here)
}

// Only async-signal-safe calls here: everything put back at once.
[[noreturn]] void end_now(int signal_number) {
    put_back(keyboard_terminal);
    if (fatal_hook != nullptr) fatal_hook();
    if (isatty(STDOUT_FILENO) == 1) {
        ssize_t ignored = write(STDOUT_FILENO, kScreenBack, sizeof kScreenBack - 1);
        (void)ignored;
    }
    die_by(signal_number);
}

void on_signal(int signal_number, siginfo_t* info, void*) {
    if (signal_number == SIGALRM) {
        // The orderly stop did not finish in time.
        end_now(stop_signal != 0 ? static_cast<int>(stop_signal) : SIGTERM);
    }
    if (signal_number == SIGQUIT || !orderly || stop_signal != 0) end_now(signal_number);
    // Ctrl-C typed at the controlling terminal (the kernel's, not kill's)
    // while standard input is something else: the emulated keyboard's
    // Ctrl-C, which never ends a download half-way.
    if (signal_number == SIGINT && info != nullptr && info->si_code == SI_KERNEL) {
        emu::Machine::request_ctrl_c();
        return;
    }
    stop_signal = signal_number;
    emu::Machine::request_stop();
    alarm(kStopSeconds);
}

// Each step runs once. A line end's finish may end up in dos::exit again (a
// replay that finds a difference while the UART drains, say): that call
// goes on with the steps not yet begun, so the screen and terminal still
// come back.
void run_exit_sequence() {
    static int begun = 0;  // steps begun so far
    orderly = 0;
    if (begun < 1) {
        begun = 1;
        emu::Machine::current().finish();
    }
    if (begun < 2) {
        begun = 2;
        console_restore();
    }
    if (begun < 3) {
        begun = 3;
        terminal_restore();
    }
    while (begun - 3 < exit_hook_count) {
        int i = begun - 3;
        begun = begun + 1;
        exit_hooks[i]();
    }
}

void stop_by_signal() {
    int signal_number = stop_signal;
    run_exit_sequence();
    fflush(nullptr);
    die_by(signal_number);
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
}

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM}) sigaddset(&action.sa_mask, s);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM}) sigaction(s, &action, nullptr);
}

void on_fatal_signal(void (*put_back_devices)()) {
    fatal_hook = put_back_devices;
}

void stop_in_order(emu::Machine& machine) {
    machine.on_stop(stop_by_signal);
    orderly = 1;
}

void at_exit(void (*hook)()) {
    if (exit_hook_count < kMaxHooks) exit_hooks[exit_hook_count++] = hook;
}

}  // namespace dos::host

namespace dos {

void exit(int code) {
    host::run_exit_sequence();
    fflush(nullptr);
    coverage_flush();
    _exit(code & 0xFF);
}

}  // namespace dos
