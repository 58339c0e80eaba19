// gev on the real clock against vmodem over a pseudo-terminal: every rate
// change of the handshake goes through the slave's settings, and a missed
// one would garble the bytes as on a wire.
#include "e2e_real/real.h"

namespace e2e_real {
namespace {

const std::string kLooking = "  Looking for modem...\n";

struct ShortRun {
    const char* name;
    std::string rate;   // gev's /b
    std::string modem;  // vmodem's modem options
    int code;
    std::string last;  // the final report
};

void PrintTo(const ShortRun& r, std::ostream* os) {
    *os << r.name;
}

class GevOverAPty : public ::testing::TestWithParam<ShortRun> {};

TEST_P(GevOverAPty, EndsWithTheModemsAnswer) {
    const ShortRun& run = GetParam();
    Vmodem v = start_vmodem({"--pty", run.modem});
    ASSERT_FALSE(v.slave.empty()) << v.process->err();
    Process gev(kGev, {"/q", "/b=" + run.rate}, real_wiring(v.slave));
    Outcome g = gev.finish(kShortRunMs);
    EXPECT_FALSE(g.timed_out) << "gev hung";
    EXPECT_EQ(g.code, run.code) << g.err;
    EXPECT_EQ(g.out, kLooking + run.last);
    EXPECT_EQ(g.err, "");
    // gev closed the slave: vmodem has nothing more to do.
    Outcome m = v.process->finish(kExitMs);
    EXPECT_FALSE(m.timed_out) << "vmodem did not end after gev";
    EXPECT_EQ(m.code, 0) << m.err;
    EXPECT_EQ(m.err, "");
}

const ShortRun kShortRuns[] = {
    {"erase_error_9600", "9600", "erase=0.5:fault=erase-error", 27,
     error_message(27, "Modem reports block erase error")},
    {"erase_error_38400", "38400", "erase=0.5:fault=erase-error", 27,
     error_message(27, "Modem reports block erase error")},
    {"erase_error_115200", "115200", "erase=0.5:fault=erase-error", 27,
     error_message(27, "Modem reports block erase error")},
    {"platform_refused", "57600", "platform=12", 16,
     error_message(16, "Modem platform not compatible with GEV")},
    {"country_refused", "19200", "country=3", 18,
     error_message(18, "Modem target country not compatible with GEV")},
};

INSTANTIATE_TEST_SUITE_P(Handshake, GevOverAPty, ::testing::ValuesIn(kShortRuns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GevOverAPtyBusy, ASecondGevCannotOpenTheSlaveWhileTheFirstRuns) {
    Vmodem v = start_vmodem({"--pty", "erase=3:fault=erase-error"});
    ASSERT_FALSE(v.slave.empty());
    Process first(kGev, {"/q", "/b=115200"}, real_wiring(v.slave));
    // The first one has the slave from its start; this line comes after.
    ASSERT_TRUE(first.wait_for_output(kLooking, kStartMs)) << first.err();
    Process second(kGev, {"/q", "/b=115200"}, real_wiring(v.slave));
    Outcome s = second.finish(kShortRunMs);
    EXPECT_EQ(s.code, 2);
    EXPECT_EQ(s.out, "") << "a host problem prints nothing of the program's own";
    EXPECT_EQ(s.err.rfind("gev: cannot open " + v.slave + ": ", 0), 0u) << s.err;
    // The first one carries on undisturbed.
    Outcome f = first.finish(kShortRunMs);
    EXPECT_EQ(f.code, 27) << f.err;
    EXPECT_EQ(f.out, kLooking + error_message(27, "Modem reports block erase error"));
    EXPECT_EQ(v.process->finish(kExitMs).code, 0);
}

}  // namespace
}  // namespace e2e_real
