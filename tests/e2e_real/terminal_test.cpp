// gev run as a user runs it: a pseudo-terminal as its controlling terminal,
// the real clock, whole downloads; and a host that stalls in the middle.
#include <signal.h>
#include <time.h>

#include <thread>

#include "e2e_real/on_terminal.h"

namespace e2e_real {
namespace {

constexpr int kDownloadMs = 240'000;
const char kSuccess[] = "Modem reports successful download!";

// The README's quick start: the built-in modem, the real clock, a terminal;
// three runs, each on a terminal and in a directory of its own. They share
// nothing, so they run at once: the suite waits one download, not three.
TEST(QuickStart, SucceedsThreeTimesOnTerminalsSideBySide) {
    constexpr int kRuns = 3;
    std::vector<TempDir> dirs(kRuns);
    std::vector<TerminalRun> runs(kRuns);
    std::vector<std::thread> threads;
    for (int run = 0; run < kRuns; ++run)
        threads.emplace_back([&, run] {
            runs[run] = run_on_terminal({"/b=115200", "/p"}, {{"GEV_COM2", "modem"}},
                                        dirs[run].path, -1, kDownloadMs, nullptr);
        });
    for (std::thread& t : threads) t.join();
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
    TerminalRun r = run_on_terminal(
        {"/b=115200", "/p"}, {{"GEV_COM2", "modem:erase=1.5:fault=erase-error"}}, dir.path,
        pipe_fds[0], kShortRunMs, [&](const std::string& screen, int master, pid_t) {
            if (!typed && screen.find("Erasing") != std::string::npos) {
                typed = true;
                ASSERT_EQ(write(master, "\x03", 1), 1);
            }
        });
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
    // vmodem's log has CLOCK_MONOTONIC times.
    auto monotonic = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    long long stopped = monotonic();
    kill(gev.pid(), SIGSTOP);
    timespec stall{0, 200'000'000};
    nanosleep(&stall, nullptr);
    kill(gev.pid(), SIGCONT);
    Outcome g = gev.finish(kDownloadMs);
    EXPECT_EQ(g.code, 0) << g.out << g.err;
    EXPECT_EQ(v.process->finish(kExitMs).code, 0);

    // Bytes vmodem read beyond what the line rate allows since any earlier
    // byte, from the stall to 100 ms after it:
    // max over j of (j - t_j / frame) - min over i < j of (i - t_i / frame).
    // Only there: vmodem read late now and then elsewhere in a 28 s run on a
    // busy host is the rig's, not the catch-up's.
    const double frame = 1e10 / 115200;
    std::ifstream in(dir.file("log"));
    long long ns;
    std::string way, byte;
    std::vector<long long> reads;
    while (in >> ns >> way >> byte) {
        if (way == "rx") reads.push_back(ns);
    }
    // The stall: the longest gap between reads that starts while gev is
    // stopped (what it wrote before still comes in first).
    size_t before = 0;
    long long stall_gap = 0;
    for (size_t i = 0; i + 1 < reads.size(); ++i) {
        if (reads[i] < stopped || reads[i] > stopped + 200'000'000) continue;
        if (reads[i + 1] - reads[i] > stall_gap) {
            stall_gap = reads[i + 1] - reads[i];
            before = i;
        }
    }
    EXPECT_GE(stall_gap, 150'000'000) << "the stall shows on the line";
    double lowest = 1e300, excess = 0;
    for (size_t j = before; j < reads.size() && reads[j] <= reads[before + 1] + 100'000'000; ++j) {
        double x = static_cast<double>(j) - static_cast<double>(reads[j]) / frame;
        lowest = std::min(lowest, x);
        excess = std::max(excess, x - lowest);
    }
    // vmodem's own lateness in reading shows here too (a busy CI host wakes it
    // a few ms late now and then): 5 ms of it is allowed on top. Without the
    // bound a 200 ms stall comes out as some 2,300 bytes at once.
    EXPECT_LE(excess, 116 + 58) << "a burst larger than the lag bound";
}

}  // namespace
}  // namespace e2e_real
