// gev on its serial-device path: the pseudo-terminal to vmodem made to look
// like a real adapter by the serial-device model (LD_PRELOAD), with its FIFO,
// rate error, latency timer, refusals, unplug and stuck line. Measured from
// vmodem's byte log and the model's own log, at the far end of the line.
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "e2e_real/real.h"
#include "support/sim_log.h"

namespace e2e_real {
namespace {

// The bytes on their way beyond the program's reach (the window, THR and the
// shift register included), with low latency and without.
constexpr int kWindow = 36;
// gev writes what its machine sent by the time it waits for the host: the
// machine runs kLead frames ahead, so a write and a wake-up take about that
// many bytes, and never fewer than kBytesPerCall on a run as a whole.
constexpr int kLead = 20;
constexpr int kBytesPerCall = 8;
// What the wire still sends while the XOFF itself comes in, counted by
// vmodem: two frames on a quiet host (real_line_bench --device holds that
// goal), plus the time the XOFF spends in the rig's own pseudo-terminal, up to
// a few milliseconds on a CI host running the suite on every core (48 seen on
// a line 2% slow, whose wire tail was within its bound); still below what a
// line end that lets bytes pile up sends (96 on a line 2% slow, hundreds with
// a FIFO). The wire's count below is the tight one.
constexpr int kTransitSlack = 56;
// The same tail on the model's wire, counted from a frame before the XOFF's
// arrival at the adapter: the window and the FIFO, the frame the wire sends
// while the XOFF comes in and one for gev to see it. A gev descheduled
// meanwhile sends nothing more: what is on its way is bounded by the window.
constexpr int kWireSlack = 2;

// A slow flash pauses the line with XOFF; the loader's verdict ends the run
// early (25), so a run takes seconds, not a whole download.
const char* const kXoffModem = "erase=0.5:program=400:target=loader:fault=bad-crc";
const char* const kFastModem = "erase=0.5:target=loader:fault=bad-crc";

struct DeviceRun {
    TempDir dir;
    Vmodem vmodem;
    std::map<std::string, std::string> env;

    DeviceRun(const std::string& modem, const std::map<std::string, std::string>& sim) {
        vmodem = start_vmodem({"--pty", dir.file("modem"), "--log", dir.file("vmodem.log"), modem});
        env = real_wiring(dir.file("modem"));
        env["LD_PRELOAD"] = GEV_SERIAL_SIM_LIB;
        env["GEV_SIM_PATH"] = dir.file("modem");
        env["GEV_SIM_LOG"] = dir.file("sim.log");
        for (const auto& [k, v] : sim) env[k] = v;
    }

    Outcome run(const std::vector<std::string>& args = {"/q", "/b=115200"}) {
        Process gev(kGev, args, env, "", dir.path);
        return gev.finish(kShortRunMs);
    }

