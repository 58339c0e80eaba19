// The host serial line: open, lock, raw 8N1, rates, pacing queries, reads,
// writes, bounded drains and the put-back, for gev and vmodem alike.
#include "hostline/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "hostline/tty.h"
#include "platform/emu.h"

namespace host {

namespace {

// Unix98 pseudo-terminal slaves have majors 136 to 143; the old BSD ones 3.
bool is_pty_slave(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    unsigned m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || m == 3;
}

// What a fatal signal must put back, filled in completely before `held` is
// set and cleared before the slot is reused: the handler reads it any time.
struct Held {
    volatile sig_atomic_t held = 0;
    int fd = -1;
    termios saved{};
    bool serial = false;
    serial_struct saved_serial{};
    bool control = false;
    int saved_control = 0;
};
constexpr int kHeldLines = 8;
Held held_lines[kHeldLines];

int hold(int fd, const termios& saved, bool serial, const serial_struct& saved_serial, bool control,
         int saved_control) {
    for (int i = 0; i < kHeldLines; ++i) {
        Held& h = held_lines[i];
        if (h.held) continue;
        h.fd = fd;
        h.saved = saved;
        h.serial = serial;
        h.saved_serial = saved_serial;
        h.control = control;
        h.saved_control = saved_control;
        h.held = 1;
        return i;
    }
    return -1;
}

}  // namespace

void set_program_name(const char* name) {
    emu::set_program_name(name);
}

void say(const std::string& line) {
    emu::say("%s", line.c_str());
}

void restore_lines_now() {
    for (Held& h : held_lines) {
        if (!h.held) continue;
        h.held = 0;
        tcflush(h.fd, TCOFLUSH);
        tcsetattr(h.fd, TCSANOW, &h.saved);
        if (h.serial) ioctl(h.fd, TIOCSSERIAL, &h.saved_serial);
        if (h.control) ioctl(h.fd, TIOCMSET, &h.saved_control);
        ioctl(h.fd, TIOCNXCL);
        ::close(h.fd);  // drops the flock
    }
}

SerialLine::~SerialLine() {
    close();
}

std::string SerialLine::failure() const {
    return "cannot open " + path_ + ": " + reason_ + "; " + advice_;
}

bool SerialLine::fail(const char* step, int error) {
    if (error == EWOULDBLOCK && std::strcmp(step, "lock") == 0) {
        reason_ = "busy: another program is using it";
        advice_ = "close that program or choose another device";
    } else if (error == ENOTTY && std::strcmp(step, "open") == 0) {
        reason_ = "not a serial device or terminal";
        advice_ = "give the path of a serial device or a pseudo-terminal";
    } else {
        reason_ = std::strcmp(step, "open") == 0
                      ? std::string(strerror(error))
                      : std::string(step) + " failed (" + strerror(error) + ")";
        switch (error) {
            case ENOENT:
            case ENXIO:
            case ENODEV:
                advice_ = "check the device name and that the adapter is plugged in";
                break;
            case EACCES:
            case EPERM:
                advice_ =
                    "it needs read and write permission (add your user to its group, often "
                    "dialout)";
                break;
            case EBUSY:
                advice_ =
                    "another program is using it; close that program or choose another device";
                break;
            case EIO:
                advice_ = "the port does not answer (no UART behind it?); choose another device";
                break;
            default:
                advice_ = "check the device, or wire the port to modem";
                break;
        }
    }
    if (fd_ >= 0) {
        if (restore_) tcsetattr(fd_, TCSANOW, &saved_);
        restore_ = false;
        ::close(fd_);  // also drops the lock and the exclusive mode
        fd_ = -1;
    }
    kind_ = Kind::closed;
    return false;
}

void SerialLine::apply(const termios& t, int when) {
    if (tcsetattr(fd_, when, &t) != 0) {
        int error = errno;
        say("cannot set " + path_ + " to " + std::to_string(rate_) + " bit/s: " + strerror(error));
    }
}

bool SerialLine::open(const std::string& path, uint32_t rate) {
    close();
    path_ = path;
    reason_.clear();
    advice_.clear();
    lost_ = false;
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return fail("open", errno);
    if (isatty(fd_) != 1) return fail("open", ENOTTY);
    // TIOCEXCL keeps other opens out, but not root's; the lock does.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return fail("lock", errno);
    if (ioctl(fd_, TIOCEXCL) != 0) return fail("taking it for exclusive use", errno);
    if (tcgetattr(fd_, &saved_) != 0) return fail("reading its settings", errno);
    restore_ = true;
    kind_ = is_pty_slave(fd_) ? Kind::pty_slave : Kind::device;
    termios t = saved_;
    tty::make_raw_8n1(t);
    rate_ = rate;
    cfsetispeed(&t, tty::speed_code(rate));
    cfsetospeed(&t, tty::speed_code(rate));
    if (tcsetattr(fd_, TCSANOW, &t) != 0) return fail("setting it up", errno);
    if (kind_ == Kind::device) {
        // A USB adapter holds received bytes (an XOFF too) for its latency
        // timer, 16 ms by default, unless asked for low latency. Drivers
        // that do not take the request simply keep their timing.
        ask_low_latency();
        save_control();
    }
    slot_ = hold(fd_, saved_, serial_saved_, saved_serial_, control_saved_, saved_control_);
    return true;
}

bool SerialLine::open_pty(std::string& slave, uint32_t rate) {
    close();
    lost_ = false;
    path_ = "a new pseudo-terminal";
    fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return fail("opening", errno);
    if (grantpt(fd_) != 0) return fail("granting it", errno);
    if (unlockpt(fd_) != 0) return fail("unlocking it", errno);
    char name[128];
    if (ptsname_r(fd_, name, sizeof name) != 0) return fail("naming it", errno);
    slave = name;
    path_ = name;
    kind_ = Kind::pty_master;
    // Settings made on the master are the slave's. Raw until the program
    // on the slave says otherwise, so nothing is echoed or translated.
    termios t;
    if (tcgetattr(fd_, &t) == 0) {
        tty::make_raw_8n1(t);
        rate_ = rate;
        cfsetispeed(&t, tty::speed_code(rate));
        cfsetospeed(&t, tty::speed_code(rate));
        tcsetattr(fd_, TCSANOW, &t);
    }
    return true;
}

// A USB adapter holds received bytes (an XOFF too) for its latency timer,
// 16 ms by default, unless asked for low latency (1 ms on an FTDI). Drivers
// that refuse the request keep their timing; latency_note() says why.
void SerialLine::ask_low_latency() {
    low_latency_ = false;
    latency_note_.clear();
    serial_struct s{};
    if (ioctl(fd_, TIOCGSERIAL, &s) != 0) {
        latency_note_ = std::string("its driver has no serial settings (") + strerror(errno) + ")";
        return;
    }
    saved_serial_ = s;
    if (!(s.flags & ASYNC_LOW_LATENCY)) {
        s.flags |= ASYNC_LOW_LATENCY;
        if (ioctl(fd_, TIOCSSERIAL, &s) != 0) {
            latency_note_ = std::string("its driver refused low latency (") + strerror(errno) + ")";
            return;
        }
        serial_saved_ = true;
        // Some drivers take the request and ignore it: read it back.
        if (ioctl(fd_, TIOCGSERIAL, &s) != 0 || !(s.flags & ASYNC_LOW_LATENCY)) {
            latency_note_ = "its driver ignored the request for low latency";
            return;
        }
    }
    int timer = latency_timer_ms();
    if (timer > 2) {
        latency_note_ = "its latency timer is " + std::to_string(timer) + " ms";
        return;
    }
    low_latency_ = true;
}

// An FTDI adapter's latency timer in ms, from sysfs; -1 where there is none.
int SerialLine::latency_timer_ms() const {
    char real[PATH_MAX];
    if (realpath(path_.c_str(), real) == nullptr) return -1;
    const char* name = std::strrchr(real, '/');
    std::string file = std::string("/sys/class/tty/") + (name != nullptr ? name + 1 : real) +
                       "/device/latency_timer";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[16] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 ? std::atoi(text) : -1;
}

void SerialLine::save_control() {
    control_saved_ = ioctl(fd_, TIOCMGET, &saved_control_) == 0;
}

void SerialLine::set_rate(uint32_t rate) {
    if (fd_ < 0 || lost_ || rate == 0) return;
    rate_ = rate;
    termios t;
    speed_t code = tty::speed_code(rate);
    if (tcgetattr(fd_, &t) != 0 || cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0) {
        int error = errno;
        say("cannot set " + path_ + " to " + std::to_string(rate) + " bit/s: " + strerror(error));
        return;
    }
    apply(t, TCSADRAIN);  // bytes already on their way go at the old rate
}

uint32_t SerialLine::far_rate() const {
    termios t;
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return 0;
    return tty::rate_of(cfgetospeed(&t));
}

void SerialLine::set_control(int dtr, int rts) {
    if (fd_ < 0 || lost_ || kind_ != Kind::device) return;
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) != 0) return;  // a port without modem lines
    int want = lines;
    if (dtr >= 0) want = dtr ? (want | TIOCM_DTR) : (want & ~TIOCM_DTR);
    if (rts >= 0) want = rts ? (want | TIOCM_RTS) : (want & ~TIOCM_RTS);
    if (want != lines) ioctl(fd_, TIOCMSET, &want);
}

