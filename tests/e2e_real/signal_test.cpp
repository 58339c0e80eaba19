// Signals that reach gev on a terminal: the terminal left cooked at the Y/N
// prompt whatever signal ends the run, Ctrl-\ typed at the terminal ending
// it as SIGQUIT does, and SIGPIPE, which never ends a download.
#include <sys/resource.h>

#include <cstdlib>
#include <random>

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

// A trace that meets the file size limit: the kernel's SIGXFSZ ends the run
// in the middle of the transfer, with the device given back.
TEST(Sigxfsz, ATraceAtTheFileSizeLimitEndsTheRunWithTheDeviceGivenBack) {
    TempDir dir;
    Vmodem v = start_vmodem({"--pty", "erase=0.5"});
    ASSERT_FALSE(v.slave.empty());
    HeldDevice device(v.slave);
    ASSERT_TRUE(device.ok());
    auto env = real_wiring(v.slave);
    env["GEV_TRACE"] = dir.file("trace");
    Process gev("/bin/sh", {"-c", "ulimit -f 100; exec \"$0\" /p /b=115200", kGev}, env, "",
                dir.path);
    Outcome g = gev.finish(kShortRunMs);
    EXPECT_FALSE(g.timed_out);
    EXPECT_EQ(g.signal, SIGXFSZ) << g.out << g.err;
    EXPECT_EQ(g.err, "gev: ended by SIGXFSZ; the terminal and the serial devices were put back\n");
    device.expect_given_back();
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

// Signals at random moments of a run, each run checked for the put-back.
// CI runs a short slice; the long pass is
//   GEV_SIGNAL_RUNS=50 GEV_SIGNAL_SEED=N build/tests/e2e_real/e2e_real_test
//   --gtest_filter='RandomSignal*'
// (each real run takes up to 12 s; the virtual ones a fraction of a second).
int env_number(const char* name, int otherwise) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : otherwise;
}

std::vector<int> random_signals() {
    return {SIGTERM, SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2,      SIGALRM,
            SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR,  SIGRTMIN + 1, SIGRTMAX,
            SIGSEGV, SIGABRT, SIGBUS,    SIGILL,  SIGPIPE};
}

struct RandomRun {
    int signal_number;
    int delay_ms;
};

RandomRun draw(std::mt19937& random, int max_delay_ms) {
    const std::vector<int> signals = random_signals();
    RandomRun r;
    r.signal_number = signals[std::uniform_int_distribution<size_t>(0, signals.size() - 1)(random)];
    r.delay_ms = std::uniform_int_distribution<int>(0, max_delay_ms)(random);
    return r;
}

// A run the signal ended died by it and said so once (a signal that came
// before gev's handlers were in place ends it before it has said or changed
// anything); one it missed (it came after the end, or SIGPIPE, which is
// ignored) ended by itself. `said` is all gev wrote. Counts each.
struct Tally {
    const char* what;
    int ended = 0, early = 0, missed = 0;
    ~Tally() {
        std::printf(
            "%s: %d runs ended by the signal (%d of them before gev had said anything), "
            "%d ran on to their end\n",
            what, ended, early, missed);
    }
};

void expect_ended_by(Tally& tally, int signal_number, int code, int got_signal,
                     const std::string& said) {
    if (got_signal == 0) {
        tally.missed += 1;
        EXPECT_TRUE(code == 0 || signal_number == SIGPIPE) << "code " << code << "\n" << said;
        return;
    }
    tally.ended += 1;
    EXPECT_EQ(got_signal, signal_number) << said;
    if (said.empty()) {
        tally.early += 1;
        return;
    }
    EXPECT_NE(signal_number, SIGPIPE);
    const size_t line = said.find("gev: ended by SIG");
    EXPECT_NE(line, std::string::npos) << said;
    EXPECT_EQ(line, said.rfind("gev: ended by SIG")) << said;
}

// The virtual clock on a terminal (raw while gev runs): a whole download
// there takes about a third of a second of real time.
TEST(RandomSignal, VirtualDownloadsOnATerminal) {
    NoCores no_cores;
    const int runs = env_number("GEV_SIGNAL_RUNS", 8);
    const int seed = env_number("GEV_SIGNAL_SEED", 1);
    std::mt19937 random(static_cast<unsigned>(seed));
    Tally tally{"virtual"};
    for (int i = 0; i < runs; ++i) {
        const RandomRun run = draw(random, 25);
        SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(i) + ": signal " +
                     std::to_string(run.signal_number) + " after " + std::to_string(run.delay_ms) +
                     " ms");
        TempDir dir;
        const long long start = now_ms();
        bool sent = false;
        TerminalRun r =
            run_on_terminal({"/p", "/b=115200"},
                            {{"GEV_CLOCK", "virtual"},
                             {"GEV_COM2", "modem:erase=0.5"},
                             {"GEV_TRACE", dir.file("t")}},
                            dir.path, -1, kShortRunMs, [&](const std::string&, int, pid_t pid) {
                                if (!sent && now_ms() - start >= run.delay_ms) {
                                    sent = true;
                                    kill(pid, run.signal_number);
                                }
                            });
        EXPECT_FALSE(r.timed_out);
        expect_ended_by(tally, run.signal_number, r.code, r.signal, r.screen);
        expect_cooked(r.after);
    }
}

// The real clock over a pseudo-terminal to vmodem: the handshake, the erase
// and the start of the transfer.
TEST(RandomSignal, RealDownloadsOverAPty) {
    NoCores no_cores;
    const int runs = env_number("GEV_SIGNAL_RUNS", 3);
    const int seed = env_number("GEV_SIGNAL_SEED", 1);
    std::mt19937 random(static_cast<unsigned>(seed) + 1000);
    Tally tally{"real"};
    for (int i = 0; i < runs; ++i) {
        const RandomRun run = draw(random, runs > 3 ? 12'000 : 3'000);
        SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(i) + ": signal " +
                     std::to_string(run.signal_number) + " after " + std::to_string(run.delay_ms) +
                     " ms");
        TempDir dir;
        Vmodem v = start_vmodem({"--pty", "erase=0.5"});
        ASSERT_FALSE(v.slave.empty());
        HeldDevice device(v.slave);
        ASSERT_TRUE(device.ok());
        Process gev(kGev, {"/p", "/b=115200"}, real_wiring(v.slave), "", dir.path);
        // The delay, reading what gev says meanwhile (a text it never prints).
        gev.wait_for_output("\x01", run.delay_ms);
        gev.send_signal(run.signal_number);
        Outcome g = gev.finish(run.signal_number == SIGPIPE ? 240'000 : kExitMs);
        EXPECT_FALSE(g.timed_out);
        expect_ended_by(tally, run.signal_number, g.code, g.signal, g.out + g.err);
        device.expect_given_back();
        v.process->send_signal(SIGTERM);
        v.process->finish(kExitMs);
    }
}

}  // namespace
}  // namespace e2e_real
