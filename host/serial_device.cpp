#include "host/serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dos/host.h"
#include "host/tty.h"

namespace host {

namespace {

// At most this many bytes wait in the kernel beyond the emulated UART, so
// that the modem's XOFF stops the PC's sending within a byte or two.
constexpr int kInFlight = 2;
constexpr int kFrameBits = 10;  // start, 8 data, stop

emu::Nanos monotonic_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * emu::kSecond + t.tv_nsec;
}

void say(const std::string& line) {
    std::string text = "gev: " + line + "\n";
    dos::host::write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

SerialDevice::SerialDevice()
    : output_timer_(output_due, this, "host serial out"),
      input_timer_(input_due, this, "host serial in") {}

SerialDevice::~SerialDevice() {
    if (fd_ >= 0) {
        tcsetattr(fd_, TCSANOW, &saved_);
        dos::host::device_forget(saved_slot_);
        ::close(fd_);
    }
}

uint32_t SerialDevice::nearest_rate(uint32_t rate) {
    return host::tty::nearest_rate(rate);
}

bool SerialDevice::fail(const char* step, int error) {
    if (error == EWOULDBLOCK && std::strcmp(step, "lock") == 0) {
        reason_ = "busy: another program is using it";
        advice_ = "close that program or choose another device";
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
        ::close(fd_);  // also drops the lock
        fd_ = -1;
    }
    return false;
}

bool SerialDevice::open(const char* path) {
    path_ = path;
    reason_.clear();
    advice_.clear();
    gone_ = false;
    fd_ = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return fail("open", errno);
    if (isatty(fd_) != 1) {
        fail("open", ENOTTY);
        reason_ = "not a serial device or terminal";
        advice_ = "give the path of a serial device or a pseudo-terminal";
        return false;
    }
    // TIOCEXCL keeps other opens out, but not root's; the lock does.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return fail("lock", errno);
    ioctl(fd_, TIOCEXCL);
    if (tcgetattr(fd_, &saved_) != 0) return fail("reading its settings", errno);
    termios t = saved_;
    host::tty::make_raw_8n1(t);
    rate_ = 9600;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    if (tcsetattr(fd_, TCSANOW, &t) != 0) return fail("setting it up", errno);
    saved_slot_ = dos::host::device_remember(fd_, saved_);
    return true;
}

void SerialDevice::attach(emu::Port& port) {
    LineEnd::attach(port);
    rate_changed(port.pc_rate());
}

void SerialDevice::apply_rate() {
    termios t;
    speed_t code = host::tty::speed_code(rate_);
    // Bytes already on their way go at the old rate.
    if (tcgetattr(fd_, &t) != 0 || cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0 ||
        tcsetattr(fd_, TCSADRAIN, &t) != 0) {
        int error = errno;
        say("cannot set " + path_ + " to " + std::to_string(rate_) + " bit/s: " + strerror(error));
    }
}

void SerialDevice::rate_changed(uint32_t rate) {
    if (fd_ < 0 || gone_) return;
    flush_output(200);
    rate_ = nearest_rate(rate);
    apply_rate();
}

void SerialDevice::control_changed(uint8_t mcr) {
    if (fd_ < 0 || gone_) return;
    constexpr uint8_t kMcrDtr = 0x01;
    constexpr uint8_t kMcrRts = 0x02;
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) != 0) return;  // a pseudo-terminal has no lines
    lines = (mcr & kMcrDtr) ? (lines | TIOCM_DTR) : (lines & ~TIOCM_DTR);
    lines = (mcr & kMcrRts) ? (lines | TIOCM_RTS) : (lines & ~TIOCM_RTS);
    ioctl(fd_, TIOCMSET, &lines);
}

void SerialDevice::lost(const char* what, int error) {
    if (gone_) return;
    gone_ = true;
    output_timer_.disarm();
    std::string why = error != 0 ? std::string(" (") + strerror(error) + ")" : std::string();
    say("lost " + path_ + ": " + what + why + "; check the cable and the device");
}

