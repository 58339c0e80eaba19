// The host serial device line end on a pseudo-terminal pair: the program's
// side is the slave, the test plays the far end on the master.

#include "host/serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/emu.h"

namespace {

using host::SerialDevice;

// The PC's side of the wire, without a UART: records what reaches it.
class RecordingPort : public emu::Port {
  public:
    struct Byte {
        emu::Nanos at;
        uint8_t byte;
        uint32_t rate;
    };
    void to_pc(uint8_t byte, uint32_t rate) override {
        bytes.push_back({emu::Machine::current().now(), byte, rate});
    }
    // attach takes its rate from here, so a test that wants another one sets the field before
    // open_device.
    uint32_t pc_rate() const override { return rate; }
    int number() const override { return 2; }
    std::vector<uint8_t> values() const {
        std::vector<uint8_t> v;
        for (const Byte& b : bytes) v.push_back(b.byte);
        return v;
    }
    std::vector<Byte> bytes;
    uint32_t rate = 57600;
};

class HostSerial : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[256];
        // slave_ stays open until TearDown, so the pty does not hang up when the device closes its
        // own descriptor, and settings() still works after finish.
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        path_ = name;
        fcntl(master_, F_SETFL, O_NONBLOCK);
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    }
    void TearDown() override {
        close(master_);
        close(slave_);
    }
    void open_device() {
        // A failed assertion returns from this helper alone: attach is skipped, but the calling
        // test goes on.
        ASSERT_TRUE(device_.open(path_.c_str())) << device_.reason() << "; " << device_.advice();
        device_.attach(port_);
    }
    termios settings() {
        termios t{};
        EXPECT_EQ(tcgetattr(master_, &t), 0);  // a pty master reports the slave's settings
        return t;
    }
    std::string read_master() {
        std::string out;
        pollfd p{master_, POLLIN, 0};
        // The pty hands bytes over asynchronously: wait a little for the first.
        while (poll(&p, 1, out.empty() ? 1000 : 50) == 1) {
            char buffer[256];
            ssize_t n = read(master_, buffer, sizeof buffer);
            // After a hang-up poll keeps returning 1 while read fails or gives nothing; without
            // this the loop would never end.
            if (n <= 0) break;
            out.append(buffer, n);
        }
        return out;
    }
    // What the far end sends: the device reads it as a halt would when poll
    // says so, and the machine's clock runs on until it has all reached the PC.
    void far_end_sends(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        size_t wanted = port_.bytes.size() + bytes.size();
        // Two clocks run here: poll waits in real time, up to 100 ms a round, while run_until
        // moves the machine's time by a second. That second passes even when poll finds nothing,
        // so bytes the device has read but not yet paced out still arrive. After fifty rounds it
        // gives up quietly, and the caller's comparison shows what is short.
        for (int tries = 0; tries < 50 && port_.bytes.size() < wanted; ++tries) {
            pollfd p{device_.host_fd(), POLLIN, 0};
            if (poll(&p, 1, 100) == 1) device_.host_ready();
            machine_.run_until(machine_.now() + emu::kSecond);
        }
    }

    emu::Machine machine_;  // outlives the device and its timers
    RecordingPort port_;
    SerialDevice device_;
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    termios before_{};
};

TEST_F(HostSerial, RawEightNOneWithoutFlowControl) {
    open_device();
    termios t = settings();
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | IXANY)) << "the modem's XON/XOFF are the program's";
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
    // With VMIN and VTIME both zero a read returns at once with whatever is there, even nothing,
    // so it cannot stall the machine.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(HostSerial, SpeedFollowsThePcsRate) {
    open_device();
    struct Case {
        uint32_t pc_rate;
        speed_t speed;
        uint32_t device_rate;
    };
    // 23040 lies 3840 from 19200 and 15360 from 38400; 16457 lies 2743 from 19200 and 6857 from
    // 9600: both go to the nearer speed. 230400 comes down to 115200, the highest speed expected
    // here.
    const Case cases[] = {
        {9600, B9600, 9600},    {19200, B19200, 19200},    {38400, B38400, 38400},
        {57600, B57600, 57600}, {115200, B115200, 115200}, {23040, B19200, 19200},
        {16457, B19200, 19200}, {1200, B1200, 1200},       {230400, B115200, 115200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pc_rate);
        device_.rate_changed(c.pc_rate);
        termios t = settings();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(device_.device_rate(), c.device_rate);
    }
}

TEST_F(HostSerial, AttachTakesThePcsRate) {
    port_.rate = 38400;
    open_device();
    termios t = settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
}

