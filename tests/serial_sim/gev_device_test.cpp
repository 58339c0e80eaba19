// gev and vmodem through the serial device model: a pseudo-terminal that
// looks like a USB adapter, so that they take their device path (TIOCSSERIAL
// low latency, TIOCOUTQ pacing); gev against vmodem on the master.
#include "e2e_real/real.h"
#include "serial_sim/sim_line.h"

namespace serial_sim {
namespace {

constexpr int kDownloadMs = 600'000;

// What the model guarantees of a run, from its log: every byte on the wire
// at least a frame after the one before, at the rate in force.
std::string wire_faster_than_rate(const std::string& log) {
    std::istringstream in(log);
    long long last = -1;
    double frame = 0;
    for (std::string l; std::getline(in, l);) {
        if (l.find(" rate ") != std::string::npos) {
            frame = 10e9 / static_cast<double>(word(l, 2));
            last = -1;  // the first byte at a new rate starts when it is written
        }
        if (l.find(" wire ") == std::string::npos) continue;
        long long at = word(l, 0);
        if (last >= 0 && at - last < frame - 2) return l;
        last = at;
    }
    return "";
}

TEST(GevThroughTheModel, TakesTheDevicePathAndDownloads) {
    TempDir dir;
    dir.write("vtl.cfg", "ATZ\nAT S0=1\n");
    const std::string link = dir.file("modem");
    const std::string log = dir.file("sim.log");
    e2e_real::Vmodem v = e2e_real::start_vmodem({"--pty", link, "erase=0.5"});
    ASSERT_FALSE(v.slave.empty()) << v.process->err();

    std::map<std::string, std::string> env = e2e_real::real_wiring(link);
    env["LD_PRELOAD"] = kLibrary;
    env["GEV_SIM_PATH"] = link;
    env["GEV_SIM_LOG"] = log;
    support::Process gev(e2e_real::kGev, {"/q", "/b=115200"}, env, "", dir.path);
    support::Outcome got = gev.finish(kDownloadMs);
    EXPECT_FALSE(got.timed_out) << "gev hung: " << got.out;
    EXPECT_EQ(got.code, 0) << got.err;
    support::Outcome m = v.process->finish(e2e_real::kExitMs);
    EXPECT_EQ(m.code, 0) << m.err;

    std::string events = dir.read("sim.log");
    EXPECT_EQ(bad_log_line(events), "");
    EXPECT_NE(events.find(" open " + link + " major=188 "), std::string::npos);
    // gev asked for low latency, as it does on a device only.
    EXPECT_NE(events.find(" serial flags=0x00002000 low_latency=1"), std::string::npos);
    EXPECT_NE(events.find(" rate 115200 when="), std::string::npos);
    size_t wire = 0;
    for (size_t at = events.find(" wire "); at != std::string::npos;
         at = events.find(" wire ", at + 1))
        wire = wire + 1;
    EXPECT_GT(wire, 100'000u);  // the code image went out through the model
    EXPECT_EQ(wire_faster_than_rate(events), "");
    EXPECT_NE(events.find(" close unsent=0\n"), std::string::npos);
    // Every byte written reached the far end: none dropped at a rate change
    // or at the end, where gev drains the line before it goes on.
    EXPECT_EQ(events.find(" flush out="), std::string::npos);
    EXPECT_EQ(static_cast<long long>(wire), calls(events, "written"));
    // gev writes what its machine sent by the time it waits for the host, a
    // lead (16 frames) ahead: a write and a wake-up per many bytes, not per
    // byte (at least 8 on average over the download).
    EXPECT_GT(calls(events, "write"), 0);
    EXPECT_LE(calls(events, "write") * 8, static_cast<long long>(wire));
    EXPECT_LE(calls(events, "poll") * 8, static_cast<long long>(wire));
}

// vmodem --device on the one host serial line module: the same device path.
TEST(VmodemThroughTheModel, TakesTheDevicePath) {
    TempDir dir;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const std::string log = dir.file("sim.log");
    support::Process vmodem(
        e2e_real::kVmodem, {"--device", slave, "--seconds", "0.5"},
        {{"LD_PRELOAD", kLibrary}, {"GEV_SIM_PATH", slave}, {"GEV_SIM_LOG", log}});
    support::Outcome o = vmodem.finish(e2e_real::kExitMs);
    ::close(master);
    EXPECT_EQ(o.code, 0) << o.err;
    std::string events = dir.read("sim.log");
    EXPECT_EQ(bad_log_line(events), "");
    EXPECT_NE(events.find(" open " + slave + " major=188 "), std::string::npos);
    EXPECT_NE(events.find(" serial flags=0x00002000 low_latency=1"), std::string::npos);
    EXPECT_NE(events.find(" rate 57600 when="), std::string::npos);  // its listening rate
    EXPECT_NE(events.find(" close unsent=0\n"), std::string::npos);
}

}  // namespace
}  // namespace serial_sim
