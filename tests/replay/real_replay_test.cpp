// A failure recorded on the real clock over a pseudo-terminal against vmodem
// reruns on the virtual clock from its trace: same exit code, same output,
// same bytes from gev, in the same order and at the same rates.
#include <cstdio>

#include "e2e_real/real.h"
#include "replay/replay.h"

namespace replay {
namespace {

struct Field {
    const char* name;
    std::string modem;  // vmodem's options
    std::string rate;
    int code;
};

void PrintTo(const Field& f, std::ostream* os) {
    *os << f.name;
}

// At 9,600 bit/s a frame is over a millisecond, far more than the host's
// usual lateness on the real clock.
const Field kFields[] = {
    {"bad_checksum", "erase=0.5:fault=bad-checksum@20", "9600", 24},
    {"garbage", "erase=0.5:fault=garbage@300", "9600", 32},
    {"xoff_held", "erase=0.5:fault=xoff-held@500", "9600", 13},
};

// The stamps of gev's last `count` bytes in a trace, and their rate.
std::vector<double> last_gev_stamps(const std::string& trace, size_t count, uint32_t& rate) {
    std::vector<double> stamps;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(" COM2 tx ");
        if (at == std::string::npos) continue;
        stamps.push_back(std::stod(line.substr(0, line.find(' '))));
        rate = static_cast<uint32_t>(std::stoul(line.substr(at + 12)));
    }
    if (stamps.size() > count) stamps.erase(stamps.begin(), stamps.end() - count);
    return stamps;
}

// Whether the host kept time while the recording's transfer ended: gev's
// bytes then go out back to back, each a frame after the one before. A host
// that ran late shows as bytes stamped closer or further apart, and what it
// ran late cannot be replayed (see host/replay.h); such a recording is made
// again.
bool kept_time(const std::string& trace, std::string& why) {
    uint32_t rate = 0;
    std::vector<double> stamps = last_gev_stamps(trace, 64, rate);
    if (stamps.size() < 2 || rate == 0) {
        why = "too few bytes";
        return false;
    }
    const double frame = 10.0 / rate;
    for (size_t i = 1; i < stamps.size(); ++i) {
        double gap = stamps[i] - stamps[i - 1];
        if (gap < 0.75 * frame || gap > 1.25 * frame) {
            why = "two bytes " + std::to_string(gap * 1e6) + " us apart at " +
                  std::to_string(stamps[i]) + " s";
            return false;
        }
    }
    return true;
}

constexpr int kRecordings = 5;

class RealRecording : public ::testing::TestWithParam<Field> {};

TEST_P(RealRecording, RerunsOnTheVirtualClock) {
    const Field& f = GetParam();
    TempDir dir;
    support::Outcome field;
    std::string trace, why;
    int attempt = 0;
    for (; attempt < kRecordings; ++attempt) {
        e2e_real::Vmodem v = e2e_real::start_vmodem({"--pty", f.modem});
        ASSERT_FALSE(v.slave.empty()) << v.process->err();
        std::map<std::string, std::string> env = e2e_real::real_wiring(v.slave);
        env["GEV_TRACE"] = dir.file("field.trace");
        // /p: the banner and the stage lines too; an erase of 0.5 s shows no
        // dot, so nothing on the screen hangs on how late the host ran.
        support::Process gev(kGev, {"/p", "/b=" + f.rate}, env);
        field = gev.finish(e2e_real::kShortRunMs);
        ASSERT_FALSE(field.timed_out);
        ASSERT_EQ(field.code, f.code) << field.err;
        EXPECT_EQ(v.process->finish(e2e_real::kExitMs).code, 0);
        trace = read_text(dir.file("field.trace"));
        if (kept_time(trace, why)) break;
        std::printf("recording %d: the host ran late (%s); recording again\n", attempt + 1,
                    why.c_str());
    }
    ASSERT_LT(attempt, kRecordings) << "the host ran late in every recording, last: " << why;

    support::Outcome desk = run_virtual({"/p", "/b=" + f.rate}, "replay:" + dir.file("field.trace"),
                                        dir.file("desk.trace"));
    EXPECT_EQ(desk.code, field.code) << desk.err;
    EXPECT_EQ(desk.out, field.out);
    EXPECT_EQ(desk.err, field.err);
    std::vector<std::string> recorded = gev_bytes(trace);
    std::vector<std::string> replayed = gev_bytes(read_text(dir.file("desk.trace")));
    EXPECT_GT(recorded.size(), 20u);
    EXPECT_TRUE(recorded == replayed)
        << recorded.size() << " bytes recorded, " << replayed.size() << " replayed";
}

INSTANTIATE_TEST_SUITE_P(Faults, RealRecording, ::testing::ValuesIn(kFields),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace replay
