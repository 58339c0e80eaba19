// vmodem itself on the real clock: its arguments, how long it lives, and the
// rates on the line, driven byte by byte from the test's own end of a
// pseudo-terminal.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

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

TEST(VmodemLifetime, EndsAfterItsSecondsWhenNobodyComes) {
    Vmodem v = start_vmodem({"--pty", "--seconds", "0.3"});
    EXPECT_EQ(v.slave.rfind("/dev/", 0), 0u) << v.slave;
    expect_ends(v, 0);
}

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
        v = start_vmodem({"--pty"});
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
    // refusal sends vmodem back to its idle loop.
    void exchange(uint32_t rate) {
        ASSERT_NO_FATAL_FAILURE(wake_up(rate));
        ASSERT_TRUE(pc->set_rate(wire::kSyncRate));
        ASSERT_NO_FATAL_FAILURE(send_and_see_read({wire::kSync}));
        ASSERT_TRUE(pc->set_rate(wire::kAnswerRate));
        EXPECT_EQ(pc->receive(1, kAnswerMs), std::vector<uint8_t>{wire::kSync});
        ASSERT_TRUE(pc->set_rate(rate));
        EXPECT_EQ(pc->receive(4, kAnswerMs), kIdentification);
        ASSERT_TRUE(pc->send({0}));
    }
    Vmodem v;
    std::unique_ptr<TestEnd> pc;
};

TEST_F(VmodemRates, EachExchangeAtItsRateIsAnswered) {
    for (uint32_t rate : {9600u, 57600u}) {
        SCOPED_TRACE(rate);
        ASSERT_NO_FATAL_FAILURE(exchange(rate));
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
        pc = std::make_unique<TestEnd>(m);
        // Settings made here are the slave's, vmodem's device: a rate that
        // vmodem never picks, so that its own choice shows.
        termios t;
        ASSERT_EQ(tcgetattr(m, &t), 0);
        cfsetispeed(&t, B300);
        cfsetospeed(&t, B300);
        ASSERT_EQ(tcsetattr(m, TCSANOW, &t), 0);
    }
    std::string device;
    std::unique_ptr<TestEnd> pc;
};

TEST_F(VmodemDevice, SpeedFollowsWhatTheModemListensAt) {
    Process p(kVmodem, {"--device", device, "--rate", "38400"}, {});
    ASSERT_TRUE(pc->wait_rate(38400, kStartMs)) << "the wake-up rate first";
    ASSERT_TRUE(pc->send(kWakeUp));
    EXPECT_EQ(pc->receive(1, kAnswerMs), std::vector<uint8_t>{wire::kReady});
    EXPECT_TRUE(pc->wait_rate(wire::kSyncRate, kAnswerMs));
    ASSERT_TRUE(pc->send({wire::kSync}));
    EXPECT_TRUE(pc->wait_rate(wire::kAnswerRate, kAnswerMs));
    EXPECT_EQ(pc->receive(1, kAnswerMs), std::vector<uint8_t>{wire::kSync});
    EXPECT_EQ(pc->receive(4, kAnswerMs), kIdentification);
    EXPECT_EQ(pc->rate(), 38400u);
    pc->close();  // the line is gone under it
    Outcome o = p.finish(kExitMs);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "vmodem: lost " + device + ": hung up; check the cable and the device\n");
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
