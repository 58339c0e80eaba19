// serial_sim_probe: a program that makes the calls a serial program makes on
// a device, one command per line of standard input, run under the serial
// device model by its tests. Each answer is one line ending in " #N", N
// counting the commands from 1 ("ready #0" first); a failure answers
// "-1 ERRNAME".
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// run() picks a function by the first word of a line, and that function reads its own arguments
// from what is left. Apart from statother and now, the commands work on the one descriptor in
// `device`, so open comes before them. Timed commands add the elapsed whole milliseconds to the
// answer of the call they time. The storm command has a signal handler use the same `device` and
// `settings` while the main loop is inside calls on them.
int device = -1;
termios settings{};  // as set at open: the rate commands change only the rate

long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string failed() {
    // Reads errno, so it has to run before another library call can change it.
    return std::string("-1 ") + strerrorname_np(errno);
}

std::string result(long r) {
    return r < 0 ? failed() : std::to_string(r);
}

speed_t code_of(unsigned rate) {
    switch (rate) {
        case 110:
            return B110;
        case 300:
            return B300;
        case 9600:
            return B9600;
        case 57600:
            return B57600;
        // An unlisted rate, or the 0 left by a missing argument, ends up as 115200.
        default:
            return B115200;
    }
}

// Empty but needed: the default action of SIGALRM would end the probe, while a handler lets the
// interrupted call return EINTR.
void on_alarm(int) {}

// A SIGALRM in `ms` (0: none) that interrupts the call it lands in.
void alarm_in(int ms) {
    struct sigaction a {};
    a.sa_handler = on_alarm;  // no SA_RESTART
    sigaction(SIGALRM, &a, nullptr);
    itimerval t{};
    // 1500 ms becomes 1 s and 500,000 us. The interval stays 0, so the timer fires once; with 0 ms
    // both parts are 0, which disarms it.
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
}

std::string open_device(std::istream& args) {
    std::string path, mode;
    args >> path >> mode;
    // A mode other than "block", or none, opens without blocking. O_NOCTTY keeps the device from
    // becoming the probe's controlling terminal.
    int flags = O_RDWR | O_NOCTTY | O_CLOEXEC | (mode == "block" ? 0 : O_NONBLOCK);
    device = open(path.c_str(), flags);
    if (device < 0) return failed();
    if (tcgetattr(device, &settings) != 0) return failed();
    cfmakeraw(&settings);
    // CLOCAL ignores the carrier line and CREAD turns the receiver on; cfmakeraw sets neither.
    settings.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    return result(tcsetattr(device, TCSANOW, &settings));
}

std::string set_rate(std::istream& args) {
    unsigned rate = 0;
    std::string when;
    int alarm_ms = 0;
    args >> rate >> when >> alarm_ms;
    // Working on a copy keeps `settings` at the opening rate, which on_storm puts back.
    termios t = settings;
    cfsetispeed(&t, code_of(rate));
    cfsetospeed(&t, code_of(rate));
    alarm_in(alarm_ms);
    long long start = now_ns();
    int r = tcsetattr(device, when == "drain" ? TCSADRAIN : TCSANOW, &t);
    // Built before the alarm is switched off, so that result() sees the errno of tcsetattr.
    std::string answer = result(r) + " " + std::to_string((now_ns() - start) / 1'000'000);
    // Without this a late alarm could interrupt a later command.
    alarm_in(0);
    return answer;
}

std::string stat_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return failed();
    return std::to_string(major(st.st_rdev)) + " " + std::to_string(minor(st.st_rdev));
}

std::string stat_other(std::istream& args) {
    std::string path;
    args >> path;
    // A descriptor of its own, closed again below, so `device` stays as it was.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed();
    std::string answer = stat_of(fd);
    close(fd);
    return answer;
}

// Byte i of what the probe sends.
uint8_t pattern(size_t i) {
    // Keeps the low 8 bits: i = 36 gives 253, i = 37 gives 260 and so 4. As 7 is odd, the values
    // repeat only after 256 bytes. sim_line.h has the same formula, and the two must agree.
    return static_cast<uint8_t>(i * 7 + 1);
}

std::string write_once(std::istream& args) {
    size_t n = 0;
    args >> n;
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = pattern(i);
    // A single write with no retry: the answer is below n when the device takes only a part.
    return result(write(device, bytes.data(), n));
}

