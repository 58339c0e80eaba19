// One whole download on the real clock over a pseudo-terminal, with a stall
// at each end: what lands in the modem's flash, and what gev prints, must be
// what the same download in one process on the virtual clock gives.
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

// The most vmodem read beyond what the line rate allows since any earlier
// byte, from the read at `from` on to 100 ms after the next one:
// max over j of (j - t_j / frame) - min over i < j of (i - t_i / frame).
double excess_after(const std::vector<long long>& reads, size_t from) {
    const double frame = 1e10 / 115200;
    double lowest = 1e300, excess = 0;
    for (size_t j = from; j < reads.size() && reads[j] <= reads[from + 1] + 100'000'000; ++j) {
        double x = static_cast<double>(j) - static_cast<double>(reads[j]) / frame;
        lowest = std::min(lowest, x);
        excess = std::max(excess, x - lowest);
    }
    return excess;
}

// One whole download at 115,200 bit/s over a pseudo-terminal, each end of
// the line stopped for 200 ms on the way, as a loaded host does to it:
//  - vmodem in the loader's transfer: gev goes on writing, and on waking
//    vmodem reads more than the modem's whole buffer at once. Those bytes
//    came one after another while the modem's records were being programmed,
//    so the download still succeeds, exactly.
//  - gev in the modem code: what its machine catches up reaches the modem as
//    a burst no larger than the lag bound allows (10 ms of line time, 116
//    bytes).
// The stalls are seconds apart, and each is measured around its own time.
TEST(RealDownload, WithEachEndStalledOnceTheFlashMatchesTheVirtualRun) {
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

    Vmodem v = start_vmodem(
        {"--pty", "--log", dir.file("modem.log"), "erase=0.5:flash=" + dir.file("real.bin")});
    ASSERT_FALSE(v.slave.empty()) << v.process->err();
    const pid_t modem = v.process->pid();
    const long long started = bytes_read(modem);
    Process gev(kGev, args, real_wiring(v.slave), "", dir.path);

    // vmodem, well into the loader's transfer: its erase is over after some
    // 100 bytes. 0.2 s is some 2,300 bytes at 115,200 bit/s.
    const long long deadline = now_ms() + kDownloadMs;
    while (bytes_read(modem) < started + 20'000) {
        ASSERT_LT(now_ms(), deadline) << "vmodem never got into the transfer";
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    ASSERT_EQ(kill(modem, SIGSTOP), 0);
    timespec stall{0, 200'000'000};
    nanosleep(&stall, nullptr);
    ASSERT_EQ(kill(modem, SIGCONT), 0);

    // gev, into the modem code: the second handshake, its erase, and well on,
    // to some 16 s of its 28: the suite starts its long real-time tests first,
    // and by then the quick tests beside them, which would make vmodem late,
    // are done.
    ASSERT_TRUE(gev.wait_for_output("reset...\n  Looking for modem...\n", kShortRunMs))
        << gev.out();
    EXPECT_FALSE(gev.wait_for_output("the modem code takes about 28 s", 16000));
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);  // vmodem's log has CLOCK_MONOTONIC times
    const long long stopped = static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    ASSERT_EQ(kill(gev.pid(), SIGSTOP), 0);
    nanosleep(&stall, nullptr);
    ASSERT_EQ(kill(gev.pid(), SIGCONT), 0);

    Outcome got = gev.finish(kDownloadMs);
    EXPECT_FALSE(got.timed_out) << "gev hung: " << got.out;
    EXPECT_EQ(got.code, 0) << got.out << got.err;
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.err, "");
    Outcome m = v.process->finish(kExitMs);
    EXPECT_FALSE(m.timed_out) << "vmodem did not end after gev";
    EXPECT_EQ(m.code, 0) << m.err;
    expect_same_flash(dir);

    std::vector<long long> reads;
    for (const LogLine& l : read_log(dir.file("modem.log"))) {
        if (!l.tx) reads.push_back(l.ns);
    }
    // vmodem's stall did what it is for: more than the modem's buffer came in
    // within 5 ms, where the line carries some 58 bytes.
    size_t burst = 0;
    for (size_t first = 0, last = 0; last < reads.size(); ++last) {
        while (reads[last] - reads[first] >= 5'000'000) ++first;
        burst = std::max(burst, last - first + 1);
    }
    EXPECT_GT(burst, 1024u) << "gev's bytes did not wait for vmodem";

    // gev's stall: the gap between reads across its middle (what gev wrote
    // before it was stopped still comes in first, and a vmodem kept off a
    // core may have read it all at once just before), and the excess from
    // there on. Only there: vmodem read late now and then elsewhere in a
    // 28 s run on a busy host is the rig's, not the catch-up's.
    const long long middle = stopped + 100'000'000;
    size_t before = 0;
    while (before + 1 < reads.size() && reads[before + 1] <= middle) ++before;
    ASSERT_LT(before + 1, reads.size()) << "nothing came after gev's stall";
    EXPECT_GE(reads[before + 1] - reads[before], 150'000'000) << "gev's stall shows on the line";
    // vmodem's own lateness in reading shows here too (a busy CI host wakes it
    // a few ms late now and then): 5 ms of it is allowed on top. Without the
    // bound a 200 ms stall comes out as some 2,300 bytes at once.
    EXPECT_LE(excess_after(reads, before), 116 + 58) << "a burst larger than the lag bound";
}

}  // namespace
}  // namespace e2e_real
