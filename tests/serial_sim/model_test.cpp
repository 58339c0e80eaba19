// The serial device model on a real pseudo-terminal: what the program on the
// slave sees (fstat, TIOCOUTQ, serial ioctls, modem lines, poll, EIO after an
// unplug, blocking drains) and what the far end receives, and when.
#include <algorithm>

#include "serial_sim/sim_line.h"

namespace serial_sim {
namespace {

template <typename T>
std::string case_name(const testing::TestParamInfo<T>& info) {
    return info.param.name;
}

// fstat answers a serial driver's device, for the modelled descriptor only.
struct DeviceCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;
};
class DeviceNumber : public testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceNumber, IsASerialDriversAndOnlyForTheDevice) {
    SimLine line(Env(GetParam().env));
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(line.open());
    EXPECT_EQ(line.ask("stat"), GetParam().expected);
    // Another pseudo-terminal slave keeps its own major (136 to 143).
    int other = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(grantpt(other), 0);
    ASSERT_EQ(unlockpt(other), 0);
    long long major = word(line.ask(std::string("statother ") + ptsname(other)), 0);
    EXPECT_GE(major, 136);
    EXPECT_LE(major, 143);
    EXPECT_EQ(word(line.ask("close"), 0), 0);
    ::close(other);
}

INSTANTIATE_TEST_SUITE_P(Majors, DeviceNumber,
                         testing::ValuesIn(std::vector<DeviceCase>{
                             {"UsbAdapterByDefault", {}, "188 0"},
                             {"Uart16550", {{"GEV_SIM_MAJOR", "4"}}, "4 65"},
                         }),
                         case_name<DeviceCase>);

// TIOCOUTQ counts the driver's buffer, not the chip's FIFO; with no FIFO the
// byte shifting out still counts.
struct FifoCase {
    const char* name;
    int fifo;
};
class OutputQueue : public testing::TestWithParam<FifoCase> {};

