// Signals that reach gev on a terminal: the terminal left cooked at the Y/N
// prompt whatever signal ends the run, Ctrl-\ typed at the terminal ending
// it as SIGQUIT does, and SIGPIPE, which never ends a download.
#include <sys/resource.h>

#include "e2e_real/on_terminal.h"

namespace e2e_real {
namespace {

// The settings a new pseudo-terminal starts with: what the terminal gev ran
// on had, and must have again.
termios fresh_terminal() {
    termios t{};
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(slave, &t);
        close(slave);
        close(master);
    }
    return t;
}

void expect_cooked(const termios& after) {
    const termios fresh = fresh_terminal();
    EXPECT_EQ(after.c_lflag, fresh.c_lflag) << "local modes (ICANON, ECHO, ISIG) back";
    EXPECT_EQ(after.c_iflag, fresh.c_iflag) << "input modes (ICRNL, IXON) back";
    EXPECT_EQ(after.c_cc[VINTR], fresh.c_cc[VINTR]);
    EXPECT_EQ(after.c_cc[VSUSP], fresh.c_cc[VSUSP]);
    EXPECT_EQ(after.c_cc[VMIN], fresh.c_cc[VMIN]);
}

// No core file from the faults sent here; put back when the test ends.
class NoCores {
  public:
    NoCores() {
        getrlimit(RLIMIT_CORE, &saved_);
        rlimit none{0, saved_.rlim_max};
        setrlimit(RLIMIT_CORE, &none);
    }
    ~NoCores() { setrlimit(RLIMIT_CORE, &saved_); }

  private:
    rlimit saved_{};
};

struct PromptSignal {
    const char* name;
    int number;
};

void PrintTo(const PromptSignal& s, std::ostream* os) {
    *os << s.name;
}

std::vector<PromptSignal> prompt_signals() {
    return {{"sigterm", SIGTERM}, {"sighup", SIGHUP},           {"sigquit", SIGQUIT},
            {"sigusr1", SIGUSR1}, {"sigxfsz", SIGXFSZ},         {"sigalrm", SIGALRM},
            {"sigprof", SIGPROF}, {"sigrtmin_1", SIGRTMIN + 1}, {"sigsegv", SIGSEGV},
            {"sigabrt", SIGABRT}};
}

class SignalAtThePrompt : public ::testing::TestWithParam<PromptSignal> {};

// The keyboard terminal is raw while the prompt waits for Y or N.
TEST_P(SignalAtThePrompt, LeavesTheTerminalCooked) {
    NoCores no_cores;
    TempDir dir;
    bool sent = false;
    TerminalRun r = run_on_terminal({"/b=115200"}, {{"GEV_COM2", "modem"}}, dir.path, -1,
                                    kShortRunMs, [&](const std::string& screen, int, pid_t pid) {
                                        if (!sent && screen.find("(Y/N)") != std::string::npos) {
                                            sent = true;
                                            kill(pid, GetParam().number);
                                        }
                                    });
    ASSERT_TRUE(sent) << r.screen;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, GetParam().number) << r.screen;
    expect_cooked(r.after);
    EXPECT_NE(r.screen.find("gev: ended by SIG"), std::string::npos) << r.screen;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtThePrompt, ::testing::ValuesIn(prompt_signals()),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-\ typed at the terminal during a download ends it as SIGQUIT does:
// the device and the terminal given back at once.
TEST(CtrlBackslash, AtTheTerminalEndsTheDownloadAsSigquit) {
    TempDir dir;
    Vmodem v = start_vmodem({"--pty", "erase=30"});
    ASSERT_FALSE(v.slave.empty());
    HeldDevice device(v.slave);
    ASSERT_TRUE(device.ok());
    bool typed = false;
    TerminalRun r = run_on_terminal({"/b=115200", "/p"}, real_wiring(v.slave), dir.path, -1,
                                    kShortRunMs, [&](const std::string& screen, int master, pid_t) {
                                        if (!typed && screen.find("Erasing") != std::string::npos) {
                                            typed = true;
                                            ASSERT_EQ(write(master, "\x1c", 1), 1);
                                        }
                                    });
    ASSERT_TRUE(typed) << r.screen;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGQUIT) << r.screen;
    device.expect_given_back();
    expect_cooked(r.after);
    EXPECT_NE(r.screen.find("gev: ended by SIGQUIT"), std::string::npos) << r.screen;
    v.process->send_signal(SIGTERM);
    v.process->finish(kExitMs);
}

// SIGPIPE is ignored: a reader gone away (or a stray kill) must not end a
// download half-way. The run goes on to the modem's erase error.
TEST(Sigpipe, DoesNotEndTheDownload) {
    TempDir dir;
    Vmodem v = start_vmodem({"--pty", "erase=1.5:fault=erase-error"});
    ASSERT_FALSE(v.slave.empty());
    Process gev(kGev, {"/p", "/b=115200"}, real_wiring(v.slave), "", dir.path);
    ASSERT_TRUE(gev.wait_for_output("Erasing", kStartMs)) << gev.out() << gev.err();
    gev.send_signal(SIGPIPE);
    Outcome g = gev.finish(kShortRunMs);
    EXPECT_EQ(g.code, 27) << g.out << g.err;
    EXPECT_EQ(g.err, "");
    v.process->finish(kExitMs);
}

}  // namespace
}  // namespace e2e_real
