// The host terminal while gev runs, and the ways out of the process.
//
// The keyboard terminal goes to raw mode so that each key arrives at once and
// Ctrl-C is a byte (3) the machine turns into a break, not a signal. Only
// Ctrl-\ stays a key the terminal turns into a signal (SIGQUIT, which ends
// the run at once with everything put back): the way out that works whatever
// the program does with the keyboard. Output processing stays on: standard
// output is usually the same terminal, and its newlines still need the
// carriage return the terminal adds.

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "platform/coverage.h"
#include "platform/dos.h"
#include "platform/dos/hostside.h"
#include "platform/emu.h"

namespace dos::hostside {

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

// Signals whose default action ends the process. The first end the run in
// order; SIGQUIT puts back at once; the faults put back what async-signal-
// safe calls can and die as they would (core dump included). SIGPIPE is not
// among them: it is ignored (see install_signal_handlers).
constexpr int kOrderly[] = {SIGHUP,    SIGINT,  SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                            SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT};
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

struct Named {
    int number;
    const char* name;
};
constexpr Named kNames[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"},
    {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},     {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGPWR, "SIGPWR"},
    {SIGSTKFLT, "SIGSTKFLT"}, {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},       {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"},
};

// The line said when a signal ends the run, made before any signal can come
// (a handler may only write it); the faults have a second one for a fault
// of gev's own (the kernel's, or an abort), not one sent by another process.
constexpr int kMaxSignal = NSIG;
constexpr size_t kSaidSize = 128;
struct Said {
    char text[kSaidSize];
    size_t length;
};
Said said[kMaxSignal] = {};
Said said_own_fault[kMaxSignal] = {};

bool is_fault(int signal_number) {
    for (int s : kFaults) {
        if (s == signal_number) return true;
    }
    return false;
}

void format(Said& to, const char* form, const char* name) {
    int n = std::snprintf(to.text, kSaidSize, form, name);
    to.length = n > 0 ? std::min(static_cast<size_t>(n), kSaidSize - 1) : 0;
}

void prepare_said(int signal_number) {
    if (signal_number <= 0 || signal_number >= kMaxSignal) return;
    char name[32];  // "SIGRTMIN+" and any int
    std::snprintf(name, sizeof name, "signal %d", signal_number);
    for (const Named& n : kNames) {
        if (n.number == signal_number) std::snprintf(name, sizeof name, "%s", n.name);
    }
    if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX)
        std::snprintf(name, sizeof name, "SIGRTMIN+%d", signal_number - SIGRTMIN);
    if (!is_fault(signal_number)) {
        format(said[signal_number],
               "gev: ended by %s; the terminal and the serial devices were put back\n", name);
        return;
    }
    format(said[signal_number],
           "gev: ended by %s; the terminal and the serial devices were put back as far as could "
           "be\n",
           name);
    format(said_own_fault[signal_number],
           "gev: ended by %s, a fault in gev; the terminal and the serial devices were put back "
           "as far as could be\n",
           name);
}

void tell_end(int signal_number, bool own_fault) {
    if (signal_number <= 0 || signal_number >= kMaxSignal) return;
    const Said& s = own_fault ? said_own_fault[signal_number] : said[signal_number];
    ssize_t ignored = write(STDERR_FILENO, s.text, s.length);
    (void)ignored;
}

void put_back(SavedTerminal& t) {
    if (t.held) tcsetattr(t.fd, TCSANOW, &t.saved);
}

// The signal's own default action, which ends the process (async-signal-safe).
// A fault the program made itself comes again when the handler returns, now
// with the default action; one sent by another process is raised again.
[[noreturn]] void die_by(int signal_number) {
    coverage_flush();  // a coverage build's counts, which the signal would lose
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // a default action that does not end us (none here)
}

// Only async-signal-safe calls here: everything put back at once.
[[noreturn]] void end_now(int signal_number, bool own_fault = false) {
    put_back(keyboard_terminal);
    if (fatal_hook != nullptr) fatal_hook();
    if (isatty(STDOUT_FILENO) == 1) {
        ssize_t ignored = write(STDOUT_FILENO, kScreenBack, sizeof kScreenBack - 1);
        (void)ignored;
    }
    tell_end(signal_number, own_fault);
    die_by(signal_number);
}

void on_signal(int signal_number, siginfo_t* info, void*) {
    if (signal_number == SIGALRM && stop_signal != 0) {
        // The orderly stop did not finish in time.
        end_now(stop_signal);
    }
    if (is_fault(signal_number)) {
        // The kernel's (a bad address, say), or raised by gev itself (abort).
        const bool own = info != nullptr && (info->si_code > 0 || info->si_pid == getpid());
        end_now(signal_number, own);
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
    tell_end(signal_number, false);
    die_by(signal_number);
}

}  // namespace

bool terminal_raw(int fd) {
    termios saved;
    if (isatty(fd) != 1 || tcgetattr(fd, &saved) != 0) return false;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    raw.c_lflag |= ISIG;
    raw.c_cc[VINTR] = _POSIX_VDISABLE;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    raw.c_cc[VQUIT] = 0x1C;  // Ctrl-\, whatever it was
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
    // A reader that went away must not end a download half-way: a write to
    // a closed pipe or socket (standard output, a trace on a FIFO) gets
    // EPIPE, which each writer handles, instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // The faults run on a stack of their own: a stack overflow must still
    // put the devices back.
    static char fault_stack[64 * 1024];
    stack_t alternate{};
    alternate.ss_sp = fault_stack;
    alternate.ss_size = sizeof fault_stack;
    sigaltstack(&alternate, nullptr);

    std::vector<int> all(std::begin(kOrderly), std::end(kOrderly));
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) all.push_back(s);
    all.push_back(SIGQUIT);
    all.insert(all.end(), std::begin(kFaults), std::end(kFaults));

    struct sigaction action {};
    action.sa_sigaction = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : all) sigaddset(&action.sa_mask, s);
    for (int s : all) {
        prepare_said(s);
        action.sa_flags = SA_SIGINFO | (is_fault(s) ? SA_ONSTACK : 0);
        sigaction(s, &action, nullptr);
    }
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

}  // namespace dos::hostside

namespace dos {

void exit(int code) {
    hostside::run_exit_sequence();
    fflush(nullptr);
    coverage_flush();
    _exit(code & 0xFF);
}

}  // namespace dos