TEST_P(OutputQueue, CountsWhatTheDriverHoldsNotTheFifo) {
    const int fifo = GetParam().fifo;
    SimLine line(Env{{"GEV_SIM_FIFO", std::to_string(fifo)}});
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(line.open());
    ASSERT_EQ(word(line.ask("rate 110 now"), 0), 0);  // 91 ms a byte: room to look
    ASSERT_EQ(line.ask("write 300"), "300");
    EXPECT_EQ(word(line.ask("outq"), 0), 300 - fifo);
    std::vector<Arrival> first = line.receive(1, 2'000);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].byte, pattern(0));
    EXPECT_EQ(word(line.ask("outq"), 0), 299 - fifo);
    EXPECT_EQ(line.ask("poll out 0").substr(0, 6), "1 out ");
    EXPECT_EQ(line.ask("flush"), "0");
    EXPECT_EQ(line.ask("outq"), "0");
    EXPECT_EQ(word(line.ask("close"), 0), 0);
    EXPECT_NE(line.log().find(" fifo=" + std::to_string(fifo) + "\n"), std::string::npos);
    EXPECT_NE(line.log().find(" flush out=299 in=0\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fifos, OutputQueue,
                         testing::ValuesIn(std::vector<FifoCase>{
                             {"None", 0}, {"TwoBytes", 2}, {"Uart16550", 16}, {"UsbChip", 256}}),
                         case_name<FifoCase>);

// The wire runs at the rate set, stretched by the rate error, measured at
// the far end over a second's worth of bytes.
struct RateCase {
    const char* name;
    const char* error;
    double bytes_per_second;
};
class WireRate : public testing::TestWithParam<RateCase> {};

// Bytes per second from arrival times, robust to late wake-ups (ours or the
// model's): each byte arrives at its wire time or later, so the earliest
// arrival relative to the expected pace in the first and in the last tenth
// lie on the wire's own line.
double measured_rate(const std::vector<Arrival>& got, double expected) {
    const double frame = 1e9 / expected;
    const size_t tenth = got.size() / 10;
    struct Point {
        double lead;  // arrival minus the expected pace
        size_t index;
    };
    auto earliest = [&](size_t from) {
        Point least{1e300, from};
        for (size_t i = from; i < from + tenth; ++i) {
            double lead = got[i].ns - got[0].ns - i * frame;
            if (lead < least.lead) least = {lead, i};
        }
        return least;
    };
    Point first = earliest(0), last = earliest(got.size() - tenth);
    return 1e9 / (frame + (last.lead - first.lead) / static_cast<double>(last.index - first.index));
}

TEST_P(WireRate, IsTheLineRateAtTheFarEnd) {
    constexpr int kBytes = 11'520;
    SimLine line(Env{{"GEV_SIM_RATE_ERROR", GetParam().error}});
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(line.open());
    line.post("send " + std::to_string(kBytes));
    std::vector<Arrival> got = line.receive(kBytes, 10'000);
    ASSERT_EQ(got.size(), static_cast<size_t>(kBytes));
    EXPECT_EQ(line.answer(), std::to_string(kBytes));
    size_t wrong = 0;
    for (size_t i = 0; i < got.size(); ++i) wrong += got[i].byte != pattern(i) ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
    const double expected = GetParam().bytes_per_second;
    EXPECT_NEAR(measured_rate(got, expected), expected, expected * 0.01);
    // Nothing came faster than the line allows, however late the start.
    double span = (got.back().ns - got.front().ns) / 1e9;
    EXPECT_LE((kBytes - 1) / span, expected * 1.01);
    EXPECT_EQ(word(line.ask("close"), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Errors, WireRate,
                         testing::ValuesIn(std::vector<RateCase>{
                             {"Nominal", "0", 11'520.0},
                             {"TwoPercentSlow", "2", 11'520.0 / 1.02},
                             {"TwoPercentFast", "-2", 11'520.0 / 0.98},
                         }),
                         case_name<RateCase>);

// A USB chip holds what it received until its latency timer runs out since
// the first byte held, or a packet's worth (62 bytes) is there.
struct LatencyCase {
    const char* name;
    const char* latency_ms;
    bool low_latency;
    size_t bytes;
    double min_ms, max_ms;  // from the far end's write to the program's poll
};
class ReadLatency : public testing::TestWithParam<LatencyCase> {};

TEST_P(ReadLatency, IsTheChipsTimer) {
    const LatencyCase& c = GetParam();
    SimLine line(Env{{"GEV_SIM_LATENCY_MS", c.latency_ms}});
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(line.open());
    if (c.low_latency) {
        ASSERT_EQ(line.ask("lowlat"), "0");
    }
    // Lateness (the probe's or the model's) only adds: the fastest of a few
    // tries is the chip's own time, and none is faster than it.
    double fastest = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Held bytes go up at the chip's time whenever the probe gets to its
        // poll; the poll returns at that time or, if later, at once.
        line.post("recv 5000");
        std::vector<uint8_t> bytes(c.bytes, 0x5a);
        long long sent = now_ns();
        ASSERT_TRUE(line.send(bytes));
        std::string got = line.answer();
        EXPECT_EQ(word(got, 0), static_cast<long long>(c.bytes)) << got;
        double ms = (word(got, 1) - sent) / 1e6;
        EXPECT_GE(ms, c.min_ms);
        fastest = std::min(fastest, ms);
    }
    EXPECT_LE(fastest, c.max_ms);
    EXPECT_EQ(word(line.ask("close"), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Timers, ReadLatency,
                         testing::ValuesIn(std::vector<LatencyCase>{
                             {"NoTimer", "0", false, 1, 0, 10},
                             {"Ftdi16ms", "16", false, 1, 16, 40},
                             {"LowLatencyIs1ms", "16", true, 1, 1, 10},
                             {"FullPacketGoesAtOnce", "16", false, 62, 0, 10},
                         }),
                         case_name<LatencyCase>);

// TIOCSSERIAL taken, refused as many USB drivers do, or no serial ioctls.
struct SerialCase {
    const char* name;
    const char* setting;
    bool get_works;
    std::string set;
};
class SerialIoctls : public testing::TestWithParam<SerialCase> {};

TEST_P(SerialIoctls, AnswerAsTheDriverWould) {
    const SerialCase& c = GetParam();
    SimLine line(Env{{"GEV_SIM_SERIAL", c.setting}});
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(line.open());
    std::string before = line.ask("getserial");
    EXPECT_EQ(before.rfind("type=", 0) == 0, c.get_works) << before;
    EXPECT_EQ(line.ask("lowlat"), c.set);
    bool taken = c.set == "0";
    EXPECT_EQ(line.ask("getserial").find("flags=8192 ") != std::string::npos, taken);
    EXPECT_EQ(word(line.ask("close"), 0), 0);
    EXPECT_EQ(line.log().find(" serial flags=0x00002000 low_latency=1") != std::string::npos,
              taken);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SerialIoctls,
                         testing::ValuesIn(std::vector<SerialCase>{
                             {"Taken", "take", true, "0"},
                             {"Refused", "refuse", true, "-1 ENOTTY"},
                             {"Absent", "absent", false, "-1 ENOTTY"},
                         }),
                         case_name<SerialCase>);

TEST(ModemLines, StartAsSetAndFollowTheProgram) {
    SimLine line(Env{{"GEV_SIM_LINES", "dtr=0,rts=1"}});
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(line.open());
    EXPECT_EQ(line.ask("mget"), "dtr=0 rts=1 cts=1 dsr=1 cd=1");
    EXPECT_EQ(line.ask("mbis dtr"), "dtr=1 rts=1 cts=1 dsr=1 cd=1");
    EXPECT_EQ(line.ask("mbic rts"), "dtr=1 rts=0 cts=1 dsr=1 cd=1");
    EXPECT_EQ(word(line.ask("close"), 0), 0);
    std::string log = line.log();
    size_t raised = log.find(" lines dtr=1 rts=1\n");
    EXPECT_NE(raised, std::string::npos);
    EXPECT_NE(log.find(" lines dtr=1 rts=0\n", raised), std::string::npos);
}

// TCSADRAIN: the new rate applies once the bytes before it are on the wire,
// each at the old rate, one frame apart on the model's clock.
TEST(RateChange, WaitsForTheWireAndKeepsEachBytesRate) {
    SimLine line(Env{});
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(line.open());
    ASSERT_EQ(word(line.ask("rate 300 now"), 0), 0);
    ASSERT_EQ(line.ask("write 20"), "20");
    std::string changed = line.ask("rate 9600 drain");
    EXPECT_EQ(word(changed, 0), 0);
    EXPECT_GE(word(changed, 1), 19 * 33);
    // Everything was on the wire before the call returned.
    EXPECT_EQ(line.receive(20, 0).size(), 20u);
    EXPECT_EQ(word(line.ask("close"), 0), 0);

    std::istringstream log(line.log());
    std::vector<long long> wire;
    bool rate_after_wire = false;
    for (std::string l; std::getline(log, l);) {
        if (l.find(" wire ") != std::string::npos) wire.push_back(word(l, 0));
        if (l.find(" rate 9600 when=drain") != std::string::npos)
            rate_after_wire = wire.size() == 20;
    }
    EXPECT_TRUE(rate_after_wire);
    ASSERT_EQ(wire.size(), 20u);
    for (size_t i = 1; i < wire.size(); ++i)
        EXPECT_NEAR(wire[i] - wire[i - 1], 33'333'333, 2) << "byte " << i;
}

TEST(Unplug, FailsEverythingButClose) {
    SimLine line(Env{{"GEV_SIM_UNPLUG_AT", "10"}});
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(line.open());
    ASSERT_EQ(word(line.ask("rate 300 now"), 0), 0);  // 10 bytes: 333 ms
    ASSERT_EQ(line.ask("write 100"), "100");
    // A poll waiting for input wakes at the unplug.
    std::string woke = line.ask("poll in 5000");
    EXPECT_EQ(woke.substr(0, woke.rfind(' ')), "1 in,hup,err");
    EXPECT_GE(word(woke, 2), 250);
    EXPECT_EQ(line.receive(100, 100).size(), 10u);
    EXPECT_EQ(line.ask("poll inout 0"), "1 in,out,hup,err 0");
    EXPECT_EQ(line.ask("write 1"), "-1 EIO");
    EXPECT_EQ(line.ask("read"), "-1 EIO");
    EXPECT_EQ(line.ask("outq"), "-1 EIO");
    EXPECT_EQ(line.ask("getserial"), "-1 EIO");
    EXPECT_EQ(line.ask("rate 9600 now"), "-1 EIO 0");
    EXPECT_EQ(line.ask("drain 0").substr(0, 7), "-1 EIO ");
    EXPECT_EQ(word(line.ask("close"), 0), 0);
    EXPECT_NE(line.log().find(" unplug\n"), std::string::npos);
}

// Pulled once the program has read what came: the bytes read are kept, the
// next call finds the adapter gone, though nothing was written.
TEST(Unplug, AfterTheProgramHasReadFailsTheNextCall) {
    SimLine line(Env{{"GEV_SIM_UNPLUG_AFTER_READ", "1"}});
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(line.open());
    EXPECT_EQ(line.ask("read"), "-1 EAGAIN") << "nothing read yet: still plugged in";
    ASSERT_TRUE(line.send({0x21}));
    EXPECT_EQ(word(line.ask("recv 5000"), 0), 1);
    EXPECT_EQ(line.ask("poll inout 0"), "1 in,out,hup,err 0");
    EXPECT_EQ(line.ask("read"), "-1 EIO");
    EXPECT_EQ(line.ask("write 1"), "-1 EIO");
    EXPECT_EQ(word(line.ask("close"), 0), 0);
    EXPECT_NE(line.log().find(" unplug\n"), std::string::npos);
}

// A line that takes writes and never drains them.
TEST(Stuck, FillsBlocksUntilASignalAndFlushes) {
    SimLine line(Env{{"GEV_SIM_STUCK", "1"}, {"GEV_SIM_CLOSING_WAIT_MS", "300"}});
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(line.open());
    EXPECT_EQ(line.ask("write 5000"), "4096");
    EXPECT_EQ(line.ask("outq"), "4096");
    EXPECT_EQ(line.ask("write 1"), "-1 EAGAIN");
    std::string full = line.ask("poll out 100");  // the timeout is kept
    EXPECT_EQ(full.substr(0, 7), "0 none ");
    EXPECT_GE(word(full, 2), 99);
    EXPECT_EQ(line.ask("flush"), "0");
    EXPECT_EQ(line.ask("outq"), "0");
    EXPECT_EQ(line.ask("write 10"), "10");
    EXPECT_EQ(line.ask("outq"), "10");
    std::string drained = line.ask("drain 200");
    EXPECT_EQ(drained.substr(0, 9), "-1 EINTR ");
    EXPECT_GE(word(drained, 2), 190);
    std::string changed = line.ask("rate 9600 drain 200");
    EXPECT_EQ(changed.substr(0, 9), "-1 EINTR ");
    EXPECT_GE(word(changed, 2), 190);
    // close waits its closing_wait for output that never leaves.
    std::string closed = line.ask("close");
    EXPECT_EQ(word(closed, 0), 0);
    EXPECT_GE(word(closed, 1), 295);
    EXPECT_LT(word(closed, 1), 3'000);
    EXPECT_EQ(line.receive(1, 0).size(), 0u);
    EXPECT_NE(line.log().find(" close unsent=10\n"), std::string::npos);
}

// gev's fatal-signal handler calls tcsetattr and TIOCSSERIAL on the device;
// landing while its own thread is inside the model, it must not wait for the
// model's lock (which would never come free).
TEST(Signals, AHandlerLandingInsideTheModelDoesNotWaitForIt) {
    SimLine line(Env{});
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(line.open());
    // Signals landed and calls went on: a handler that waited would hang the
    // probe at its first landing inside. How many of each a loaded host fits
    // in 300 ms varies (699 calls once under the sanitizers), so only that
    // both kept coming is asked.
    std::string stormed = line.ask("storm 300");
    EXPECT_GT(word(stormed, 0), 100) << stormed;
    EXPECT_GT(word(stormed, 1), 100) << stormed;
    EXPECT_EQ(line.ask("flush"), "0");
    EXPECT_EQ(word(line.ask("close"), 0), 0);
}

}  // namespace
}  // namespace serial_sim
