// The real line end to end: gev over a pseudo-terminal to vmodem, measured
// from vmodem's byte log (every byte each way with the host's time).
#include <signal.h>

#include <cstdio>

#include "e2e_real/real.h"

namespace e2e_real {
namespace {

std::vector<std::string> modem_args(const std::string& log, const std::string& options) {
    return {"--pty", "--log", log, options};
}

struct Refusal {
    const char* name;
    const char* modem;
    int code;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.modem;
}

const Refusal kRefusals[] = {
    {"platform", "platform=12", 16},
    {"country", "country=3", 18},
    {"byte3", "byte3=1", 15},
};

class RefusalOverAPty : public ::testing::TestWithParam<Refusal> {};

// The refusal byte is still in the UART when gev ends; it must reach the
// modem all the same.
TEST_P(RefusalOverAPty, TheRefusalByteReachesTheModem) {
    TempDir dir;
    Vmodem v = start_vmodem(modem_args(dir.file("log"), GetParam().modem));
    ASSERT_FALSE(v.slave.empty());
    Process gev(kGev, {"/q"}, real_wiring(v.slave), "", dir.path);
    Outcome g = gev.finish(kShortRunMs);
    EXPECT_EQ(g.code, GetParam().code) << g.out << g.err;
    EXPECT_EQ(v.process->finish(kExitMs).code, 0);
    std::vector<LogLine> log = read_log(dir.file("log"));
    ASSERT_GE(log.size(), 5u);
    EXPECT_FALSE(log.back().tx);
    EXPECT_EQ(log.back().byte, 0x00) << "the refusal byte, last";
    for (size_t i = log.size() - 5; i < log.size() - 1; ++i)
        EXPECT_TRUE(log[i].tx) << "after the identification: " << i;
}

INSTANTIATE_TEST_SUITE_P(Identification, RefusalOverAPty, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A modem kept running across runs (its line held open in between) answers
// each run the same way: had a refusal byte been lost, the next wake-up's
// first byte would have been taken as the command byte.
TEST(RefusalOverAPty, AModemKeptRunningAnswersThreeRunsAlike) {
    TempDir dir;
    Vmodem v = start_vmodem(modem_args(dir.file("log"), "platform=12"));
    ASSERT_FALSE(v.slave.empty());
    TestEnd holder = TestEnd::open_path(v.slave);  // keeps vmodem from seeing a hang-up
    ASSERT_TRUE(holder.ok());
    std::string first;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        Process gev(kGev, {"/q"}, real_wiring(v.slave), "", dir.path);
        Outcome g = gev.finish(kShortRunMs);
        EXPECT_EQ(g.code, 16) << g.out << g.err;
        if (run == 0) first = g.out;
        EXPECT_EQ(g.out, first);
    }
    v.process->send_signal(SIGTERM);
    EXPECT_EQ(v.process->finish(kExitMs).code, 0);
    std::vector<uint8_t> in = received(read_log(dir.file("log")));
    int refusals = 0;
    for (size_t i = 0; i + 1 <= in.size(); ++i)
        if (in[i] == 0x00 && (i + 1 == in.size() || in[i + 1] == 0x1B)) refusals = refusals + 1;
    EXPECT_EQ(refusals, 3) << "each run's refusal byte, then the next run's wake-up";
}

// A transfer the modem ends early: the bytes that were in the UART when the
// program ended reach the far end, and gev's trace names every byte vmodem got.
TEST(EarlyEndOverAPty, TheBytesInTheUartReachTheModem) {
    TempDir dir;
    Vmodem v =
        start_vmodem(modem_args(dir.file("log"), "erase=0.5:target=code:fault=bad-checksum@100"));
    ASSERT_FALSE(v.slave.empty());
    auto env = real_wiring(v.slave);
    env["GEV_TRACE"] = dir.file("trace");
    Process gev(kGev, {"/q", "/b=115200"}, env, "", dir.path);
    Outcome g = gev.finish(kShortRunMs);
    EXPECT_EQ(g.code, 24) << g.out << g.err;
    EXPECT_EQ(v.process->finish(kExitMs).code, 0);
    std::vector<uint8_t> in = received(read_log(dir.file("log")));
    std::vector<uint8_t> sent;
    size_t after_last_rx = 0;
    std::istringstream trace(dir.read("trace"));
    for (std::string l; std::getline(trace, l);) {
        if (l.find(" COM2 tx ") != std::string::npos) {
            sent.push_back(
                static_cast<uint8_t>(std::stoi(l.substr(l.find(" tx ") + 4, 2), nullptr, 16)));
            after_last_rx = after_last_rx + 1;
        } else if (l.find(" COM2 rx ") != std::string::npos) {
            after_last_rx = 0;
        }
    }
    EXPECT_EQ(in, sent) << "every byte that left the UART reached vmodem, in order";
    EXPECT_GE(after_last_rx, 1u) << "the UART still held bytes after the modem's report";
}

// The pseudo-terminal's writes: each byte as its stop bit ends, or ,batch=N
// at a time. The modem programs slower than the line, so its XOFFs come
// again and again; after each, the bytes that still reach it (less those
// already waiting to be read) stay within what the writes let be on their
// way. A short run: the loader's transfer, then the modem's bad CRC (25).
struct Writes {
    const char* name;
    const char* setting;  // after the device path
    size_t least_read;    // the median of vmodem's reads, at least
    size_t most_read;     // and at most
    int most_after_xoff;
};

void PrintTo(const Writes& w, std::ostream* os) {
    *os << w.name;
}

// The tails allow for the rig's own pseudo-terminal too: the kernel passes
// the XOFF on to gev from a worker thread, at once on a quiet host, up to a
// millisecond later on a loaded one (12 bytes each_byte, with the sanitizers
// and every core busy), which a wire would not add.
constexpr int kPtyTransit = 8;
const Writes kWrites[] = {
    {"each_byte", "", 1, 2, 8 + kPtyTransit},
    {"batch16", ",batch=16", 8, 16, 2 * 16 + 8 + kPtyTransit},
};

class WritesOverAPty : public ::testing::TestWithParam<Writes> {};

TEST_P(WritesOverAPty, XoffIsObeyedWithinWhatIsOnItsWay) {
    const Writes& w = GetParam();
    TempDir dir;
    Vmodem v = start_vmodem(
        modem_args(dir.file("log"), "erase=0.5:program=400:target=loader:fault=bad-crc"));
    ASSERT_FALSE(v.slave.empty());
    Process gev(kGev, {"/q", "/b=115200"}, real_wiring(v.slave + w.setting), "", dir.path);
    Outcome g = gev.finish(kShortRunMs);
    EXPECT_EQ(g.code, 25) << g.out << g.err;
    EXPECT_EQ(v.process->finish(kExitMs).code, 0);

    std::vector<int> afters = after_each_xoff(dir.read("log"));
    ASSERT_GE(afters.size(), 5u) << "the modem was to hold gev back again and again";
    EXPECT_LE(most(afters), w.most_after_xoff) << afters.size() << " XOFFs";

    size_t median = median_read(read_log(dir.file("log")));
    EXPECT_GE(median, w.least_read);
    EXPECT_LE(median, w.most_read);
}

INSTANTIATE_TEST_SUITE_P(Pty, WritesOverAPty, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<Writes>& i) { return i.param.name; });

// vmodem killed during a run (the far program gone, its pseudo-terminal hung
// up): one line naming the device, and the status of a modem that stopped
// answering at once, however long the program's bound: with nothing outside
// left to see the machine's time, the rest of the run goes on the virtual
// clock. Another port wired to a host device still there keeps the real
// clock: the bound is then waited out on the host's time, and that device
// gets its settings back as ever.
struct FarEndKilled {
    const char* name;
    const char* modem;
    // Killed once vmodem has read this many bytes more than at its start...
    long long after_read;
    // ...or once gev says this (the erase's first status came).
    const char* after_output;
    bool another_device;  // COM3 wired to a pseudo-terminal that stays up
};

void PrintTo(const FarEndKilled& k, std::ostream* os) {
    *os << k.name;
}

const FarEndKilled kKills[] = {
    {"mid_transfer", "erase=0.5", 3000, nullptr, false},
    {"during_erase", "erase=60", 0, "Erasing", false},
    {"mid_transfer_com3_still_there", "erase=0.5", 3000, nullptr, true},
};

// The verdict's bound, 15 s of the machine's time, less what a real clock
// may give up to a stalled host.
constexpr long long kVerdictWaitedOutMs = 10'000;

class FarEndKilledOverAPty : public ::testing::TestWithParam<FarEndKilled> {};

TEST_P(FarEndKilledOverAPty, EndsAsAModemThatStoppedAnswering) {
    const FarEndKilled& k = GetParam();
    TempDir dir;
    Vmodem v = start_vmodem(modem_args(dir.file("log"), k.modem));
    ASSERT_FALSE(v.slave.empty());
    long long read_at_start = bytes_read(v.process->pid());
    ASSERT_GE(read_at_start, 0);
    std::map<std::string, std::string> env = real_wiring(v.slave);
    TestEnd other_master(k.another_device ? posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK) : -1);
    std::unique_ptr<HeldDevice> other;
    if (k.another_device) {
        ASSERT_TRUE(other_master.ok());
        ASSERT_EQ(grantpt(other_master.fd()), 0);
        ASSERT_EQ(unlockpt(other_master.fd()), 0);
        env["GEV_COM3"] = ptsname(other_master.fd());
        other = std::make_unique<HeldDevice>(env["GEV_COM3"]);
        ASSERT_TRUE(other->ok());
    }
    Process gev(kGev, {"/p", "/b=115200"}, env, "", dir.path);
    if (k.after_output != nullptr) {
        ASSERT_TRUE(gev.wait_for_output(k.after_output, kShortRunMs)) << gev.out() << gev.err();
    } else {
        long long deadline = now_ms() + kShortRunMs;
        while (bytes_read(v.process->pid()) < read_at_start + k.after_read) {
            ASSERT_LT(now_ms(), deadline) << gev.out() << gev.err();
            timespec pause{0, 2'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    v.process->send_signal(SIGKILL);
    long long killed = now_ms();
    Outcome g = gev.finish(kShortRunMs);
    long long took = now_ms() - killed;
    EXPECT_EQ(v.process->finish(kExitMs).signal, SIGKILL);
    EXPECT_FALSE(g.timed_out);
    EXPECT_EQ(g.code, 13) << g.out << g.err;
    EXPECT_NE(g.out.find("ERROR(13) Modem not responding"), std::string::npos) << g.out;
    // Found by a wait (the hang-up polls) or, mid-transfer, by a write first.
    const std::string lost = "gev: lost " + v.slave + ": ";
    const std::string advice = "; check the cable and the device\n";
    EXPECT_TRUE(g.err == lost + "hung up" + advice ||
                g.err == lost + "write failed (Input/output error)" + advice)
        << g.err;
    std::printf("%s: from the kill to gev's exit %lld ms\n", k.name, took);
    if (k.another_device) {
        EXPECT_GE(took, kVerdictWaitedOutMs) << "COM3's device still sees the machine's time";
        other->expect_given_back();
    } else {
        EXPECT_LT(took, kLossToExitMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, FarEndKilledOverAPty, ::testing::ValuesIn(kKills),
                         [](const auto& info) { return std::string(info.param.name); });

// What the signals that end a run leave behind: the device as it was before
// (settings, exclusive mode, lock), the process ended by the signal, and one
// line that says so. The faults are sent here; they put back the same.
struct EndingSignal {
    const char* name;
    int number;
};

void PrintTo(const EndingSignal& s, std::ostream* os) {
    *os << s.name;
}

std::vector<EndingSignal> ending_signals() {
    return {{"sigterm", SIGTERM},     {"sighup", SIGHUP},   {"sigint_from_kill", SIGINT},
            {"sigquit", SIGQUIT},     {"sigusr1", SIGUSR1}, {"sigusr2", SIGUSR2},
            {"sigalrm", SIGALRM},     {"sigxfsz", SIGXFSZ}, {"sigxcpu", SIGXCPU},
            {"sigvtalrm", SIGVTALRM}, {"sigprof", SIGPROF}, {"sigrtmin_1", SIGRTMIN + 1},
            {"sigsegv", SIGSEGV},     {"sigabrt", SIGABRT}, {"sigbus", SIGBUS}};
}

class SignalOverAPty : public ::testing::TestWithParam<EndingSignal> {};

TEST_P(SignalOverAPty, EndsTheRunWithTheDeviceGivenBack) {
    const int signal_number = GetParam().number;
    TempDir dir;
    Vmodem v = start_vmodem(modem_args(dir.file("log"), "erase=30"));
    ASSERT_FALSE(v.slave.empty());
    HeldDevice device(v.slave);
    ASSERT_TRUE(device.ok());
    Process gev = start_without_core(kGev, {"/p", "/b=115200"}, real_wiring(v.slave), dir.path);
    ASSERT_TRUE(gev.wait_for_output("Erasing", kStartMs)) << gev.out() << gev.err();
    EXPECT_EQ(device.exclusive(), 1) << "gev holds the device for exclusive use while it runs";
    gev.send_signal(signal_number);
    Outcome g = gev.finish(kExitMs);
    EXPECT_FALSE(g.timed_out);
    EXPECT_EQ(g.signal, signal_number) << g.out << g.err;
    device.expect_given_back();
    EXPECT_EQ(g.err.find("gev: ended by SIG"), g.err.rfind("gev: ended by SIG")) << g.err;
    EXPECT_NE(g.err.find("gev: ended by SIG"), std::string::npos) << g.err;
    v.process->send_signal(SIGTERM);
    v.process->finish(kExitMs);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalOverAPty, ::testing::ValuesIn(ending_signals()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e_real