TEST_F(HostSerial, BytesFromThePcReachTheFarEnd) {
    open_device();
    // The explicit length of 5 keeps the NUL and the 0xff after it; taken as a plain C string the
    // text would end at the carriage return.
    const std::string sent = std::string("AT\r\x00\xff", 5) + "\x11\x13";  // XON, XOFF
    for (char c : sent) device_.from_pc(static_cast<uint8_t>(c), 57600);
    machine_.run_until(machine_.now() + emu::kSecond);
    EXPECT_EQ(read_master(), sent);
}

TEST_F(HostSerial, BytesFromTheFarEndReachThePcPacedAtTheLineRate) {
    port_.rate = 9600;
    open_device();
    std::string sent = "\x13hello\x11";  // XOFF, text, XON: all pass unchanged
    // The values 0 to 99 include 3, 4 and 13, which a terminal in its usual settings takes as
    // interrupt, end of file and a carriage return to translate; they arrive unchanged only if
    // input is raw.
    for (int i = 0; i < 100; ++i) sent += static_cast<char>(i);
    far_end_sends(sent);
    std::vector<uint8_t> expected(sent.begin(), sent.end());
    ASSERT_EQ(port_.values(), expected);
    for (size_t i = 1; i < port_.bytes.size(); ++i) {
        SCOPED_TRACE(i);
        // Ten bits a byte (start, eight data, stop) at 9600 bit/s take about 1.04 ms. This is a
        // lower bound: a later byte passes, a bunched one does not.
        EXPECT_GE(port_.bytes[i].at - port_.bytes[i - 1].at, emu::bit_times(10, 9600));
        EXPECT_EQ(port_.bytes[i].rate, 9600u);
    }
}

TEST_F(HostSerial, SecondOpenIsRefusedAsBusy) {
    open_device();
    SerialDevice second;
    // The fixture's slave_ is already open on this pty when device_ opens it successfully, so an
    // open descriptor alone does not make a port busy.
    EXPECT_FALSE(second.open(path_.c_str()));
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(second.reason(), "busy: another program is using it");
}

TEST_F(HostSerial, OpenAgainAfterFinish) {
    open_device();
    device_.finish();
    SerialDevice second;
    EXPECT_TRUE(second.open(path_.c_str())) << second.reason();
}

TEST_F(HostSerial, FinishPutsTheSettingsBack) {
    open_device();
    device_.rate_changed(115200);
    device_.finish();
    EXPECT_FALSE(device_.is_open());
    termios t = settings();
    EXPECT_EQ(t.c_iflag, before_.c_iflag);
    EXPECT_EQ(t.c_oflag, before_.c_oflag);
    EXPECT_EQ(t.c_lflag, before_.c_lflag);
    EXPECT_EQ(t.c_cflag, before_.c_cflag);
    EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&before_));
}

TEST_F(HostSerial, OpenFailuresSayWhyAndWhatToDo) {
    struct Case {
        const char* path;
        const char* reason;
    };
    const Case cases[] = {
        {"/nonexistent/ttyUSB0", "No such file or directory"},
        {"/dev/null", "not a serial device or terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SerialDevice d;
        EXPECT_FALSE(d.open(c.path));
        EXPECT_EQ(d.reason(), c.reason);
        EXPECT_FALSE(d.advice().empty());
        EXPECT_EQ(d.host_fd(), -1);
    }
}

TEST_F(HostSerial, FarEndClosingStopsTheWatch) {
    open_device();
    EXPECT_GE(device_.host_fd(), 0);
    // Closing the master hangs up the slave side, even though slave_ is still open.
    close(master_);
    master_ = open("/dev/null", O_RDONLY);  // keep TearDown's close harmless
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    int saved = dup(STDERR_FILENO);
    dup2(err[1], STDERR_FILENO);
    device_.host_ready();
    device_.host_ready();  // said once
    dup2(saved, STDERR_FILENO);
    close(saved);
    // stderr already points back to its old place, so this closes the last write end: the read
    // below then gets end of file instead of blocking when nothing was said.
    close(err[1]);
    char said[512] = {};
    ssize_t n = read(err[0], said, sizeof said - 1);
    close(err[0]);
    EXPECT_EQ(device_.host_fd(), -1) << "a hung-up device would wake every halt";
    // The whole text is compared, so a second message would fail the test. A failed read, -1,
    // becomes an empty string rather than a huge length.
    EXPECT_EQ(std::string(said, n > 0 ? n : 0),
              "gev: lost " + path_ + ": hung up; check the cable and the device\n");
}

}  // namespace