    std::string sim_log() const { return dir.read("sim.log"); }
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t wire_bytes(const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find(" wire "); at != std::string::npos; at = log.find(" wire ", at + 1))
        n = n + 1;
    return n;
}

// The number in a "calls" line of the model's log: poll=N and the like.
long long calls(const std::string& log, const std::string& name) {
    size_t at = log.find(" " + name + "=", log.rfind(" calls "));
    return at == std::string::npos ? -1 : std::stoll(log.substr(at + name.size() + 2));
}

// What a run wrote went onto the wire, all of it: none dropped at a rate
// change (whose drain must wait for the bytes before it) nor at the end.
void every_byte_reached_the_far_end(const std::string& log) {
    EXPECT_FALSE(has(log, " flush out=")) << "bytes dropped instead of drained";
    EXPECT_GT(calls(log, "written"), 0);
    EXPECT_EQ(static_cast<long long>(wire_bytes(log)), calls(log, "written"));
    EXPECT_TRUE(has(log, " close unsent=0\n"));
}

// gev's writes and wake-ups on the device took a lead's worth of bytes each,
// not a byte each: the model counts its write and poll calls.
void bytes_go_a_lead_at_a_time(const std::string& log) {
    long long bytes = static_cast<long long>(wire_bytes(log));
    EXPECT_GT(bytes, 1000);
    EXPECT_GT(calls(log, "write"), 0);
    EXPECT_LE(calls(log, "write") * kBytesPerCall, bytes) << "writes " << calls(log, "write");
    EXPECT_LE(calls(log, "poll") * kBytesPerCall, bytes) << "polls " << calls(log, "poll");
}

// The times (the model's log's ns) at which a TIOCOUTQ stalled for an XOFF
// returned, and the bytes that went onto the wire after each, up to the XON.
std::vector<int> wire_after_each_stall(const std::string& log) {
    std::vector<int> out;
    bool counting = false;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        if (has(l, " stall")) {
            out.push_back(0);
            counting = true;
        } else if (counting && has(l, " rx 11")) {
            counting = false;
        } else if (counting && has(l, " wire ")) {
            out.back() = out.back() + 1;
        }
    }
    return out;
}

struct Line {
    const char* name;
    int fifo;        // bytes the adapter holds beyond what TIOCOUTQ counts
    int rate_error;  // percent; positive is a slower wire
    int stall_ms;    // gev held this long just as an XOFF comes in; 0: on time
};

void PrintTo(const Line& l, std::ostream* os) {
    *os << l.name;
}

const Line kLines[] = {
    {"fifo0", 0, 0, 0},        {"fifo2", 2, 0, 0},       {"fifo16", 16, 0, 0},
    {"fifo0_slow2", 0, 2, 0},  {"fifo2_slow2", 2, 2, 0}, {"fifo16_slow2", 16, 2, 0},
    {"fifo2_fast2", 2, -2, 0}, {"fifo128", 128, 0, 0},   {"fifo0_stalled_at_xoff", 0, 0, 5},
};

class DeviceXoff : public ::testing::TestWithParam<Line> {};

// However the wire runs against the machine's clock, the bytes after an XOFF
// stay within what the window lets be on their way. The wire stops now and
// then (a busy bus: 4 ms, more than the window's frames, every 256 bytes), so
// that the window is full as XOFFs come in every case and the bound is what
// is measured. A gev held just as the XOFF comes in reads it before it goes
// on with the room the wire made meanwhile.
TEST_P(DeviceXoff, TheTailAfterAnXoffStaysInsideTheWindow) {
    const Line& l = GetParam();
    std::map<std::string, std::string> sim = {{"GEV_SIM_FIFO", std::to_string(l.fifo)},
                                              {"GEV_SIM_RATE_ERROR", std::to_string(l.rate_error)}};
    if (l.stall_ms > 0) {
        sim["GEV_SIM_XOFF_STALL_MS"] = std::to_string(l.stall_ms);
    } else {
        sim["GEV_SIM_PAUSE_EVERY"] = "256";
        sim["GEV_SIM_PAUSE_US"] = "4000";
    }
    DeviceRun d(kXoffModem, sim);
    ASSERT_FALSE(d.vmodem.slave.empty());
    Outcome g = d.run();
    EXPECT_EQ(g.code, 25) << g.out << g.err;
    EXPECT_EQ(g.err, "") << "low latency was granted: nothing to warn of";
    EXPECT_EQ(d.vmodem.process->finish(kExitMs).code, 0);
    std::vector<int> afters = after_each_xoff(d.dir.read("vmodem.log"));
    EXPECT_GE(afters.size(), 3u) << "the slow flash paused the loader's stream";
    EXPECT_LE(most(afters), kWindow + l.fifo + kTransitSlack);
    std::string log = d.sim_log();
    std::vector<int> on_wire = support::wire_after_each_xoff(log, 1e10 / 115200);
    EXPECT_EQ(on_wire.size(), afters.size()) << "each XOFF reached the adapter";
    EXPECT_LE(most(on_wire), kWindow + l.fifo + kWireSlack);
    bytes_go_a_lead_at_a_time(log);
    every_byte_reached_the_far_end(log);
    if (l.stall_ms > 0) {
        // Held inside its look at the wire, with the XOFF there to be read:
        // what went out after it had been gathered before (a lead at most),
        // and the UART's own byte or two.
        std::vector<int> after_stall = wire_after_each_stall(log);
        EXPECT_GE(after_stall.size(), 1u) << "the stall came with an XOFF";
        EXPECT_LE(most(after_stall), kLead + kWireSlack);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, DeviceXoff, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

// The model's log lines of one kind ("lines", "serial", "rate"), in order.
std::vector<std::string> events(const std::string& log, const std::string& kind) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        size_t blank = l.find(' ');
        if (blank != std::string::npos && l.compare(blank + 1, kind.size() + 1, kind + " ") == 0)
            out.push_back(l.substr(blank + 1));
    }
    return out;
}

// What gev changed on the device comes back as it was found: the rate, the
// serial flags (low latency asked, then dropped again) and DTR/RTS, also when
// the program raised them for the run.
TEST(DeviceRun, PutsTheRateTheSerialFlagsAndTheModemLinesBackAsFound) {
    DeviceRun d(kFastModem, {{"GEV_SIM_LINES", "dtr=0,rts=0"}});
    ASSERT_FALSE(d.vmodem.slave.empty());
    Outcome g = d.run();
    EXPECT_EQ(g.code, 25) << g.out << g.err;
    d.vmodem.process->finish(kExitMs);
    std::string log = d.sim_log();
    std::vector<std::string> rates = events(log, "rate"), serial = events(log, "serial"),
                             lines = events(log, "lines");
    ASSERT_GE(rates.size(), 3u);
    EXPECT_EQ(rates.back().substr(0, rates.back().find(" when")),
              rates.front().substr(0, rates.front().find(" when")));
    EXPECT_EQ(serial,
              (std::vector<std::string>{"serial flags=0x00002000 low_latency=1 latency_ms=0",
                                        "serial flags=0x00000000 low_latency=0 latency_ms=0"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "lines dtr=1 rts=1") << "the program raised both";
    EXPECT_EQ(lines.back(), "lines dtr=0 rts=0") << "and they came back as found";
    every_byte_reached_the_far_end(log);
}

// Lines the wiring holds never follow the program's MCR, and still come back
// as found at the end.
TEST(DeviceRun, TheWiringHoldsDtrAndRtsWhateverTheProgramDoes) {
    DeviceRun d(kFastModem, {});
    ASSERT_FALSE(d.vmodem.slave.empty());
    d.env["GEV_COM2"] = d.dir.file("modem") + ",dtr=off,rts=on";
    Outcome g = d.run();
    EXPECT_EQ(g.code, 25) << g.out << g.err;
    d.vmodem.process->finish(kExitMs);
    std::vector<std::string> lines = events(d.sim_log(), "lines");
    ASSERT_EQ(lines.size(), 2u) << "held at open, put back at the end";
    EXPECT_EQ(lines[0], "lines dtr=0 rts=1");
    EXPECT_EQ(lines[1], "lines dtr=1 rts=1");
}

struct Refusal {
    const char* name;
    const char* serial;  // GEV_SIM_SERIAL
    const char* why;     // what gev says of it
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

const Refusal kLatencyRefusals[] = {
    {"refused", "refuse", "its driver refused low latency (Inappropriate ioctl for device)"},
    {"no_serial_settings", "absent",
     "its driver has no serial settings (Inappropriate ioctl for device)"},
};

class LowLatency : public ::testing::TestWithParam<Refusal> {};

// An adapter that keeps its 16 ms latency timer: said once, with the rate and
// what to do, and the download still works.
TEST_P(LowLatency, NotGrantedIsSaidOnceWithTheRateAndWhatToDo) {
    DeviceRun d(kXoffModem, {{"GEV_SIM_SERIAL", GetParam().serial}, {"GEV_SIM_LATENCY_MS", "16"}});
    ASSERT_FALSE(d.vmodem.slave.empty());
    Outcome g = d.run();
    EXPECT_EQ(g.code, 25) << g.out << g.err;
    d.vmodem.process->finish(kExitMs);
    const std::string said = "gev: " + d.dir.file("modem") + ": " + GetParam().why +
                             ", so the modem's XOFF may reach gev up to 16 ms late: about 184 "
                             "more bytes at 115200 bit/s than the modem asked for;";
    EXPECT_EQ(g.err.rfind(said, 0), 0u) << g.err;
    EXPECT_EQ(std::count(g.err.begin(), g.err.end(), '\n'), 1) << g.err;
    EXPECT_TRUE(has(g.err, "setserial " + d.dir.file("modem") + " low_latency")) << g.err;
    std::vector<int> afters = after_each_xoff(d.dir.read("vmodem.log"));
    EXPECT_GE(afters.size(), 1u);
    // 16 ms of the line, and the window on their way.
    EXPECT_LE(most(afters), 185 + kWindow + kTransitSlack);
}

INSTANTIATE_TEST_SUITE_P(Refusals, LowLatency, ::testing::ValuesIn(kLatencyRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The number just after `before` in `text`, or -1.
int number_after(const std::string& text, const std::string& before) {
    size_t at = text.find(before);
    if (at == std::string::npos) return -1;
    return std::atoi(text.c_str() + at + before.size());
}

// An adapter that grants low latency and still holds what it receives for
// 16 ms: every answer of the modem comes that late, and so will its XOFF.
// Said once, at the first XOFF, with the lateness measured and what it
// costs at the rate; the timer dropped to 1 ms as granted: nothing is said.
TEST(LateAnswers, AnAdapterHoldingItsInputDespiteLowLatencyIsSaidOnce) {
    DeviceRun d(kXoffModem, {{"GEV_SIM_LATENCY_MS", "16"}, {"GEV_SIM_LATENCY_KEPT", "1"}});
    ASSERT_FALSE(d.vmodem.slave.empty());
    Outcome g = d.run();
    EXPECT_EQ(g.code, 25) << g.out << g.err;
    d.vmodem.process->finish(kExitMs);
    const std::string start =
        "gev: " + d.dir.file("modem") + ": the modem's answers reached gev at least ";
    ASSERT_EQ(g.err.rfind(start, 0), 0u) << g.err;
    EXPECT_EQ(std::count(g.err.begin(), g.err.end(), '\n'), 1) << g.err;
    int ms = number_after(g.err, start);
    // 16 ms held, the model's 1 ms turnaround, and the rig's own transit.
    EXPECT_GE(ms, 14) << g.err;
    EXPECT_LE(ms, 60) << g.err;
    EXPECT_TRUE(has(g.err,
                    " ms after gev's bytes had gone out, so the modem's XOFF may reach gev "
                    "as late: about " +
                        std::to_string(ms * 115200 / 10'000) +
                        " more bytes at 115200 bit/s than the modem asked for; if the "
                        "modem reports errors, use a lower rate (/b=), or set the "
                        "adapter's latency timer to 1 ms"))
        << g.err;
    EXPECT_FALSE(has(g.err, "setserial")) << "low latency is already set";
}

TEST(LateAnswers, LowLatencyGrantedAndKeptSaysNothing) {
    DeviceRun d(kXoffModem, {{"GEV_SIM_LATENCY_MS", "16"}});
    ASSERT_FALSE(d.vmodem.slave.empty());
    Outcome g = d.run();
    EXPECT_EQ(g.code, 25) << g.out << g.err;
    d.vmodem.process->finish(kExitMs);
    EXPECT_EQ(g.err, "");
    EXPECT_TRUE(has(d.sim_log(), "low_latency=1 latency_ms=1"));
}

// The time of the model's unplug (`event`), in its log's ns (CLOCK_MONOTONIC), or -1.
long long unplugged_at(const std::string& log, const std::string& event) {
    size_t at = log.find(event);
    if (at == std::string::npos) return -1;
    size_t line = log.rfind('\n', at);
    return std::stoll(log.substr(line == std::string::npos ? 0 : line + 1));
}

struct Pull {
    const char* name;
    const char* modem;
    const char* when;  // the model's setting that pulls the adapter
    const char* value;
    bool hangup;       // seen as a hang-up (reads 0, POLLHUP), not as EIO
    const char* said;  // the end of gev's line on it
};

void PrintTo(const Pull& p, std::ostream* os) {
    *os << p.name;
}

const Pull kPulls[] = {
    // Gone after 3,000 bytes of the loader: gev's next write fails.
    {"mid_transfer", kFastModem, "GEV_SIM_UNPLUG_AT", "3000", false,
     "(Input/output error); check the cable and the device\n"},
    // Gone once gev has read the erase's first status (the ready byte, the
    // sync answer, four identification bytes, 21): the line is quiet for the
    // minute of the erase, and gev's wait for the second status would take
    // 2 minutes on the host's clock.
    {"during_erase", "erase=60:target=loader", "GEV_SIM_UNPLUG_AFTER_READ", "7", false,
     "(Input/output error); check the cable and the device\n"},
    // The same pull on a driver that shows it as a hang-up: raw reads return
    // 0 and only poll tells (POLLHUP), which would wake every wait for ever.
    {"hung_up_during_erase", "erase=60:target=loader", "GEV_SIM_UNPLUG_AFTER_READ", "7", true,
     ": hung up; check the cable and the device\n"},
};

class AdapterPulled : public ::testing::TestWithParam<Pull> {};

// An adapter pulled during a run: one line naming the device and what
// happened, the status of a modem that stopped answering, at once (nothing
// outside sees the machine's time any more, so the program's bounds pass on
// the virtual clock), the device closed, and no busy loop meanwhile.
TEST_P(AdapterPulled, EndsAtOnceAsAModemThatStoppedAnswering) {
    const Pull& p = GetParam();
    DeviceRun d(p.modem, {{p.when, p.value}, {"GEV_SIM_HANGUP", p.hangup ? "1" : "0"}});
    ASSERT_FALSE(d.vmodem.slave.empty());
    Outcome g = d.run();
    long long ended = support::now_ms();
    EXPECT_FALSE(g.timed_out);
    EXPECT_EQ(g.code, 13) << g.out << g.err;
    EXPECT_TRUE(has(g.out, "  ERROR(13) Modem not responding\n")) << g.out;
    const std::string lost = "gev: lost " + d.dir.file("modem") + ": ";
    EXPECT_EQ(g.err.rfind(lost, 0), 0u) << g.err;
    EXPECT_TRUE(has(g.err, p.said)) << g.err;
    EXPECT_EQ(std::count(g.err.begin(), g.err.end(), '\n'), 1) << g.err;
    std::string log = d.sim_log();
    long long pulled = unplugged_at(log, p.hangup ? " hangup\n" : " unplug\n");
    ASSERT_GT(pulled, 0) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    long long took = ended - pulled / 1'000'000;
    std::printf("%s: from the unplug to gev's exit %lld ms\n", p.name, took);
    EXPECT_LT(took, kLossToExitMs);
    EXPECT_TRUE(has(log, " close unsent=0\n")) << "closed in order, nothing left to send";
    // About a wake-up per four bytes while it ran, none after.
    EXPECT_GT(calls(log, "poll"), 0);
    EXPECT_LT(calls(log, "poll"), 10'000) << "no busy loop while the device is gone";
    d.vmodem.process->finish(kExitMs);
}

INSTANTIATE_TEST_SUITE_P(Stages, AdapterPulled, ::testing::ValuesIn(kPulls),
                         [](const auto& info) { return std::string(info.param.name); });

// A line that takes writes and never sends them: the handshake fails within
// its bound, what the line holds is dropped, and gev neither hangs in a drain
// nor in close (the driver's closing wait is 30 s).
TEST(DeviceRun, ALineThatNeverDrainsEndsWithinItsBound) {
    DeviceRun d(kFastModem, {{"GEV_SIM_STUCK", "1"}});
    ASSERT_FALSE(d.vmodem.slave.empty());
    long long start = now_ms();
    Outcome g = d.run();
    long long took = now_ms() - start;
    EXPECT_FALSE(g.timed_out);
    EXPECT_EQ(g.code, 15) << g.out << g.err;
    EXPECT_LT(took, 20'000) << "the handshake's own bound, not the driver's closing wait";
    std::string log = d.sim_log();
    EXPECT_TRUE(has(log, " flush out=")) << log;
    EXPECT_TRUE(has(log, " close unsent=0\n")) << log;
    EXPECT_FALSE(has(log, " wire ")) << "nothing ever went onto the wire";
    // Looked at less and less often while it sends nothing, not thousands of
    // times a second.
    EXPECT_LT(calls(log, "outq"), 2'000);
    EXPECT_LT(calls(log, "poll"), 5'000);
    d.vmodem.process->send_signal(SIGTERM);
    d.vmodem.process->finish(kExitMs);
}

// A wire that stops now and then (3 ms after every 40 bytes, a bus busy
// elsewhere) holds the UART at the window again and again: each time it goes
// on only once the wire has room for a lead's worth, not at the first byte
// of room, so the writes stay a lead's worth (about 13 bytes each here, 9 if
// it went on at the first room), and every byte still reaches the far end.
TEST(DeviceRun, AWireThatStopsNowAndThenIsTakenUpALeadAtATime) {
    DeviceRun d(kFastModem, {{"GEV_SIM_PAUSE_EVERY", "40"}, {"GEV_SIM_PAUSE_US", "3000"}});
    ASSERT_FALSE(d.vmodem.slave.empty());
    Outcome g = d.run();
    EXPECT_EQ(g.code, 25) << g.out << g.err;
    d.vmodem.process->finish(kExitMs);
    std::string log = d.sim_log();
    every_byte_reached_the_far_end(log);
    long long bytes = static_cast<long long>(wire_bytes(log));
    EXPECT_GT(bytes, 5000);
    EXPECT_LE(calls(log, "write") * 23, bytes * 2) << "writes " << calls(log, "write");
}

// A driver whose buffer is full refuses writes: the bytes wait in gev's ring
// (within the window), are tried again less and less often, and at the end
// are given up after a bounded wait, with what the line holds dropped.
TEST(DeviceRun, AFullDriverBufferIsWaitedForWithinBounds) {
    DeviceRun d(kFastModem, {{"GEV_SIM_STUCK", "1"}, {"GEV_SIM_BUFFER", "4"}});
    ASSERT_FALSE(d.vmodem.slave.empty());
    long long start = now_ms();
    Outcome g = d.run();
    EXPECT_FALSE(g.timed_out);
    EXPECT_EQ(g.code, 15) << g.out << g.err;
    EXPECT_LT(now_ms() - start, 20'000);
    std::string log = d.sim_log();
    EXPECT_TRUE(has(log, " flush out=4 ")) << log;
    EXPECT_TRUE(has(log, " close unsent=0\n")) << log;
    EXPECT_LT(calls(log, "write"), 2'000) << "no write loop while the driver is full";
    d.vmodem.process->send_signal(SIGTERM);
    d.vmodem.process->finish(kExitMs);
}

// A device run's trace says what went to the device and what it still held,
// so gev-trace tells the tail after each XOFF that gev's UART alone cannot.
struct Count {
    const char* name;
    const char* lie_at;  // the TIOCOUTQ (from 1) that answers `lie`; 0: none
    const char* lie;
    bool traced;  // GEV_TRACE: a write asks the count again for the trace
};

void PrintTo(const Count& c, std::ostream* os) {
    *os << c.name;
}

// As the driver counts, and a driver that once answers nonsense: INT_MAX
// (asked by the window's look, or by the trace's own after a write) or a
// negative count. The trace's counts stay within the seven digits its reader
// takes, the window's sums do not overflow, the window's next look is not
// put off for the minutes such a count would take to send, and the run goes
// on.
const Count kCounts[] = {
    {"as_counted", "0", "0", true},
    {"int_max_at_the_50th", "50", "2147483647", true},
    {"int_max_at_the_51st", "51", "2147483647", true},
    {"negative_at_the_50th", "50", "-5", true},
    {"int_max_untraced_at_the_50th", "50", "2147483647", false},
    {"int_max_untraced_at_the_51st", "51", "2147483647", false},
};

class DeviceCount : public ::testing::TestWithParam<Count> {};

TEST_P(DeviceCount, TheTraceTellsWhatWentToTheDeviceWhateverTheDriverCounts) {
    DeviceRun d(kXoffModem,
                {{"GEV_SIM_OUTQ_LIE_AT", GetParam().lie_at}, {"GEV_SIM_OUTQ_LIE", GetParam().lie}});
    ASSERT_FALSE(d.vmodem.slave.empty());
    if (GetParam().traced) d.env["GEV_TRACE"] = d.dir.file("trace");
    Outcome g = d.run();
    EXPECT_FALSE(g.timed_out);
    EXPECT_EQ(g.code, 25) << g.out << g.err;
    d.vmodem.process->finish(kExitMs);
    // However the count came, the window held the tails.
    std::vector<int> on_wire = support::wire_after_each_xoff(d.sim_log(), 1e10 / 115200);
    EXPECT_GE(on_wire.size(), 1u);
    EXPECT_LE(most(on_wire), kWindow + kWireSlack);
    if (!GetParam().traced) return;
    std::string trace = d.dir.read("trace");
    // A lead's worth at a time: the trace's writes are mostly of many bytes.
    std::regex wrote(" COM2 wrote ([0-9]+) queued ([0-9]+)\n");
    long long writes = 0, bytes = 0;
    for (std::sregex_iterator it(trace.begin(), trace.end(), wrote), end; it != end; ++it) {
        writes = writes + 1;
        bytes = bytes + std::stoll((*it)[1]);
        EXPECT_LE(std::stoll((*it)[2]), 9'999'999);
    }
    EXPECT_GT(writes, 0) << trace.substr(0, 2000);
    EXPECT_GE(bytes, writes * kBytesPerCall) << writes << " writes, " << bytes << " bytes";
    EXPECT_FALSE(has(trace, "queued -")) << "a negative count";
    Process summary(GEV_TRACE_BINARY, {"summary", d.dir.file("trace")}, {});
    Outcome s = summary.finish(kExitMs);
    EXPECT_EQ(s.code, 0) << s.err;
    EXPECT_TRUE(has(s.out, "  on the device: at most ")) << s.out;
    EXPECT_TRUE(has(s.out, ", on the device: ")) << s.out;
}

INSTANTIATE_TEST_SUITE_P(Counts, DeviceCount, ::testing::ValuesIn(kCounts),
                         [](const auto& info) { return std::string(info.param.name); });

// Signals that end gev put the device back as found, by the orderly way out
// (TERM) and by the last resort in the handler (QUIT).
class DeviceSignal : public ::testing::TestWithParam<int> {};

TEST_P(DeviceSignal, PutsTheDeviceBackAsFound) {
    DeviceRun d(kXoffModem, {{"GEV_SIM_LINES", "dtr=0,rts=0"}});
    ASSERT_FALSE(d.vmodem.slave.empty());
    Process gev(kGev, {"/q", "/b=115200"}, d.env, "", d.dir.path);
    // Mid-loader: the model has put a good part of it on the wire.
    long long deadline = now_ms() + kShortRunMs;
    while (now_ms() < deadline && wire_bytes(d.sim_log()) < 2000) {
        timespec pause{0, 20'000'000};
        nanosleep(&pause, nullptr);
    }
    gev.send_signal(GetParam());
    Outcome g = gev.finish(kExitMs);
    EXPECT_EQ(g.signal, GetParam()) << g.out << g.err;
    d.vmodem.process->finish(kExitMs);
    std::string log = d.sim_log();
    std::vector<std::string> serial = events(log, "serial"), lines = events(log, "lines"),
                             rates = events(log, "rate");
    ASSERT_FALSE(serial.empty());
    EXPECT_EQ(serial.back(), "serial flags=0x00000000 low_latency=0 latency_ms=0");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "lines dtr=0 rts=0");
    EXPECT_EQ(rates.back().substr(0, rates.back().find(" when")),
              rates.front().substr(0, rates.front().find(" when")));
    // Closed: in order (the orderly way out), or at once from the handler
    // where it landed inside the model, which then logs a bare close.
    EXPECT_TRUE(has(log, " close unsent=0\n") || has(log, " close\n"))
        << log.substr(log.size() - 600);
    // The orderly way out stops mid-stream, with bytes still in the adapter:
    // they are waited for, not dropped. The last resort drops them.
    if (GetParam() == SIGTERM) every_byte_reached_the_far_end(log);
}

INSTANTIATE_TEST_SUITE_P(Signals, DeviceSignal, ::testing::Values(SIGTERM, SIGQUIT),
                         [](const auto& info) { return std::string(strsignal(info.param)); });

}  // namespace
}  // namespace e2e_real
