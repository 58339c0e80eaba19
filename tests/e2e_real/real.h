// Shared pieces of the real-clock tests: the binaries, vmodem started on a
// fresh pseudo-terminal, gev wired to it, and a pseudo-terminal end the test
// drives itself.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/texts.h"
#include "support/vmodem_log.h"

namespace e2e_real {

using support::after_each_xoff;
using support::LogLine;
using support::median_read;
using support::most;
using support::now_ms;
using support::Outcome;
using support::Process;
using support::read_log;

inline const std::string kGev = GEV_BINARY;
inline const std::string kVmodem = VMODEM_BINARY;

// Deadlines of real time: generous, they only turn a hang into a failure.
constexpr int kStartMs = 10'000;
constexpr int kShortRunMs = 60'000;
constexpr int kExitMs = 10'000;
// From the loss of gev's device to gev's exit: the rest of the run goes on
// the virtual clock, a few ms as a rule; the slack is a loaded CI host's.
constexpr int kLossToExitMs = 3'000;

// A vmodem on a new pseudo-terminal; `slave` is empty when it did not say
// where.
struct Vmodem {
    std::unique_ptr<Process> process;
    std::string slave;
};

inline Vmodem start_vmodem(const std::vector<std::string>& args) {
    Vmodem v;
    v.process = std::make_unique<Process>(kVmodem, args, std::map<std::string, std::string>{});
    v.slave = v.process->first_line(kStartMs);
    return v;
}

// How many bytes process `pid` has read so far, all its reads together (the
// kernel's count in /proc/PID/io); -1 when that cannot be read.
inline long long bytes_read(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("rchar: ", 0) == 0) return std::stoll(line.substr(7));
    }
    return -1;
}

// The bytes vmodem read, in order.
inline std::vector<uint8_t> received(const std::vector<LogLine>& log) {
    std::vector<uint8_t> out;
    for (const LogLine& l : log)
        if (!l.tx) out.push_back(l.byte);
    return out;
}

// gev on the real clock with COM2 wired to `device` and nothing else wired,
// so the host's own serial ports are never touched.
inline std::map<std::string, std::string> real_wiring(const std::string& device) {
    return {{"GEV_CLOCK", "real"},
            {"GEV_COM1", "none"},
            {"GEV_COM2", device},
            {"GEV_COM3", "none"},
            {"GEV_COM4", "none"}};
}

inline speed_t speed_code(uint32_t rate) {
    switch (rate) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

inline uint32_t speed_rate(speed_t code) {
    for (uint32_t r : {9600u, 19200u, 38400u, 57600u, 115200u}) {
        if (speed_code(r) == code) return r;
    }
    return 0;
}

// One end of a serial line as a test drives it: raw 8N1 at a rate it sets,
// bytes written and read with real-time deadlines.
class TestEnd {
  public:
    explicit TestEnd(int fd) : fd_(fd) {
        termios t;
        if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
            t.c_cflag |= CLOCAL | CREAD;
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    static TestEnd open_path(const std::string& path) {
        return TestEnd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    }
    ~TestEnd() { close(); }
    TestEnd(TestEnd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    TestEnd(const TestEnd&) = delete;
    TestEnd& operator=(const TestEnd&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool set_rate(uint32_t rate) {
        termios t;
        return tcgetattr(fd_, &t) == 0 && cfsetispeed(&t, speed_code(rate)) == 0 &&
               cfsetospeed(&t, speed_code(rate)) == 0 && tcsetattr(fd_, TCSANOW, &t) == 0;
    }
    uint32_t rate() const {
        termios t;
        return tcgetattr(fd_, &t) == 0 ? speed_rate(cfgetospeed(&t)) : 0;
    }
    // Polls the rate until it is `rate`; false after `ms`.
    bool wait_rate(uint32_t rate, int ms) const {
        long long deadline = now_ms() + ms;
        while (this->rate() != rate) {
            if (now_ms() >= deadline) return false;
            timespec pause{0, 1'000'000};
            nanosleep(&pause, nullptr);
        }
        return true;
    }

    bool send(const std::vector<uint8_t>& bytes) {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Up to `count` bytes, whatever came before `ms` ran out; with `at`, when
    // each was read (CLOCK_MONOTONIC ns).
    std::vector<uint8_t> receive(size_t count, int ms, std::vector<long long>* at = nullptr) {
        std::vector<uint8_t> got;
        long long deadline = now_ms() + ms;
        while (got.size() < count) {
            long long left = deadline - now_ms();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            uint8_t b[64];
            ssize_t n = ::read(fd_, b, std::min(sizeof b, count - got.size()));
            if (n > 0) {
                got.insert(got.end(), b, b + n);
                if (at != nullptr) {
                    timespec t;
                    clock_gettime(CLOCK_MONOTONIC, &t);
                    at->insert(at->end(), static_cast<size_t>(n),
                               static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
                }
            } else if (n == 0 || errno != EAGAIN) {
                break;
            }
        }
        return got;
    }

  private:
    int fd_ = -1;
};

// A device gev is about to use, held open by the test (so that its far end
// stays up) with its settings taken before: afterwards it must be as it was.
class HeldDevice {
  public:
    explicit HeldDevice(const std::string& path) : path_(path), end_(TestEnd::open_path(path)) {
        ok_ = end_.ok() && tcgetattr(end_.fd(), &before_) == 0;
    }
    bool ok() const { return ok_; }
    int exclusive() const {
        int excl = -1;
        return ioctl(end_.fd(), TIOCGEXCL, &excl) == 0 ? excl : -1;
    }
    // Exclusive mode undone, the lock gone, the settings as they were.
    void expect_given_back() const {
        EXPECT_EQ(exclusive(), 0) << "exclusive mode undone";
        int probe = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(probe, 0) << path_;
        EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the lock is gone";
        ::close(probe);
        termios after;
        ASSERT_EQ(tcgetattr(end_.fd(), &after), 0);
        EXPECT_EQ(after.c_iflag, before_.c_iflag);
        EXPECT_EQ(after.c_oflag, before_.c_oflag);
        EXPECT_EQ(after.c_lflag, before_.c_lflag);
        EXPECT_EQ(after.c_cflag, before_.c_cflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before_));
    }

  private:
    std::string path_;
    TestEnd end_;
    termios before_{};
    bool ok_ = false;
};

// `binary` started as Process does, with core dumps off (a fault a test
// sends must not leave a core behind).
inline Process start_without_core(const std::string& binary, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env,
                                  const std::string& cwd) {
    std::vector<std::string> words = {"-c", "ulimit -c 0; exec \"$0\" \"$@\"", binary};
    words.insert(words.end(), args.begin(), args.end());
    return Process("/bin/sh", words, env, "", cwd);
}

}  // namespace e2e_real