int SerialLine::queued() const {
    if (fd_ < 0 || kind_ != Kind::device) return 0;
    int n = 0;
    if (ioctl(fd_, TIOCOUTQ, &n) != 0) return 0;
    // A driver's negative answer counts as nothing held, one past any
    // driver's buffer as the most: sums with it cannot overflow, and the
    // trace's reader takes it (seven digits).
    constexpr int kMostQueued = 9'999'999;
    return n < 0 ? 0 : n > kMostQueued ? kMostQueued : n;
}

void SerialLine::mark_lost() {
    lost_ = true;
    if (lost_hook_ != nullptr) lost_hook_(lost_context_);
}

void SerialLine::lose(const char* what, int error) {
    if (lost_) return;
    std::string why = error != 0 ? std::string(" (") + strerror(error) + ")" : std::string();
    say("lost " + path_ + ": " + what + why + "; check the cable and the device");
    mark_lost();
}

ssize_t SerialLine::write_some(const uint8_t* data, size_t size) {
    if (fd_ < 0 || lost_) return -1;
    for (;;) {
        ssize_t n = ::write(fd_, data, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        lose("write failed", errno);
        return -1;
    }
}

bool SerialLine::hung_up() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

ssize_t SerialLine::read_some(uint8_t* data, size_t size) {
    if (fd_ < 0 || lost_) return -1;
    for (;;) {
        ssize_t n = ::read(fd_, data, size);
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            if (kind_ == Kind::pty_master && errno == EIO) {
                mark_lost();  // the program on the slave closed it: no fault of the line
            } else {
                lose("read failed", errno);
            }
            return -1;
        }
        // Nothing to read (raw mode with VMIN 0 reads 0): a hang-up shows only
        // in poll, and would wake every wait for ever.
        if (kind_ != Kind::pty_master && hung_up()) {
            lose("hung up", 0);
            return -1;
        }
        return 0;
    }
}

