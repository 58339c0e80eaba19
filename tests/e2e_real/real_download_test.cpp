// One whole download on the real clock over a pseudo-terminal: what lands in
// the modem's flash, and what gev prints, must be what the same download in
// one process on the virtual clock gives.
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

}  // namespace
}  // namespace e2e_real
