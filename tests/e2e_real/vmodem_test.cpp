// vmodem itself on the real clock: its arguments, how long it lives, and the
// rates on the line, driven byte by byte from the test's own end of a
// pseudo-terminal.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <sstream>

#include "e2e_real/real.h"
#include "modem/model.h"
#include "platform/emu.h"

namespace e2e_real {
namespace {

namespace wire = modem::wire;

const std::vector<uint8_t> kWakeUp(wire::kWakeUp, wire::kWakeUp + wire::kWakeUpLength);
const std::vector<uint8_t> kIdentification = {2, 13, 0, 0x17};

// Generous: vmodem answers within a third of a second.
constexpr int kAnswerMs = 10'000;

// Waits for vmodem to end by itself; it must not need the kill.
void expect_ends(Vmodem& v, int code, const std::string& err = "") {
    Outcome o = v.process->finish(kExitMs);
    EXPECT_FALSE(o.timed_out) << "vmodem did not end";
    EXPECT_EQ(o.code, code) << o.err;
    EXPECT_EQ(o.err, err);
}

struct BadArguments {
    const char* name;
    std::vector<std::string> args;
    std::string first_line;  // of standard error
};

void PrintTo(const BadArguments& b, std::ostream* os) {
    *os << b.name;
}

class VmodemArguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P(VmodemArguments, AreRefusedWithExitCode2AndOneLineWhy) {
    Process p(kVmodem, GetParam().args, {});
    Outcome o = p.finish(kExitMs);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "") << "no pseudo-terminal is announced";
    EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1), GetParam().first_line);
}

const BadArguments kBadArguments[] = {
    {"unknown_switch", {"--fast"}, "vmodem: unknown option --fast\n"},
    {"pty_and_device",
     {"--pty", "--device", "/dev/null"},
     "vmodem: give one of --pty and --device, once\n"},
    {"device_without_path", {"--device"}, "vmodem: --device needs a value\n"},
    {"flag_with_a_value", {"--again=yes"}, "vmodem: --again takes no value\n"},
    // --name=VALUE is the same option as --name VALUE, checked alike.
    {"seconds_zero_inline",
     {"--seconds=0"},
     "vmodem: bad --seconds 0: give a number of seconds above 0\n"},
    {"device_inline",
     {"--device=/nonexistent/ttyUSB9"},
     "vmodem: cannot open /nonexistent/ttyUSB9: No such file or directory; check the device "
     "name and that the adapter is plugged in\n"},
    {"seconds_zero",
     {"--seconds", "0"},
     "vmodem: bad --seconds 0: give a number of seconds above 0\n"},
    {"seconds_word",
     {"--seconds", "soon"},
     "vmodem: bad --seconds soon: give a number of seconds above 0\n"},
    {"rate_not_autobaud",
     {"--rate", "14400"},
     "vmodem: bad --rate 14400: give 9600, 19200, 38400, 57600 or 115200\n"},
    {"modem_option",
     {"--pty", "platform=300"},
     "vmodem: modem option platform needs a number 0-255\n"},
    {"missing_device",
     {"--device", "/nonexistent/ttyUSB9"},
     "vmodem: cannot open /nonexistent/ttyUSB9: No such file or directory; check the device "
     "name and that the adapter is plugged in\n"},
    {"device_not_a_tty",
     {"--device", "/dev/null"},
     "vmodem: cannot open /dev/null: not a serial device or terminal; give the path of a serial "
     "device or a pseudo-terminal\n"},
};

INSTANTIATE_TEST_SUITE_P(Bad, VmodemArguments, ::testing::ValuesIn(kBadArguments),
                         [](const auto& info) { return std::string(info.param.name); });

// --seconds ends it on time, also on a line opened and left quiet, where
// nothing but the limit wakes it: not before its seconds, and within a
// generous half second after them (its wait is bounded by the limit).
class VmodemSeconds : public ::testing::TestWithParam<bool> {};

TEST_P(VmodemSeconds, EndsAfterItsSecondsAndNotLater) {
    const bool pc_opens = GetParam();
    long long start = now_ms();
    Vmodem v = start_vmodem({"--pty", "--seconds", "1.5"});
    EXPECT_EQ(v.slave.rfind("/dev/", 0), 0u) << v.slave;
    std::unique_ptr<TestEnd> pc;
    if (pc_opens) {
        pc = std::make_unique<TestEnd>(TestEnd::open_path(v.slave));
        ASSERT_TRUE(pc->ok());
    }
    expect_ends(v, 0);
    long long took = now_ms() - start;
    EXPECT_GE(took, 1500);
    EXPECT_LT(took, 2000) << "--seconds 1.5 overran";
    if (pc) pc->close();
}

