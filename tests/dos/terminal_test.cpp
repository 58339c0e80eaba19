// The keyboard terminal: raw mode while gev waits for a key, and the saved
// settings back on every way out. Real clock, a real pseudo-terminal.

#include <pty.h>
#include <signal.h>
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
        EXPECT_FALSE(t.c_lflag & ISIG) << "Ctrl-C must reach the keyboard as a byte";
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

}  // namespace