void SerialLine::drain(int64_t limit_ns) {
    if (fd_ < 0 || lost_ || kind_ != Kind::device) return;
    int64_t deadline = emu::monotonic_ns() + limit_ns;
    while (queued() > 0 && emu::monotonic_ns() < deadline) {
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    // Still held (flow control, a stuck adapter): dropped, so that putting
    // the settings back cannot wait for ever.
    if (queued() > 0) tcflush(fd_, TCOFLUSH);
}

void SerialLine::close() {
    if (fd_ < 0) {
        kind_ = Kind::closed;
        return;
    }
    if (slot_ >= 0) held_lines[slot_].held = 0;
    slot_ = -1;
    if (restore_) {
        drain(500'000'000);
        // The device has sent everything (or it was dropped), so TCSADRAIN
        // returns at once, and a byte still in the UART keeps its speed.
        tcsetattr(fd_, kind_ == Kind::device ? TCSADRAIN : TCSANOW, &saved_);
    }
    restore_ = false;
    if (serial_saved_) ioctl(fd_, TIOCSSERIAL, &saved_serial_);
    serial_saved_ = false;
    if (control_saved_) ioctl(fd_, TIOCMSET, &saved_control_);
    control_saved_ = false;
    if (kind_ != Kind::pty_master) {
        ioctl(fd_, TIOCNXCL);
        flock(fd_, LOCK_UN);
    }
    ::close(fd_);
    fd_ = -1;
    kind_ = Kind::closed;
}

}  // namespace host