INSTANTIATE_TEST_SUITE_P(Lines, VmodemSeconds, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "AQuietPc" : "NobodyComes");
});

TEST(VmodemLifetime, SigtermEndsItAndTheFlashFileIsWritten) {
    TempDir dir;
    Vmodem v = start_vmodem({"--pty", "flash=" + dir.file("flash.bin")});
    ASSERT_FALSE(v.slave.empty());
    v.process->send_signal(SIGTERM);
    expect_ends(v, 0);
    std::string flash = dir.read("flash.bin");
    ASSERT_EQ(flash.size(), modem::kFlashSize);
    // Nothing was programmed: the old firmware as the model starts with it.
    EXPECT_EQ(static_cast<uint8_t>(flash[0x12345]), modem::Model::old_firmware(0x12345));
}

TEST(VmodemLifetime, ModemOptionsMayComeInSeveralArguments) {
    TempDir dir;
    Vmodem v = start_vmodem({"--pty", "erase=0.5", "flash=" + dir.file("flash.bin")});
    ASSERT_FALSE(v.slave.empty());
    v.process->send_signal(SIGINT);
    expect_ends(v, 0);
    EXPECT_EQ(dir.read("flash.bin").size(), modem::kFlashSize);
}

TEST(VmodemLifetime, LinkLeadsToTheSlaveWhileItRuns) {
    TempDir dir;
    std::string link = dir.file("modem");
    Vmodem v = start_vmodem({"--pty", link});
    ASSERT_FALSE(v.slave.empty());
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), v.slave);
    {
        TestEnd pc = TestEnd::open_path(link);
        ASSERT_TRUE(pc.ok());
    }  // closed: the far side hung up
    expect_ends(v, 0);
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed at the end";
}

TEST(VmodemLifetime, LinkOverAFileIsRefused) {
    TempDir dir;
    dir.write("modem", "not a link");
    Process p(kVmodem, {"--pty", dir.file("modem")}, {});
    Outcome o = p.finish(kExitMs);
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("it exists and is not a symbolic link"), std::string::npos) << o.err;
    EXPECT_EQ(dir.read("modem"), "not a link");
}