// All of `n` bytes, waiting in poll for room.
std::string send_all(std::istream& args) {
    size_t n = 0;
    args >> n;
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = pattern(i);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(device, bytes.data() + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN) return failed();
        // Reached when the write took nothing or said EAGAIN. Any other error, EINTR included, has
        // already ended the command.
        pollfd p{device, POLLOUT, 0};
        if (poll(&p, 1, 10'000) != 1) return "-1 stalled";
    }
    return std::to_string(done);
}

std::string get_serial() {
    serial_struct s{};
    if (ioctl(device, TIOCGSERIAL, &s) != 0) return failed();
    std::ostringstream o;
    o << "type=" << s.type << " flags=" << s.flags << " xmit_fifo_size=" << s.xmit_fifo_size
      << " baud_base=" << s.baud_base << " closing_wait=" << s.closing_wait;
    return o.str();
}

std::string low_latency() {
    serial_struct s{};
    // TIOCSSERIAL hands over the whole struct, so the present values are read first and only the
    // one flag is added.
    ioctl(device, TIOCGSERIAL, &s);
    s.flags |= ASYNC_LOW_LATENCY;
    return result(ioctl(device, TIOCSSERIAL, &s));
}

std::string drain(std::istream& args) {
    int alarm_ms = 0;
    args >> alarm_ms;
    alarm_in(alarm_ms);
    long long start = now_ns();
    int r = tcdrain(device);
    std::string answer = result(r) + " " + std::to_string((now_ns() - start) / 1'000'000);
    alarm_in(0);
    return answer;
}

short events_of(const std::string& word) {
    // Looks for substrings, so "inout" asks for both. A word with neither asks for no events,
    // though poll still reports hangup and error.
    return static_cast<short>((word.find("in") != std::string::npos ? POLLIN : 0) |
                              (word.find("out") != std::string::npos ? POLLOUT : 0));
}

std::string revents_of(short r) {
    std::string s;
    if (r & POLLIN) s += "in,";
    if (r & POLLOUT) s += "out,";
    if (r & POLLHUP) s += "hup,";
    if (r & POLLERR) s += "err,";
    // Cuts the last comma: "in,hup," becomes "in,hup".
    return s.empty() ? "none" : s.substr(0, s.size() - 1);
}

// poll on the device beside standard error (never ready for input), so that
// the other entries of the same call are seen to be kept.
std::string poll_device(std::istream& args) {
    std::string events;
    int ms = 0;
    args >> events >> ms;
    pollfd p[2] = {{STDERR_FILENO, 0, 0}, {device, events_of(events), 0}};
    long long start = now_ns();
    int r = poll(p, 2, ms);
    if (r < 0) return failed();
    return std::to_string(r) + " " + revents_of(p[1].revents) + " " +
           std::to_string((now_ns() - start) / 1'000'000);
}

// Waits up to `ms` for input, then reads it: "COUNT TIME_NS".
std::string receive(std::istream& args) {
    int ms = 0;
    args >> ms;
    timespec t{ms / 1000, (ms % 1000) * 1'000'000L};
    pollfd p{device, POLLIN, 0};
    int r = ppoll(&p, 1, &t, nullptr);
    // Taken before the read, so it tells when the input was seen and not when it was copied.
    long long at = now_ns();
    if (r < 0) return failed();
    if (r == 0) return "0 timeout";
    uint8_t buffer[4096];
    // A hangup also ends the wait, and the read then shows it as 0 or an error name. At most 4096
    // bytes are taken; the rest waits for the next command.
    return result(read(device, buffer, sizeof buffer)) + " " + std::to_string(at);
}

std::string read_once() {
    uint8_t buffer[4096];
    return result(read(device, buffer, sizeof buffer));
}

std::string outq() {
    int n = 0;
    if (ioctl(device, TIOCOUTQ, &n) != 0) return failed();
    return std::to_string(n);
}

std::string lines(const std::string& command, std::istream& args) {
    std::string which;
    args >> which;
    // Another word gives 0, so mbis and mbic then change no line. mget does not use it.
    int bits = which == "dtr" ? TIOCM_DTR : which == "rts" ? TIOCM_RTS : 0;
    if (command == "mbis" && ioctl(device, TIOCMBIS, &bits) != 0) return failed();
    if (command == "mbic" && ioctl(device, TIOCMBIC, &bits) != 0) return failed();
    // Read back after the change, so the answer shows the lines as they now stand.
    int m = 0;
    if (ioctl(device, TIOCMGET, &m) != 0) return failed();
    std::ostringstream o;
    o << "dtr=" << !!(m & TIOCM_DTR) << " rts=" << !!(m & TIOCM_RTS) << " cts=" << !!(m & TIOCM_CTS)
      << " dsr=" << !!(m & TIOCM_DSR) << " cd=" << !!(m & TIOCM_CD);
    return o.str();
}

// Not set back between storms: a second one answers the sum of both.
volatile sig_atomic_t storm_signals = 0;

// What gev's fatal-signal handler does on the device, landing anywhere.
void on_storm(int) {
    // The handler can land between a failed call and the reading of its errno, so its own calls
    // must leave no trace there.
    int saved = errno;
    serial_struct s{};
    s.flags = ASYNC_LOW_LATENCY;
    ioctl(device, TIOCSSERIAL, &s);
    tcsetattr(device, TCSANOW, &settings);
    storm_signals = storm_signals + 1;
    errno = saved;
}

// For `ms`, calls on the device in a loop while a timer's signal every 50 us
// runs on_storm: "SIGNALS CALLS".
std::string storm(std::istream& args) {
    int ms = 0;
    args >> ms;
    struct sigaction a {};
    a.sa_handler = on_storm;
    // An interrupted write resumes instead of failing with EINTR. poll is not restarted, but with
    // a timeout of 0 it does not wait.
    a.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &a, nullptr);
    itimerval t{};
    t.it_interval.tv_usec = 50;
    // The first signal; the interval repeats it. Signals that come while one is pending merge, so
    // 100 ms gives at most about 2000.
    t.it_value.tv_usec = 50;
    setitimer(ITIMER_REAL, &t, nullptr);
    long long end = now_ns() + ms * 1'000'000LL;
    long calls = 0;
    for (uint8_t b = 0; now_ns() < end; ++b) {
        int n = 0;
        ioctl(device, TIOCOUTQ, &n);
        ssize_t ignored = write(device, &b, 1);
        (void)ignored;
        pollfd p{device, POLLIN | POLLOUT, 0};
        poll(&p, 1, 0);
        // Counts attempts, whether or not the three calls succeed.
        calls = calls + 3;
    }
    itimerval off{};
    // Stopped before the count is read, so that it no longer changes while the answer is built.
    setitimer(ITIMER_REAL, &off, nullptr);
    return std::to_string(storm_signals) + " " + std::to_string(calls);
}

