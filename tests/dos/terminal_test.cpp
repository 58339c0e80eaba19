// The keyboard terminal: raw mode while gev waits for a key, and the saved
// settings back on every way out. Real clock, a real pseudo-terminal.

#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "tests/support/process.h"

namespace {

using support::ChildSetup;
using support::kChildMs;
using support::Outcome;
using support::Process;

int wait_for_key(int, char**) {
    dos::print_line("waiting");
    dos::print_character(static_cast<uint8_t>(dos::read_key()));
    return 0;
}

int start_waiting() {
    char name[] = "gev";
    char* argv[] = {name, nullptr};
    return dos::start(1, argv, wait_for_key);
}

// The same with the terminal as the controlling terminal, as a user's shell
// gives it: only there does the kernel turn Ctrl-\ into SIGQUIT.
int start_waiting_controlled() {
    if (setsid() < 0 || ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) return 125;
    return start_waiting();
}

// A fault of the program's own while the terminal is raw: a write through a
// null pointer ('s'), or a stack that runs out ('o').
volatile uintptr_t nowhere = 0;

[[gnu::noinline]] int deeper(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == -1) return frame[0];  // never: the stack runs out first
    return deeper(depth + 1) + frame[0];
}

int fault_at_key(int, char**) {
    dos::print_line("waiting");
    int key = dos::read_key();
    if (key == 's') *reinterpret_cast<volatile int*>(nowhere) = 1;
    if (key == 'o') return deeper(0);
    return 0;
}

int start_faulting() {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // a copy of the test binary is large
    char name[] = "gev";
    char* argv[] = {name, nullptr};
    return dos::start(1, argv, fault_at_key);
}

class Terminal : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
        ASSERT_TRUE(before_.c_lflag & ICANON);
        ASSERT_TRUE(before_.c_lflag & ECHO);
        setup_.stdin_fd = slave_;
        setup_.env = {{"GEV_CLOCK", "real"},
                      {"GEV_COM1", "none"},
                      {"GEV_COM2", "none"},
                      {"GEV_COM3", "none"},
                      {"GEV_COM4", "none"}};
    }
    void TearDown() override {
        close(master_);
        close(slave_);
    }
    void expect_raw() {
        termios t;
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        EXPECT_FALSE(t.c_lflag & ICANON);
        EXPECT_FALSE(t.c_lflag & ECHO);
        EXPECT_TRUE(t.c_lflag & ISIG) << "Ctrl-\\ stays SIGQUIT";
        EXPECT_EQ(t.c_cc[VQUIT], 0x1C);
        EXPECT_EQ(t.c_cc[VINTR], _POSIX_VDISABLE) << "Ctrl-C must reach the keyboard as a byte";
        EXPECT_EQ(t.c_cc[VSUSP], _POSIX_VDISABLE) << "so must Ctrl-Z";
        EXPECT_FALSE(t.c_lflag & IEXTEN);
        EXPECT_FALSE(t.c_iflag & IXON);
        EXPECT_FALSE(t.c_iflag & ICRNL);
        EXPECT_TRUE(t.c_oflag & OPOST) << "output keeps its carriage returns";
        EXPECT_TRUE(t.c_oflag & ONLCR);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
    void expect_restored() {
        termios t;
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        EXPECT_EQ(t.c_lflag, before_.c_lflag);
        EXPECT_EQ(t.c_iflag, before_.c_iflag);
        EXPECT_EQ(t.c_oflag, before_.c_oflag);
        EXPECT_EQ(t.c_cc[VMIN], before_.c_cc[VMIN]);
    }
    int master_ = -1;
    int slave_ = -1;
    termios before_{};
    ChildSetup setup_;
};

TEST_F(Terminal, RawWhileWaitingForAKeyAndRestoredAtTheEnd) {
    Process child(setup_, start_waiting);
    ASSERT_TRUE(child.wait_for_output("waiting\n", kChildMs)) << child.err();
    expect_raw();
    ASSERT_EQ(write(master_, "q", 1), 1);
    Outcome r = child.finish(kChildMs);
    EXPECT_EQ(r.out, "waiting\nq");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    expect_restored();
}

TEST_F(Terminal, RestoredWhenASignalEndsTheProgram) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        Process child(setup_, start_waiting);
        ASSERT_TRUE(child.wait_for_output("waiting\n", kChildMs)) << child.err();
        expect_raw();
        child.send_signal(signal_number);
        Outcome r = child.finish(kChildMs);
        EXPECT_EQ(r.signal, signal_number) << "ends by the signal itself";
        expect_restored();
    }
}

// Ctrl-Z typed at the raw terminal is a key, not a stop.
TEST_F(Terminal, CtrlZIsAKey) {
    Process child(setup_, start_waiting);
    ASSERT_TRUE(child.wait_for_output("waiting\n", kChildMs)) << child.err();
    ASSERT_EQ(write(master_, "\x1a", 1), 1);
    Outcome r = child.finish(kChildMs);
    EXPECT_EQ(r.out, "waiting\n\x1a");
    EXPECT_EQ(r.code, 0);
    expect_restored();
}

// Ctrl-\ typed at the raw terminal ends the program as SIGQUIT does.
TEST_F(Terminal, CtrlBackslashEndsTheProgramAsSigquit) {
    Process child(setup_, start_waiting_controlled);
    ASSERT_TRUE(child.wait_for_output("waiting\n", kChildMs)) << child.err();
    ASSERT_EQ(write(master_, "\x1c", 1), 1);
    Outcome r = child.finish(kChildMs);
    EXPECT_EQ(r.signal, SIGQUIT);
    EXPECT_EQ(r.out, "waiting\n");
    EXPECT_EQ(r.err, "gev: ended by SIGQUIT; the terminal and the serial devices were put back\n");
    expect_restored();
}

// A real fault (not one sent by kill): the terminal back, then death by the
// signal; a stack overflow too, on the handlers' own stack.
TEST_F(Terminal, RestoredWhenTheProgramFaults) {
    for (char key : {'s', 'o'}) {
        SCOPED_TRACE(key == 's' ? "null pointer" : "stack overflow");
        Process child(setup_, start_faulting);
        ASSERT_TRUE(child.wait_for_output("waiting\n", kChildMs)) << child.err();
        expect_raw();
        ASSERT_EQ(write(master_, &key, 1), 1);
        Outcome r = child.finish(kChildMs);
        EXPECT_EQ(r.signal, SIGSEGV);
        EXPECT_EQ(r.err,
                  "gev: ended by SIGSEGV, a fault in gev; the terminal and the serial devices "
                  "were put back as far as could be\n");
        expect_restored();
    }
}

}  // namespace