// The test is the PC on the slave: the handshake's first exchanges, at the
// rates it picks.
class VmodemRates : public ::testing::Test {
  protected:
    void SetUp() override {
        v = start_vmodem({"--pty", "--log", dir.file("log")});
        ASSERT_FALSE(v.slave.empty());
        pc = std::make_unique<TestEnd>(TestEnd::open_path(v.slave));
        ASSERT_TRUE(pc->ok());
    }
    void TearDown() override {
        if (pc) pc->close();
        if (v.process) expect_ends(v, 0);  // it leaves once the PC hangs up
    }
    // Wake-up at `rate` and the ready byte back.
    void wake_up(uint32_t rate) {
        ASSERT_TRUE(pc->set_rate(rate));
        ASSERT_TRUE(pc->send(kWakeUp));
        EXPECT_EQ(pc->receive(1, kAnswerMs), std::vector<uint8_t>{wire::kReady});
    }
    // Sends `bytes` and waits until vmodem has read them. A pseudo-terminal
    // keeps no rate with the bytes: vmodem reads each at the rate the slave
    // has when it reads it, so the rate may change only after that (as the
    // PC drains its line for 2 ticks after the sync byte).
    void send_and_see_read(const std::vector<uint8_t>& bytes) {
        const long long before = bytes_read(v.process->pid());
        ASSERT_GE(before, 0) << "no /proc/" << v.process->pid() << "/io to count its reads";
        ASSERT_TRUE(pc->send(bytes));
        const long long deadline = now_ms() + kAnswerMs;
        while (bytes_read(v.process->pid()) < before + static_cast<long long>(bytes.size())) {
            ASSERT_LT(now_ms(), deadline) << "vmodem did not read what the PC sent";
            timespec pause{0, 1'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    // The first exchanges at `rate`: wake-up and ready byte, the sync byte at
    // 19,200 and its answer at 9,600, the identification at `rate`; then the
    // refusal sends vmodem back to its idle loop. `late`: vmodem is stopped
    // for 120 ms as its identification falls due (50 ms after the sync
    // answer), so that its model's bytes all fall due at once when it runs.
    void exchange(uint32_t rate, bool late = false) {
        ASSERT_NO_FATAL_FAILURE(wake_up(rate));
        ASSERT_TRUE(pc->set_rate(wire::kSyncRate));
        ASSERT_NO_FATAL_FAILURE(send_and_see_read({wire::kSync}));
        ASSERT_TRUE(pc->set_rate(wire::kAnswerRate));
        EXPECT_EQ(pc->receive(1, kAnswerMs), std::vector<uint8_t>{wire::kSync});
        if (late) {
            v.process->send_signal(SIGSTOP);
            timespec away{0, 120'000'000};
            nanosleep(&away, nullptr);
            v.process->send_signal(SIGCONT);
        }
        ASSERT_TRUE(pc->set_rate(rate));
        EXPECT_EQ(pc->receive(4, kAnswerMs), kIdentification);
        ASSERT_TRUE(pc->send({0}));
    }
    // The PC's end closed and vmodem ended: its byte log.
    std::string ended_log() {
        pc->close();
        pc.reset();
        expect_ends(v, 0);
        v.process.reset();
        return dir.read("log");
    }
    TempDir dir;
    Vmodem v;
    std::unique_ptr<TestEnd> pc;
};

TEST_F(VmodemRates, EachExchangeAtItsRateIsAnswered) {
    for (uint32_t rate : {9600u, 57600u}) {
        SCOPED_TRACE(rate);
        ASSERT_NO_FATAL_FAILURE(exchange(rate));
    }
}

// The times (ns) of vmodem's log lines of one way ("rx", "tx"), in order.
std::vector<long long> logged(const std::string& log, const std::string& which) {
    std::istringstream in(log);
    std::vector<long long> out;
    std::string way, byte;
    for (long long t; in >> t >> way >> byte;) {
        if (way == which) out.push_back(t);
    }
    return out;
}

// At 9,600 bit/s, and the model's turnaround after the wake-up.
constexpr long long kFrameNs = 10'000'000'000LL / 9600;
constexpr long long kTurnaroundNs = 1'000'000;

// A wake-up written at once is read at once: vmodem hands its bytes to the
// modem a frame apart, the last as it was read, not before. The ready byte
// then ends its frame a turnaround (1 ms) and a frame after that, however
// late vmodem was; handed a frame early, it would come a frame sooner.
TEST_F(VmodemRates, TheReadyByteComesATurnaroundAndAFrameAfterTheWakeUpWasRead) {
    // A byte no wake-up starts with, read first: vmodem watches the line
    // now, and reads the wake-up as it comes rather than after it waited.
    // The wake-up follows after a pause of more than its ten frames, so that
    // none of its bytes is pushed back behind that byte's frame.
    ASSERT_TRUE(pc->set_rate(9600));
    ASSERT_NO_FATAL_FAILURE(send_and_see_read({0x00}));
    timespec quiet{0, 30'000'000};
    nanosleep(&quiet, nullptr);
    ASSERT_NO_FATAL_FAILURE(wake_up(9600));
    const std::string log = ended_log();
    std::vector<long long> rx = logged(log, "rx"), tx = logged(log, "tx");
    ASSERT_EQ(rx.size(), kWakeUp.size() + 1) << log;
    ASSERT_EQ(tx.size(), 1u) << log;
    EXPECT_GE(tx[0] - rx.back(), kTurnaroundNs + kFrameNs - 50'000) << log;
}

// A wake-up read right after another byte: its bytes reach the modem a
// frame apart after that byte's, as a UART takes them, so the last of them
// ten frames after it at the least, and the ready byte a turnaround and a
// frame after that.
TEST_F(VmodemRates, BytesReadRightAfterAnotherStillReachTheModelAFrameApart) {
    ASSERT_TRUE(pc->set_rate(9600));
    ASSERT_NO_FATAL_FAILURE(send_and_see_read({0x00}));
    ASSERT_NO_FATAL_FAILURE(wake_up(9600));
    const std::string log = ended_log();
    std::vector<long long> rx = logged(log, "rx"), tx = logged(log, "tx");
    ASSERT_EQ(rx.size(), kWakeUp.size() + 1) << log;
    ASSERT_EQ(tx.size(), 1u) << log;
    EXPECT_GE(tx[0] - rx[0], 10 * kFrameNs + kTurnaroundNs + kFrameNs - 50'000) << log;
}

// Late (kept off a core), vmodem still sends its answer a frame apart: its
// model's bytes fell due together, and a device's line end at the PC, which
// paces what it hands its UART, would hide bytes that came at once.
TEST_F(VmodemRates, AnAnswerDueWhileVmodemWasStoppedStillGoesAFrameApart) {
    ASSERT_NO_FATAL_FAILURE(exchange(9600, true));
    // The identification's bytes as vmodem wrote them (its log: the host's
    // time of each write), each a frame at 9,600 bit/s after the one before.
    std::vector<long long> tx = logged(ended_log(), "tx");
    // Ready, sync answer, then the four.
    ASSERT_GE(tx.size(), 6u);
    for (size_t i = 3; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(tx[i] - tx[i - 1], kFrameNs * 9 / 10) << "the identification went unpaced";
    }
}

// What vmodem ignores shows in what comes next, without waiting for a
// silence: idle again, it answers a new wake-up with its ready byte first and
// goes through the whole exchange. Had it taken the garbled byte for the sync,
// it would have dropped that wake-up and sent its answer instead.
TEST_F(VmodemRates, SyncSentAtTheWrongRateIsGarbageToIt) {
    wake_up(38400);
    ASSERT_NO_FATAL_FAILURE(send_and_see_read({wire::kSync}));  // still at 38,400
    SCOPED_TRACE("a garbled sync goes unanswered");
    exchange(wire::kAnswerRate);
}

TEST_F(VmodemRates, AnswerHeardAtTheWrongRateIsGarbled) {
    wake_up(38400);
    ASSERT_TRUE(pc->set_rate(wire::kSyncRate));
    ASSERT_NO_FATAL_FAILURE(send_and_see_read({wire::kSync}));
    ASSERT_TRUE(pc->set_rate(38400));  // missed the change to 9,600
    EXPECT_EQ(pc->receive(1, kAnswerMs),
              std::vector<uint8_t>{emu::garble(wire::kSync, wire::kAnswerRate, 38400)});
    EXPECT_EQ(pc->receive(4, kAnswerMs), kIdentification) << "then the rate of the wake-up again";
}

// As above, ignored shows in what comes next: had vmodem taken this wake-up,
// its ready byte would come ahead of the right one's, and the right wake-up
// would reach it as a bad sync byte, so that no sync answer would follow.
TEST_F(VmodemRates, WakeUpAtARateNoModemKnowsIsIgnored) {
    termios t;
    ASSERT_EQ(tcgetattr(pc->fd(), &t), 0);
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    ASSERT_EQ(tcsetattr(pc->fd(), TCSANOW, &t), 0);
    ASSERT_NO_FATAL_FAILURE(send_and_see_read(kWakeUp));
    exchange(115200);  // and it still answers a right one
}

// The master of vmodem's device, in packet mode with EXTPROC set on the
// slave: every change vmodem makes to the slave's settings is an event on
// the master (a TIOCPKT_IOCTL status), so the test wakes when a rate is set
// instead of looking now and then, and keeps every rate it saw, in order.
class WatchedMaster {
  public:
    explicit WatchedMaster(int fd) : fd_(fd) {
        int on = 1;
        ok_ = ioctl(fd_, TIOCPKT, &on) == 0;
        termios t;
        ok_ = ok_ && tcgetattr(fd_, &t) == 0;
        cfmakeraw(&t);
        t.c_lflag |= EXTPROC;
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        t.c_cflag |= CLOCAL | CREAD;
        // A rate that vmodem never picks, so that its own choice shows.
        cfsetispeed(&t, B300);
        cfsetospeed(&t, B300);
        ok_ = ok_ && tcsetattr(fd_, TCSANOW, &t) == 0;
        note_rate();
    }
    ~WatchedMaster() { close(); }
    WatchedMaster(const WatchedMaster&) = delete;
    WatchedMaster& operator=(const WatchedMaster&) = delete;

    bool ok() const { return ok_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(const std::vector<uint8_t>& bytes) {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    uint32_t rate() const {
        termios t;
        return tcgetattr(fd_, &t) == 0 ? speed_rate(cfgetospeed(&t)) : 0;
    }
    // Takes each packet as it comes until `done` holds; false at the deadline.
    template <class Done>
    bool until(Done done, int ms) {
        const long long deadline = now_ms() + ms;
        while (!done()) {
            const long long left = deadline - now_ms();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            uint8_t b[256];
            const ssize_t n = ::read(fd_, b, sizeof b);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) return false;
            if (b[0] == TIOCPKT_DATA) data.insert(data.end(), b + 1, b + n);
            note_rate();  // a status packet: the slave's settings were set
        }
        return true;
    }
    bool wait_rate(uint32_t r, int ms) {
        return until([&] { return rates.back() == r; }, ms);
    }
    bool wait_bytes(size_t n, int ms) {
        return until([&] { return data.size() >= n; }, ms);
    }

    std::vector<uint8_t> data;    // what vmodem sent
    std::vector<uint32_t> rates;  // each rate the slave was seen at, from the start

  private:
    void note_rate() {
        const uint32_t r = rate();
        if (rates.empty() || rates.back() != r) rates.push_back(r);
    }
    int fd_ = -1;
    bool ok_ = false;
};

// A pseudo-terminal slave as vmodem's device, the test on the master: the
// rate vmodem sets on its device shows on the master.
class VmodemDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m, 0);
        ASSERT_EQ(grantpt(m), 0);
        ASSERT_EQ(unlockpt(m), 0);
        char name[128];
        ASSERT_EQ(ptsname_r(m, name, sizeof name), 0);
        device = name;
        pc = std::make_unique<WatchedMaster>(m);
        ASSERT_TRUE(pc->ok());
    }
    std::string device;
    std::unique_ptr<WatchedMaster> pc;
};

// The 9,600 bit/s that the modem listens at while it holds its sync answer
// back lasts only that hold: at the default 0.3 s a test stalled longer
// right after its sync byte would see the rate after it. The hold is made
// 3 s here, and each rate is taken as vmodem sets it.
TEST_F(VmodemDevice, SpeedFollowsWhatTheModemListensAt) {
    Process p(kVmodem, {"--device", device, "--rate", "38400", "sync-wait=3"}, {});
    ASSERT_TRUE(pc->wait_rate(38400, kStartMs)) << "the wake-up rate first";
    ASSERT_TRUE(pc->send(kWakeUp));
    ASSERT_TRUE(pc->wait_bytes(1, kAnswerMs));
    EXPECT_EQ(pc->data, std::vector<uint8_t>{wire::kReady});
    EXPECT_TRUE(pc->wait_rate(wire::kSyncRate, kAnswerMs));
    ASSERT_TRUE(pc->send({wire::kSync}));
    EXPECT_TRUE(pc->wait_rate(wire::kAnswerRate, kAnswerMs));
    ASSERT_TRUE(pc->wait_bytes(6, kAnswerMs));
    std::vector<uint8_t> answer = {wire::kReady, wire::kSync};
    answer.insert(answer.end(), kIdentification.begin(), kIdentification.end());
    EXPECT_EQ(pc->data, answer);
    EXPECT_TRUE(pc->wait_rate(38400, kAnswerMs));
    // In that order; the ready byte still on its way when the modem starts
    // to listen for the sync byte flips the rate back for its own frame.
    const std::vector<uint32_t> order = {38400, wire::kSyncRate, wire::kAnswerRate, 38400};
    size_t found = 0;
    for (uint32_t r : pc->rates) {
        if (found < order.size() && r == order[found]) ++found;
    }
    EXPECT_EQ(found, order.size()) << ::testing::PrintToString(pc->rates);
    pc->close();  // the line is gone under it
    Outcome o = p.finish(kExitMs);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.code, 1);
    // The kernel marks the slave's other side closed before it hangs the
    // slave up: a read in between fails with EIO, one after reads nothing
    // and the poll says hung up. Which one vmodem meets is the scheduler's
    // doing; it failed this test on a loaded machine (the test stopped
    // while it closed its end makes it likely).
    const std::string lost = "vmodem: lost " + device + ": ";
    const std::string advice = "; check the cable and the device\n";
    EXPECT_TRUE(o.err == lost + "hung up" + advice ||
                o.err == lost + "read failed (Input/output error)" + advice)
        << o.err;
}

TEST_F(VmodemDevice, ASecondOneFindsTheDeviceBusy) {
    Process first(kVmodem, {"--device", device, "--seconds", "20"}, {});
    ASSERT_TRUE(pc->wait_rate(57600, kStartMs)) << "the default wake-up rate";
    Process second(kVmodem, {"--device", device}, {});
    Outcome o = second.finish(kExitMs);
    EXPECT_EQ(o.code, 2);
    // Busy by the lock (root) or by the exclusive mode (anyone else).
    EXPECT_EQ(o.err.rfind("vmodem: cannot open " + device + ": ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("usy"), std::string::npos) << o.err;
    first.send_signal(SIGTERM);
    EXPECT_EQ(first.finish(kExitMs).code, 0);
}

}  // namespace
}  // namespace e2e_real