std::string close_device() {
    long long start = now_ns();
    int r = close(device);
    // Cleared even when close fails, as Linux frees the descriptor anyway. Later commands then
    // fail with EBADF.
    device = -1;
    return result(r) + " " + std::to_string((now_ns() - start) / 1'000'000);
}

std::string run(const std::string& line) {
    std::istringstream args(line);
    std::string command;
    args >> command;
    if (command == "open") return open_device(args);
    if (command == "rate") return set_rate(args);
    if (command == "stat") return stat_of(device);
    if (command == "statother") return stat_other(args);
    if (command == "write") return write_once(args);
    if (command == "send") return send_all(args);
    if (command == "outq") return outq();
    if (command == "getserial") return get_serial();
    if (command == "lowlat") return low_latency();
    // Drops output only, through ioctl; tcflush below drops both directions through the termios
    // call, so the two reach the device by different ways.
    if (command == "flush") return result(ioctl(device, TCFLSH, TCOFLUSH));
    if (command == "tcflush") return result(tcflush(device, TCIOFLUSH));
    if (command == "drain") return drain(args);
    if (command == "poll") return poll_device(args);
    if (command == "recv") return receive(args);
    if (command == "read") return read_once();
    if (command == "mget" || command == "mbis" || command == "mbic") return lines(command, args);
    if (command == "storm") return storm(args);
    if (command == "close") return close_device();
    if (command == "now") return std::to_string(now_ns());
    return "unknown command";
}

}  // namespace

int main() {
    std::cout << "ready #0" << std::endl;
    int n = 0;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "quit") break;
        std::string answer = run(line);
        n = n + 1;
        // endl flushes: on a pipe the answer would otherwise sit in the buffer while the test
        // waits for it.
        std::cout << answer << " #" << n << std::endl;
    }
    return 0;
}
