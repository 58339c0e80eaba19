// One whole download on the real clock over a pseudo-terminal: what lands in
// the modem's flash, and what gev prints, must be what the same download in
// one process on the virtual clock gives.
#include <signal.h>
#include <time.h>

#include <algorithm>

#include "e2e_real/real.h"

namespace e2e_real {
namespace {

// About 40 s of real time is normal; a host short of CPU (fifteen busy loops
// on two cores, the rest of the tests beside) makes it several minutes.
constexpr int kDownloadMs = 600'000;

const std::string kQuietDownload =
    "  Looking for modem...\n  Waiting for modem to reset...\n  Looking for modem...\n"
    "\nWAITING FOR MODEM TO RESET...\nNow running configuration file...\n\n"
    "\r\nOK\r\n\r\nOK\r\n  Modem reports successful download!\n";

// What the real run left in the modem's flash against the virtual run's.
void expect_same_flash(const TempDir& dir) {
    std::string want = dir.read("virtual.bin");
    std::string have = dir.read("real.bin");
    ASSERT_EQ(want.size(), 1u << 20);
    ASSERT_EQ(have.size(), want.size());
    size_t mismatches = 0;
    size_t first = want.size();
    for (size_t a = 0; a < want.size(); ++a) {
        if (want[a] == have[a]) continue;
        mismatches = mismatches + 1;
        if (first == want.size()) first = a;
    }
    EXPECT_EQ(mismatches, 0u) << "first at 0x" << std::hex << first;
}

TEST(RealDownload, At115200TheFlashMatchesTheVirtualRun) {
    TempDir dir;
    dir.write("vtl.cfg", "ATZ\nAT S0=1\n");
    const std::vector<std::string> args = {"/q", "/b=115200"};

    Process in_process(kGev, args,
                       {{"GEV_CLOCK", "virtual"},
                        {"GEV_COM2", "modem:erase=0.5:flash=" + dir.file("virtual.bin")}},
                       "", dir.path);
    Outcome expected = in_process.finish(kShortRunMs);
    ASSERT_EQ(expected.code, 0) << expected.out << expected.err;
    ASSERT_EQ(expected.out, kQuietDownload);

    Vmodem v = start_vmodem({"--pty", "erase=0.5:flash=" + dir.file("real.bin")});
    ASSERT_FALSE(v.slave.empty()) << v.process->err();
    Process gev(kGev, args, real_wiring(v.slave), "", dir.path);
    Outcome got = gev.finish(kDownloadMs);
    EXPECT_FALSE(got.timed_out) << "gev hung: " << got.out;
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.err, "");
    Outcome m = v.process->finish(kExitMs);
    EXPECT_FALSE(m.timed_out) << "vmodem did not end after gev";
    EXPECT_EQ(m.code, 0) << m.err;

    expect_same_flash(dir);
}

// vmodem stopped for a while in the middle of the transfer (as a loaded
// host does to it): gev goes on writing, and on waking vmodem reads more
// than the modem's whole buffer at once. Those bytes came one after another
// while the modem's records were being programmed, so the download still
// succeeds, exactly.
TEST(RealDownload, AModemWokenLateTakesWhatWaitedAtTheTimesItCame) {
    TempDir dir;
    const std::vector<std::string> args = {"/q", "/b=115200"};
    Process in_process(kGev, args,
                       {{"GEV_CLOCK", "virtual"},
                        {"GEV_COM2", "modem:erase=0.5:flash=" + dir.file("virtual.bin")}},
                       "", dir.path);
    ASSERT_EQ(in_process.finish(kShortRunMs).code, 0);

    Vmodem v = start_vmodem(
        {"--pty", "--log", dir.file("modem.log"), "erase=0.5:flash=" + dir.file("real.bin")});
    ASSERT_FALSE(v.slave.empty()) << v.process->err();
    const pid_t modem = v.process->pid();
    const long long started = bytes_read(modem);
    Process gev(kGev, args, real_wiring(v.slave), "", dir.path);
    // Well into the first transfer: its erase is over after some 100 bytes.
    const long long deadline = now_ms() + kDownloadMs;
    while (bytes_read(modem) < started + 20'000) {
        ASSERT_LT(now_ms(), deadline) << "vmodem never got into the transfer";
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    // The stall itself: 0.2 s is some 2,300 bytes at 115,200 bit/s.
    ASSERT_EQ(kill(modem, SIGSTOP), 0);
    timespec stall{0, 200'000'000};
    nanosleep(&stall, nullptr);
    ASSERT_EQ(kill(modem, SIGCONT), 0);

    Outcome got = gev.finish(kDownloadMs);
    EXPECT_FALSE(got.timed_out) << "gev hung: " << got.out;
    EXPECT_EQ(got.code, 0) << got.out << got.err;
    Outcome m = v.process->finish(kExitMs);
    EXPECT_EQ(m.code, 0) << m.err;

    // The stall did what it is for: more than the modem's buffer came in
    // within 5 ms, where the line carries some 58 bytes.
    std::vector<LogLine> rx = read_log(dir.file("modem.log"));
    rx.erase(std::remove_if(rx.begin(), rx.end(), [](const LogLine& l) { return l.tx; }), rx.end());
    size_t burst = 0;
    for (size_t first = 0, last = 0; last < rx.size(); ++last) {
        while (rx[last].ns - rx[first].ns >= 5'000'000) ++first;
        burst = std::max(burst, last - first + 1);
    }
    EXPECT_GT(burst, 1024u) << "gev's bytes did not wait for vmodem";
    expect_same_flash(dir);
}

}  // namespace
}  // namespace e2e_real
