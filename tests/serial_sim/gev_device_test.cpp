// gev and vmodem through the serial device model: a pseudo-terminal that
// looks like a USB adapter, so that they take their device path (TIOCSSERIAL
// low latency, TIOCOUTQ pacing); gev against vmodem on the master.
#include "e2e_real/real.h"
#include "host/serial_device.h"
#include "platform/emu.h"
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
    // lead (20 frames) ahead: a write and a wake-up per many bytes, not per
    // byte (at least 8 on average over the download).
    EXPECT_GT(calls(events, "write"), 0);
    EXPECT_LE(calls(events, "write") * 8, static_cast<long long>(wire));
    EXPECT_LE(calls(events, "poll") * 8, static_cast<long long>(wire));
}

// The PC's side of the wire for gev's device end driven alone: no UART.
class NoUart : public emu::Port {
  public:
    void to_pc(uint8_t, uint32_t) override {}
    uint32_t pc_rate() const override { return 9600; }
    int number() const override { return 2; }
};

// In the child, preloaded with the model: 100 bytes at 9,600 bit/s (0.1 s
// of wire), the PC's rate changed as the last is handed over, 100 more at
// 115,200, and the end of the run.
void bytes_around_a_rate_change(const char* path) {
    emu::Machine machine;
    NoUart port;
    host::SerialDevice device;
    if (!device.open(path)) _exit(3);
    device.attach(port);
    for (int i = 0; i < 100; ++i) device.from_pc(pattern(i), 9600);
    device.rate_changed(115200);
    for (int i = 100; i < 200; ++i) device.from_pc(pattern(i), 115200);
    device.finish();
    _exit(0);
}

// gev's device end hands every byte over before a rate change and before it
// lets the device go, and waits (bounded) until the adapter has sent them:
// none is dropped, none goes at the other rate.
TEST(GevLineEndOnTheModel, BytesBeforeARateChangeAndAtTheEndAllGoOut) {
    if (const char* child = getenv("GEV_DEVICE_END_CHILD")) bytes_around_a_rate_change(child);
    TempDir dir;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    support::Process child(
        "/proc/self/exe",
        {"--gtest_filter=GevLineEndOnTheModel.BytesBeforeARateChangeAndAtTheEndAllGoOut"},
        {{"LD_PRELOAD", kLibrary},
         {"GEV_SIM_PATH", slave},
         {"GEV_SIM_LOG", dir.file("sim.log")},
         {"GEV_DEVICE_END_CHILD", slave}});
    std::string got;
    long long deadline = now_ms() + 10'000;
    while (got.size() < 200 && now_ms() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char b[256];
        ssize_t n = ::read(master, b, sizeof b);
        if (n > 0) got.append(b, static_cast<size_t>(n));
    }
    support::Outcome o = child.finish(e2e_real::kExitMs);
    ::close(master);
    EXPECT_EQ(o.code, 0) << o.err;
    ASSERT_EQ(got.size(), 200u);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(static_cast<uint8_t>(got[i]), pattern(i)) << i;
    std::string log = dir.read("sim.log");
    EXPECT_EQ(bad_log_line(log), "");
    EXPECT_EQ(log.find(" flush out="), std::string::npos) << "bytes dropped, not drained";
    EXPECT_EQ(calls(log, "written"), 200);
    EXPECT_NE(log.find(" close unsent=0\n"), std::string::npos);
    // The first 100 at 9,600: the rate changed after they had all gone.
    std::istringstream in(log);
    int wire = 0, at_change = -1;
    for (std::string l; std::getline(in, l);) {
        if (l.find(" wire ") != std::string::npos) wire = wire + 1;
        if (l.find(" rate 115200 when=") != std::string::npos && at_change < 0) at_change = wire;
    }
    EXPECT_EQ(at_change, 100);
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
