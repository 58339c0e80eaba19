// gev run as a user runs it: a pseudo-terminal as its controlling terminal,
// the real clock, whole downloads; and a host that stalls in the middle.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>

#include "e2e_real/real.h"

namespace e2e_real {
namespace {

constexpr int kDownloadMs = 240'000;
const char kSuccess[] = "Modem reports successful download!";

struct TerminalRun {
    int code = -1;
    std::string screen;  // what the terminal showed
    bool timed_out = false;
};

// How one gev is started on a new pseudo-terminal that is its controlling
// terminal and its standard output and error; standard input is the terminal
// too, or the read end of a pipe the caller keeps (`input` >= 0).
// `on_screen` is called with what has been shown so far and may type at the
// terminal (`master`).
struct TerminalStart {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string cwd;
    int input = -1;
    std::function<void(const std::string&, int master)> on_screen;
};

// Every gev of `starts` at once, each on its own terminal, each killed if it
// has not ended within `ms`.
std::vector<TerminalRun> run_on_terminals(const std::vector<TerminalStart>& starts, int ms) {
    struct Running {
        pid_t pid = -1;
        int master = -1;
        bool ended = false;
    };
    std::vector<TerminalRun> runs(starts.size());
    std::vector<Running> running(starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        const TerminalStart& start = starts[i];
        winsize size{25, 80, 0, 0};
        pid_t pid = forkpty(&running[i].master, nullptr, nullptr, &size);
        if (pid == 0) {
            if (start.input >= 0) dup2(start.input, 0);
            if (chdir(start.cwd.c_str()) != 0) _exit(126);
            std::vector<std::string> e = {"PATH=/usr/bin:/bin", "TERM=xterm"};
            for (auto& [k, v] : start.env) e.push_back(k + "=" + v);
            std::vector<char*> envp, argv;
            for (auto& s : e) envp.push_back(s.data());
            envp.push_back(nullptr);
            std::string b = kGev;
            argv.push_back(b.data());
            std::vector<std::string> a = start.args;
            for (auto& s : a) argv.push_back(s.data());
            argv.push_back(nullptr);
            execve(kGev.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        running[i].pid = pid;
    }
    auto end = [&](size_t i, int status) {
        TerminalRun& r = runs[i];
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        close(running[i].master);
        running[i].ended = true;
    };
    long long deadline = now_ms() + ms;
    for (;;) {
        std::vector<pollfd> polled;
        std::vector<size_t> which;
        for (size_t i = 0; i < running.size(); ++i) {
            if (running[i].ended) continue;
            polled.push_back({running[i].master, POLLIN, 0});
            which.push_back(i);
        }
        if (polled.empty()) break;
        poll(polled.data(), polled.size(), 50);
        for (size_t k = 0; k < polled.size(); ++k) {
            const size_t i = which[k];
            TerminalRun& r = runs[i];
            Running& g = running[i];
            int status = 0;
            if (polled[k].revents != 0) {
                char buffer[4096];
                ssize_t n = read(g.master, buffer, sizeof buffer);
                if (n > 0) {
                    r.screen.append(buffer, static_cast<size_t>(n));
                    if (starts[i].on_screen) starts[i].on_screen(r.screen, g.master);
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // EIO: the program is gone and the terminal closed.
                    waitpid(g.pid, &status, 0);
                    end(i, status);
                    continue;
                }
            }
            if (waitpid(g.pid, &status, WNOHANG) == g.pid) {
                // What is still buffered on the terminal.
                char buffer[4096];
                ssize_t n;
                pollfd p{g.master, POLLIN, 0};
                while (poll(&p, 1, 0) > 0 && (n = read(g.master, buffer, sizeof buffer)) > 0)
                    r.screen.append(buffer, static_cast<size_t>(n));
                end(i, status);
                continue;
            }
            if (now_ms() > deadline) {
                r.timed_out = true;
                kill(g.pid, SIGKILL);
                waitpid(g.pid, &status, 0);
                end(i, status);
            }
        }
    }
    return runs;
}

TerminalRun run_on_terminal(TerminalStart start, int ms) {
    return run_on_terminals({std::move(start)}, ms)[0];
}

// The README's quick start: the built-in modem, the real clock, a terminal;
// three runs, each on a terminal and in a directory of its own. They share
// nothing, so they run at once: the suite waits one download, not three.
TEST(QuickStart, SucceedsThreeTimesOnTerminalsSideBySide) {
    constexpr int kRuns = 3;
    std::vector<TempDir> dirs(kRuns);
    std::vector<TerminalStart> starts;
    for (const TempDir& dir : dirs)
        starts.push_back({{"/b=115200", "/p"}, {{"GEV_COM2", "modem"}}, dir.path, -1, nullptr});
    std::vector<TerminalRun> runs = run_on_terminals(starts, kDownloadMs);
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const TerminalRun& r = runs[run];
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.code, 0) << r.screen.substr(r.screen.size() > 600 ? r.screen.size() - 600 : 0);
        EXPECT_NE(r.screen.find(kSuccess), std::string::npos);
    }
}

// Ctrl-C typed at the controlling terminal while standard input is a pipe
// reaches gev as a signal; it is the emulated keyboard's Ctrl-C, which never
// ends a download half-way.
TEST(CtrlC, AtTheTerminalDoesNotEndTheDownloadWhenInputIsAPipe) {
    TempDir dir;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    bool typed = false;
    TerminalRun r =
        run_on_terminal({{"/b=115200", "/p"},
                         {{"GEV_COM2", "modem:erase=1.5:fault=erase-error"}},
                         dir.path,
                         pipe_fds[0],
                         [&](const std::string& screen, int master) {
                             if (!typed && screen.find("Erasing") != std::string::npos) {
                                 typed = true;
                                 ASSERT_EQ(write(master, "\x03", 1), 1);
                             }
                         }},
                        kShortRunMs);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_TRUE(typed);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 27) << "the download ran on to the modem's erase error\n" << r.screen;
}

// gev stopped for 200 ms in the middle of the modem code: the download still
// succeeds, and what the machine catches up reaches the modem as a burst no
// larger than the lag bound allows (10 ms of line time, 116 bytes).
TEST(Stall, AStoppedHostCatchesUpWithinTheLagBound) {
    TempDir dir;
    Vmodem v = start_vmodem({"--pty", "--log", dir.file("log"), "erase=0.5"});
    ASSERT_FALSE(v.slave.empty());
    Process gev(kGev, {"/q", "/b=115200"}, real_wiring(v.slave), "", dir.path);
    // Into the modem code: the second handshake, its erase, and well on, to
    // some 16 s of its 28: the suite starts its long real-time tests first, and
    // by then the quick tests beside them, which would make vmodem late, are done.
    ASSERT_TRUE(gev.wait_for_output("reset...\n  Looking for modem...\n", kShortRunMs))
        << gev.out();
    EXPECT_FALSE(gev.wait_for_output("the modem code takes about 28 s", 16000));
    kill(gev.pid(), SIGSTOP);
    timespec stall{0, 200'000'000};
    nanosleep(&stall, nullptr);
    kill(gev.pid(), SIGCONT);
    Outcome g = gev.finish(kDownloadMs);
    EXPECT_EQ(g.code, 0) << g.out << g.err;
    EXPECT_EQ(v.process->finish(kExitMs).code, 0);

    // Bytes vmodem read beyond what the line rate allows since any earlier
    // byte: max over j of (j - t_j / frame) - min over i < j of (i - t_i / frame).
    const double frame = 1e10 / 115200;
    std::ifstream in(dir.file("log"));
    long long ns;
    std::string way, byte;
    long n = 0;
    double lowest = 1e300, excess = 0;
    long long previous = 0, longest_gap = 0;
    while (in >> ns >> way >> byte) {
        if (way != "rx") continue;
        double x = static_cast<double>(n) - static_cast<double>(ns) / frame;
        lowest = std::min(lowest, x);
        excess = std::max(excess, x - lowest);
        if (n > 0) longest_gap = std::max(longest_gap, ns - previous);
        previous = ns;
        n = n + 1;
    }
    EXPECT_GE(longest_gap, 150'000'000) << "the stall shows on the line";
    // vmodem's own lateness in reading shows here too (a busy CI host wakes it
    // a few ms late now and then): 5 ms of it is allowed on top. Without the
    // bound a 200 ms stall comes out as some 2,300 bytes at once.
    EXPECT_LE(excess, 116 + 58) << "a burst larger than the lag bound";
}

}  // namespace
}  // namespace e2e_real
