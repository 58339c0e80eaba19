// gev run as a user runs it: a pseudo-terminal as its controlling terminal,
// the real clock, whole downloads.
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

}  // namespace
}  // namespace e2e_real