void SerialDevice::from_pc(uint8_t byte, uint32_t rate) {
    (void)rate;  // the device runs at the rate of the last rate change
    if (fd_ < 0 || gone_) return;
    if (output_.room() == 0) flush_output(1000);
    if (output_.room() == 0) {
        lost("it takes no more output", 0);
        return;
    }
    output_.push(byte);
    send_pending();
}

void SerialDevice::send_pending() {
    while (!output_.empty() && !gone_) {
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0) queued = 0;
        if (queued >= kInFlight) break;
        uint8_t b = output_.front();
        ssize_t n = write(fd_, &b, 1);
        if (n == 1) {
            output_.pop();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else {
            lost("write failed", n < 0 ? errno : EIO);
        }
    }
    if (!output_.empty() && !gone_ && !output_timer_.armed())
        output_timer_.arm_in(emu::bit_times(kFrameBits, rate_));
}

void SerialDevice::output_due(void* self) {
    static_cast<SerialDevice*>(self)->send_pending();
}

bool SerialDevice::wait_writable(int milliseconds) {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    do {
        r = poll(&p, 1, milliseconds);
    } while (r < 0 && errno == EINTR);
    return r == 1 && (p.revents & POLLOUT);
}

// Hands every pending byte to the kernel, waiting for it at most about
// `milliseconds`, then waits (as long again at most) for the kernel's queue
// to empty.
void SerialDevice::flush_output(int milliseconds) {
    emu::Nanos deadline = monotonic_now() + milliseconds * (emu::kSecond / 1000);
    while (!output_.empty() && !gone_) {
        emu::Nanos left = deadline - monotonic_now();
        if (left <= 0 || !wait_writable(static_cast<int>(left / (emu::kSecond / 1000)) + 1)) break;
        uint8_t b = output_.front();
        ssize_t n = write(fd_, &b, 1);
        if (n == 1) {
            output_.pop();
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            lost("write failed", errno);
        }
    }
    deadline = monotonic_now() + milliseconds * (emu::kSecond / 1000);
    int queued = 0;
    while (!gone_ && ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 &&
           monotonic_now() < deadline) {
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
}

int SerialDevice::host_fd() const {
    // While the input ring is full, the kernel keeps the bytes: not watching
    // the device then keeps a halt from returning at once again and again.
    return (fd_ < 0 || gone_ || input_.room() == 0) ? -1 : fd_;
}

void SerialDevice::host_ready() {
    if (fd_ < 0 || gone_) return;
    uint8_t buffer[512];
    while (input_.room() > 0) {
        size_t want = static_cast<size_t>(input_.room()) < sizeof buffer
                          ? static_cast<size_t>(input_.room())
                          : sizeof buffer;
        ssize_t n = read(fd_, buffer, want);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) input_.push(buffer[i]);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            lost("read failed", errno);
            break;
        }
        // Nothing to read (raw mode with VMIN 0 reads 0): a hang-up shows only
        // in poll, and would wake every halt for ever.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) lost("hung up", 0);
        break;
    }
    if (!input_.empty() && !input_timer_.armed()) {
        emu::Nanos now = emu::Machine::current().now();
        input_timer_.arm(next_input_ > now ? next_input_ : now);
    }
}

// One byte to the UART per frame time at the device's rate, however the
// kernel delivered them: a burst read at once must not overrun the UART.
void SerialDevice::input_due(void* self) {
    SerialDevice& d = *static_cast<SerialDevice*>(self);
    if (d.input_.empty() || d.port_ == nullptr) return;
    uint8_t b = d.input_.front();
    d.input_.pop();
    d.port_->to_pc(b, d.rate_);
    d.next_input_ = emu::Machine::current().now() + emu::bit_times(kFrameBits, d.rate_);
    if (!d.input_.empty()) d.input_timer_.arm(d.next_input_);
}

void SerialDevice::finish() {
    if (fd_ < 0) return;
    flush_output(500);
    output_timer_.disarm();
    input_timer_.disarm();
    tcsetattr(fd_, TCSANOW, &saved_);
    dos::host::device_forget(saved_slot_);
    saved_slot_ = -1;
    ioctl(fd_, TIOCNXCL);
    flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace host
