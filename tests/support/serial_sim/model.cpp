// The state of the modelled device and the thread that moves its bytes: the
// driver's transmit buffer and the chip's FIFO draining onto the wire one
// frame at a time, and the chip's receive buffer held for its latency timer.
#include "model.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "log.h"

namespace sim {

namespace {

Real real_functions;
Config settings;

template <typename F>
void find(F& f, const char* name) {
    if (f == nullptr) f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void find_all() {
    Real& r = real_functions;
    find(r.open, "open");
    find(r.openat, "openat");
    find(r.close, "close");
    find(r.read, "read");
    find(r.write, "write");
    find(r.ioctl, "ioctl");
    find(r.poll, "poll");
    find(r.ppoll, "ppoll");
    find(r.fstat, "fstat");
    find(r.fstatat, "fstatat");
    find(r.tcgetattr, "tcgetattr");
    find(r.tcsetattr, "tcsetattr");
    find(r.tcdrain, "tcdrain");
    find(r.tcflush, "tcflush");
    find(r.isatty, "isatty");
    find(r.fcntl, "fcntl");
}

// Bytes the program wrote that are not on the wire yet. The first `fifo` of
// them are in the chip, which TIOCOUTQ does not count; with no FIFO the byte
// shifting out is still the driver's and counts.
struct Output {
    uint8_t data[kKernelBuffer + kMaxFifo];
    int head = 0;
    int count = 0;
    bool busy = false;     // the byte at head is shifting out
    double end_ns = 0;     // when its stop bit ends: the next byte's start
    bool stalled = false;  // the pseudo-terminal took no more: its reader is not reading
};

// Bytes from the wire: the first `released` are the program's to read, the
// rest the chip still holds for its latency timer.
struct Input {
    uint8_t data[kInputBuffer];
    int head = 0;
    int count = 0;
    int released = 0;
    int64_t first_held_ns = 0;  // when the oldest held byte came
    bool xoff_held = false;     // GEV_SIM_XOFF_STALL_MS: an XOFF waits for the next TIOCOUTQ
};

struct Model {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<int> fd{-1};  // the program's descriptor on the device
    int wire = -1;            // ours on the same slave, non-blocking: the wire itself
    int wake = -1;            // eventfd: the thread looks again
    int level[kLevels];
    bool level_up[kLevels];
    pthread_t thread{};
    bool running = false;
    bool stop = false;

    termios tio{};
    uint32_t rate = 9600;
    int frame_bits = 10;
    Output out;
    Input in;
    bool unplugged = false;
    bool far_gone = false;  // the pty's master closed: bytes still leave, nobody reads them
    int64_t wire_count = 0;
    int64_t read_count = 0;  // bytes the program has read
    int64_t outq_asked = 0;  // TIOCOUTQ calls since the open
    int serial_flags = 0;
    int closing_wait_cs = 3000;  // as serial_struct has it: centiseconds
    int lines = 0;
};
Model m;
std::atomic<uint64_t> calls[kCalls];

void read_config() {
    Config& c = settings;
    if (const char* v = getenv("GEV_SIM_PATH")) strncpy(c.path, v, sizeof c.path - 1);
    if (const char* v = getenv("GEV_SIM_MAJOR")) c.major = atoi(v) == 4 ? 4 : 188;
    if (const char* v = getenv("GEV_SIM_FIFO")) {
        c.fifo = atoi(v);
        if (c.fifo < 0) c.fifo = 0;
        if (c.fifo > kMaxFifo) c.fifo = kMaxFifo;
    }
    if (const char* v = getenv("GEV_SIM_RATE_ERROR")) c.rate_error = strtod(v, nullptr);
    if (const char* v = getenv("GEV_SIM_STUCK")) c.stuck = strcmp(v, "1") == 0;
    if (const char* v = getenv("GEV_SIM_BUFFER")) {
        int n = atoi(v);
        c.buffer = n < 1 ? 1 : n > kKernelBuffer ? kKernelBuffer : n;
    }
    if (const char* v = getenv("GEV_SIM_CLOSING_WAIT_MS")) c.closing_wait_ms = atoi(v);
    if (const char* v = getenv("GEV_SIM_LATENCY_MS")) c.latency_ms = atoi(v);
    if (const char* v = getenv("GEV_SIM_LATENCY_KEPT")) c.latency_kept = strcmp(v, "1") == 0;
    if (const char* v = getenv("GEV_SIM_SERIAL")) {
        if (strcmp(v, "refuse") == 0) c.serial = SerialIoctl::refuse;
        if (strcmp(v, "absent") == 0) c.serial = SerialIoctl::absent;
    }
    if (const char* v = getenv("GEV_SIM_UNPLUG_AT")) c.unplug_at = atoll(v);
    if (const char* v = getenv("GEV_SIM_UNPLUG_AFTER_READ")) c.unplug_after_read = atoll(v);
    if (const char* v = getenv("GEV_SIM_PAUSE_EVERY")) c.pause_every = atoll(v);
    if (const char* v = getenv("GEV_SIM_PAUSE_US")) c.pause_ns = atoll(v) * 1000;
    if (const char* v = getenv("GEV_SIM_OUTQ_LIE_AT")) c.outq_lie_at = atoll(v);
    if (const char* v = getenv("GEV_SIM_OUTQ_LIE")) c.outq_lie = atoi(v);
    if (const char* v = getenv("GEV_SIM_HANGUP")) c.hangup = strcmp(v, "1") == 0;
    if (const char* v = getenv("GEV_SIM_XOFF_STALL_MS")) c.xoff_stall_ms = atoi(v);
    // A modem on the far end: its outputs up; the port raises DTR and RTS at open.
    c.lines = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
    if (const char* v = getenv("GEV_SIM_LINES")) {
        static const struct {
            const char* name;
            int bit;
        } names[] = {{"dtr", TIOCM_DTR}, {"rts", TIOCM_RTS}, {"cts", TIOCM_CTS},
                     {"dsr", TIOCM_DSR}, {"cd", TIOCM_CD},   {"ri", TIOCM_RI}};
        for (const auto& n : names) {
            const char* at = strstr(v, n.name);
            if (at == nullptr || at[strlen(n.name)] != '=') continue;
            bool on = at[strlen(n.name) + 1] == '1';
            c.lines = on ? (c.lines | n.bit) : (c.lines & ~n.bit);
        }
    }
    if (const char* v = getenv("GEV_SIM_LOG")) log_start(v);
}

__attribute__((constructor)) void load() {
    find_all();
    read_config();
}

// Set while this thread takes, holds or gives back the lock. A signal
// handler (gev restores its lines from one) that interrupts it there would
// wait for ever, or find the state half changed; enter() tells it so
// instead, and the caller takes a path that touches nothing shared but
// plain words. Set before the lock is asked for, so that a signal landing
// inside pthread_mutex_lock is caught too. Initial-exec TLS: no allocation
// on first use in a thread.
__attribute__((tls_model("initial-exec"))) thread_local volatile sig_atomic_t in_model = 0;

bool enter() {
    if (in_model) return false;
    in_model = 1;
    pthread_mutex_lock(&m.mutex);
    return true;
}

void leave() {
    pthread_mutex_unlock(&m.mutex);
    in_model = 0;
}

void poke(int fd) {
    uint64_t one = 1;
    (void)!real().write(fd, &one, sizeof one);
}

void unpoke(int fd) {
    uint64_t value;
    (void)!real().read(fd, &value, sizeof value);
}

int capacity() {
    return settings.buffer + settings.fifo;
}

int counted() {
    int n = m.out.count - settings.fifo;
    return n > 0 ? n : 0;
}

void set_levels() {
    bool up[kLevels];
    bool in = m.in.released > 0 || m.unplugged;
    bool out = m.out.count < capacity() || m.unplugged;
    up[kIn] = in;
    up[kOut] = out;
    up[kAny] = in || out;
    up[kHup] = m.unplugged;
    up[kDrained] = counted() == 0 || m.unplugged;
    up[kIdle] = m.out.count == 0 || m.unplugged;
    for (int i = 0; i < kLevels; ++i) {
        if (up[i] == m.level_up[i]) continue;
        if (up[i]) {
            poke(m.level[i]);
        } else {
            unpoke(m.level[i]);
        }
        m.level_up[i] = up[i];
    }
}

uint32_t rate_of(speed_t code) {
    static const struct {
        speed_t code;
        uint32_t rate;
    } rates[] = {{B50, 50},           {B75, 75},          {B110, 110},         {B134, 134},
                 {B150, 150},         {B200, 200},        {B300, 300},         {B600, 600},
                 {B1200, 1200},       {B1800, 1800},      {B2400, 2400},       {B4800, 4800},
                 {B9600, 9600},       {B19200, 19200},    {B38400, 38400},     {B57600, 57600},
                 {B115200, 115200},   {B230400, 230400},  {B460800, 460800},   {B500000, 500000},
                 {B576000, 576000},   {B921600, 921600},  {B1000000, 1000000}, {B2000000, 2000000},
                 {B3000000, 3000000}, {B4000000, 4000000}};
    for (const auto& r : rates) {
        if (r.code == code) return r.rate;
    }
    return 0;
}

void take_termios(const termios& t) {
    m.tio = t;
    m.rate = rate_of(cfgetospeed(&t));
    int data = 5 + static_cast<int>((t.c_cflag & CSIZE) == CS6) +
               2 * static_cast<int>((t.c_cflag & CSIZE) == CS7) +
               3 * static_cast<int>((t.c_cflag & CSIZE) == CS8);
    m.frame_bits = 1 + data + ((t.c_cflag & PARENB) ? 1 : 0) + ((t.c_cflag & CSTOPB) ? 2 : 1);
}

// One frame at the rate set last, stretched by the rate error.
double frame_ns() {
    return m.frame_bits * 1e9 / m.rate * (1 + settings.rate_error / 100);
}

void drop_output() {
    m.out.head = 0;
    m.out.count = 0;
    m.out.busy = false;
    m.out.stalled = false;
}

void drop_input() {
    m.in.head = 0;
    m.in.count = 0;
    m.in.released = 0;
}

void unplug() {
    m.unplugged = true;
    drop_output();
    drop_input();
    log_event(settings.hangup ? "hangup" : "unplug");
}

// An XOFF held for the program's next TIOCOUTQ is let go after this at the
// latest, should that call never come.
constexpr int64_t kXoffHeldMostNs = 50'000'000;

// The byte at head has ended its stop bit: to the far end.
bool put_on_wire(int64_t now) {
    uint8_t b = m.out.data[m.out.head];
    if (!m.far_gone) {
        ssize_t n = real().write(m.wire, &b, 1);
        if (n < 0 && errno == EAGAIN) {
            m.out.stalled = true;
            m.out.end_ns = static_cast<double>(now);
            return false;
        }
        if (n < 0) m.far_gone = true;
    }
    m.out.stalled = false;
    m.out.head = (m.out.head + 1) % (kKernelBuffer + kMaxFifo);
    m.out.count = m.out.count - 1;
    m.wire_count = m.wire_count + 1;
    log_byte("wire", b, static_cast<int64_t>(m.out.end_ns));
    return true;
}

// Every byte whose frame has ended by `now` goes out; each next one starts
// where the last ended, so lateness here never stretches the line.
void advance_output(int64_t now) {
    if (settings.stuck || m.unplugged) return;
    while (m.out.busy && m.out.end_ns <= static_cast<double>(now)) {
        if (!put_on_wire(now)) return;
        if (settings.unplug_at >= 0 && m.wire_count >= settings.unplug_at) {
            unplug();
            return;
        }
        if (m.out.count > 0) {
            m.out.end_ns += frame_ns();
            // A bus busy with something else now and then: the wire stops
            // between two bytes.
            if (settings.pause_every > 0 && m.wire_count % settings.pause_every == 0)
                m.out.end_ns += static_cast<double>(settings.pause_ns);
        } else {
            m.out.busy = false;
        }
    }
}

// An idle line starts the next byte now.
void start_output(int64_t now) {
    if (m.out.busy || m.out.count == 0 || settings.stuck || m.unplugged || m.rate == 0) return;
    if (settings.unplug_at >= 0 && m.wire_count >= settings.unplug_at) {
        unplug();
        return;
    }
    m.out.busy = true;
    m.out.end_ns = static_cast<double>(now) + frame_ns();
}

int latency_ms() {
    if ((m.serial_flags & ASYNC_LOW_LATENCY) && settings.latency_ms > 1 && !settings.latency_kept)
        return 1;
    return settings.latency_ms;
}

void release_input(int64_t now) {
    int held = m.in.count - m.in.released;
    if (held == 0) return;
    if (m.in.xoff_held) {
        if (now < m.in.first_held_ns + kXoffHeldMostNs) return;
        m.in.xoff_held = false;
    }
    if (held >= kUsbPacket || now >= m.in.first_held_ns + latency_ms() * 1'000'000LL)
        m.in.released = m.in.count;
}

void advance(int64_t now) {
    advance_output(now);
    start_output(now);
    release_input(now);
    set_levels();
}

// What the far end sent, into the chip; a packet's worth goes up at once.
void take_input(int64_t now) {
    while (!m.unplugged && m.in.count < kInputBuffer) {
        int held = m.in.count - m.in.released;
        int want = kUsbPacket - held;
        if (want > kInputBuffer - m.in.count) want = kInputBuffer - m.in.count;
        uint8_t buffer[kUsbPacket];
        ssize_t n = real().read(m.wire, buffer, static_cast<size_t>(want));
        // Raw with VMIN 0 reads 0 for nothing now; the master's close reads EIO.
        if (n == 0 || (n < 0 && errno == EAGAIN)) return;
        if (n < 0) {
            m.far_gone = true;
            return;
        }
        if (held == 0) m.in.first_held_ns = now;
        for (ssize_t i = 0; i < n; ++i) {
            m.in.data[(m.in.head + m.in.count) % kInputBuffer] = buffer[i];
            m.in.count = m.in.count + 1;
            log_byte("rx", buffer[i], now);
            // The program is to be descheduled just as the XOFF comes: held
            // until it next asks TIOCOUTQ, which then stalls (outq).
            if (settings.xoff_stall_ms > 0 && buffer[i] == 0x13 && !m.in.xoff_held) {
                m.in.xoff_held = true;
                m.in.first_held_ns = now;
            }
        }
        if (m.in.xoff_held) return;
        if (m.in.count - m.in.released >= kUsbPacket) m.in.released = m.in.count;
    }
}

// The thread's next deadline, in ns; -1 for none.
int64_t next_deadline() {
    int64_t next = -1;
    if (m.out.busy && !m.out.stalled && !settings.stuck && !m.unplugged)
        next = static_cast<int64_t>(m.out.end_ns) + 1;
    if (m.in.count > m.in.released) {
        int64_t due =
            m.in.first_held_ns + (m.in.xoff_held ? kXoffHeldMostNs : latency_ms() * 1'000'000LL);
        if (next < 0 || due < next) next = due;
    }
    return next;
}

void* run(void*) {
    prctl(PR_SET_TIMERSLACK, 1UL);  // a frame at 115,200 is 87 us
    for (;;) {
        if (!enter()) return nullptr;
        if (m.stop) {
            leave();
            return nullptr;
        }
        int64_t now = now_ns();
        advance(now);
        pollfd fds[2] = {{m.wake, POLLIN, 0}, {-1, 0, 0}};
        if (!m.far_gone && !m.unplugged) {
            fds[1].fd = m.wire;
            if (m.in.count < kInputBuffer) fds[1].events |= POLLIN;
            if (m.out.stalled) fds[1].events |= POLLOUT;
        }
        int64_t deadline = next_deadline();
        leave();

        timespec wait{};
        if (deadline >= 0) {
            int64_t left = deadline > now ? deadline - now : 0;
            wait.tv_sec = left / 1'000'000'000;
            wait.tv_nsec = left % 1'000'000'000;
        }
        int r = real().ppoll(fds, 2, deadline >= 0 ? &wait : nullptr, nullptr);
        if (r <= 0) continue;
        if (fds[0].revents & POLLIN) unpoke(m.wake);
        if (fds[1].revents == 0) continue;
        if (!enter()) return nullptr;
        if (fds[1].revents & POLLIN) {
            // A chip without a latency timer (or past its packet) hands a
            // byte on as it comes, not at the thread's next turn, which may
            // first put a byte on the wire.
            take_input(now_ns());
            release_input(now_ns());
            set_levels();
        }
        // A hang-up with nothing left to read: the master is closed.
        if ((fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN)) m.far_gone = true;
        leave();
    }
}

// Wakes the thread: what it waits for may have changed.
void wake_thread() {
    poke(m.wake);
}

// Waits, without the lock, until `level` is up or `limit_ns` (-1: no limit)
// has gone by: 0, or -1 with EINTR or ETIMEDOUT.
int wait_level(Level level, int64_t limit_ns) {
    int64_t deadline = limit_ns >= 0 ? now_ns() + limit_ns : -1;
    for (;;) {
        pollfd p{m.level[level], POLLIN, 0};
        int ms = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ns();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            ms = static_cast<int>((left + 999'999) / 1'000'000);
        }
        int r = real().poll(&p, 1, ms);
        if (r < 0) return -1;
        if (r == 0) continue;
        if (!enter()) return 0;
        advance(now_ns());
        bool up = m.level_up[level];
        leave();
        if (up) return 0;
    }
}

// The chip's FIFO empties in its own time; a driver waits for it a bounded
// while (twice its time at the rate), as Linux's uart_wait_until_sent does.
void wait_fifo() {
    if (!enter()) return;
    int64_t bound = static_cast<int64_t>(2 * (settings.fifo + 1) * frame_ns()) + 10'000'000;
    leave();
    wait_level(kIdle, bound);
}

// Waits for the driver's buffer to empty: 0, or -1 with errno EINTR.
int wait_drained(int64_t limit_ns) {
    if (wait_level(kDrained, limit_ns) != 0) return -1;
    wait_fifo();
    return 0;
}

bool make_events() {
    if (m.wake >= 0) return true;
    m.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (int i = 0; i < kLevels; ++i) {
        m.level[i] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        m.level_up[i] = false;
        if (m.level[i] < 0) return false;
    }
    return m.wake >= 0;
}

// "0-11,14": the CPUs named; false for none or a bad list.
bool cpu_list(const char* text, cpu_set_t& cpus) {
    CPU_ZERO(&cpus);
    if (text == nullptr) return false;
    bool any = false;
    const char* at = text;
    while (*at != '\0') {
        char* end = nullptr;
        long first = strtol(at, &end, 10);
        if (end == at || first < 0 || first >= CPU_SETSIZE) return false;
        long last = first;
        if (*end == '-') {
            at = end + 1;
            last = strtol(at, &end, 10);
            if (end == at || last < first || last >= CPU_SETSIZE) return false;
        }
        for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &cpus);
        any = true;
        if (*end == ',') ++end;
        at = end;
    }
    return any;
}

}  // namespace

const Real& real() {
    if (real_functions.ppoll == nullptr) find_all();
    return real_functions;
}

const Config& config() {
    return settings;
}

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void count(Call call, uint64_t n) {
    calls[call].fetch_add(n, std::memory_order_relaxed);
}

int device_fd() {
    return m.fd.load();
}

void opened(int fd, const char* path) {
    if (settings.path[0] == '\0' || m.fd.load() >= 0) return;
    struct stat want, got;
    if (stat(settings.path, &want) != 0 || real().fstat(fd, &got) != 0) return;
    if (!S_ISCHR(got.st_mode) || got.st_rdev != want.st_rdev) return;
    if (!make_events()) return;
    // Our own open of the same tty, non-blocking whatever the program's is.
    char again[40] = "/proc/self/fd/";
    int n = static_cast<int>(strlen(again));
    char digits[12];
    int d = 0;
    for (int v = fd; d == 0 || v != 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0) again[n++] = digits[--d];
    again[n] = '\0';
    int wire = real().open(again, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (wire < 0) return;
    termios t{};
    real().tcgetattr(fd, &t);
    enter();
    m.wire = wire;
    take_termios(t);
    drop_output();
    drop_input();
    m.unplugged = false;
    m.far_gone = false;
    m.stop = false;
    m.wire_count = 0;
    m.read_count = 0;
    m.outq_asked = 0;
    m.serial_flags = settings.major == 4 ? (ASYNC_SKIP_TEST | ASYNC_BOOT_AUTOCONF) : 0;
    m.closing_wait_cs = settings.closing_wait_ms < 0 ? ASYNC_CLOSING_WAIT_NONE
                                                     : (settings.closing_wait_ms + 9) / 10;
    if (settings.closing_wait_ms == 0) m.closing_wait_cs = ASYNC_CLOSING_WAIT_NONE;
    m.lines = settings.lines;
    m.fd.store(fd);
    log_open(path, settings.major, settings.fifo);
    log_rate(m.rate, "open");
    advance(now_ns());
    // The program's signals are for the program's threads.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    m.running = pthread_create(&m.thread, nullptr, run, nullptr) == 0;
    // Named, so that the program's own CPU can be told from the model's.
    if (m.running) {
        pthread_setname_np(m.thread, "serial_sim");
        // It stands for the adapter and the kernel's driver, which a busy
        // host does not make late: real-time where that is allowed (root,
        // CAP_SYS_NICE), as it was. A late model reads as a wire that
        // stalls and then sends faster than its rate.
        sched_param top{};
        top.sched_priority = 1;
        pthread_setschedparam(m.thread, SCHED_FIFO, &top);
        // Off the program's cores when asked, so that what the program's
        // own cores carry is measured without the adapter's share.
        cpu_set_t cpus;
        if (cpu_list(getenv("GEV_SIM_CPUS"), cpus))
            pthread_setaffinity_np(m.thread, sizeof cpus, &cpus);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    leave();
}

ssize_t write_device(const void* data, size_t size, bool nonblocking) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    for (;;) {
        if (!enter()) {
            errno = EIO;
            return -1;
        }
        int64_t now = now_ns();
        advance(now);
        if (m.unplugged) {
            leave();
            errno = EIO;
            return -1;
        }
        int room = capacity() - m.out.count;
        size_t before = done;
        while (room > 0 && done < size) {
            m.out.data[(m.out.head + m.out.count) % (kKernelBuffer + kMaxFifo)] = bytes[done];
            m.out.count = m.out.count + 1;
            done = done + 1;
            room = room - 1;
        }
        advance(now);
        leave();
        wake_thread();
        count(kWrittenBytes, done - before);
        if (done == size || (done > 0 && nonblocking)) return static_cast<ssize_t>(done);
        if (nonblocking) {
            errno = EAGAIN;
            return -1;
        }
        if (wait_level(kOut, -1) != 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
}

ssize_t read_device(void* data, size_t size, bool nonblocking) {
    uint8_t* bytes = static_cast<uint8_t*>(data);
    for (;;) {
        if (!enter()) {
            errno = EIO;
            return -1;
        }
        advance(now_ns());
        if (m.unplugged) {
            leave();
            // A hung-up tty reads 0, its hang-up showing in poll only.
            if (settings.hangup) return 0;
            errno = EIO;
            return -1;
        }
        size_t n = 0;
        while (n < size && m.in.released > 0) {
            bytes[n] = m.in.data[m.in.head];
            m.in.head = (m.in.head + 1) % kInputBuffer;
            m.in.count = m.in.count - 1;
            m.in.released = m.in.released - 1;
            n = n + 1;
        }
        m.read_count = m.read_count + static_cast<int64_t>(n);
        // Pulled once the program has these bytes: its next call finds the
        // adapter gone, with nothing on the wire to mark the moment.
        if (settings.unplug_after_read >= 0 && m.read_count >= settings.unplug_after_read) unplug();
        bool raw_poll = m.tio.c_cc[VMIN] == 0 && m.tio.c_cc[VTIME] == 0;
        set_levels();
        leave();
        if (n > 0) wake_thread();  // room again for the wire's bytes
        // Raw with VMIN 0 and VTIME 0 reads 0 when there is nothing, even
        // non-blocking, as n_tty does.
        if (n > 0 || raw_poll) return static_cast<ssize_t>(n);
        if (nonblocking) {
            errno = EAGAIN;
            return -1;
        }
        if (wait_level(kIn, -1) != 0) return -1;
    }
}

int outq() {
    if (!enter()) return 0;
    advance(now_ns());
    if (m.in.xoff_held) {
        // The XOFF comes in as the program, about to be descheduled, asks:
        // it is there to be read, and the wire goes on while the program is
        // away.
        m.in.xoff_held = false;
        m.in.released = m.in.count;
        set_levels();
        leave();
        timespec away{settings.xoff_stall_ms / 1000, (settings.xoff_stall_ms % 1000) * 1'000'000L};
        while (nanosleep(&away, &away) != 0 && errno == EINTR) {
        }
        log_event("stall");
        if (!enter()) return 0;
        advance(now_ns());
    }
    int n = m.unplugged ? -1 : counted();
    // A driver that answers nonsense once (a count of another queue, a
    // negative one).
    m.outq_asked = m.outq_asked + 1;
    if (!m.unplugged && m.outq_asked == settings.outq_lie_at) n = settings.outq_lie;
    leave();
    return n;
}

int inq() {
    if (!enter()) return 0;
    advance(now_ns());
    int n = m.unplugged ? -1 : m.in.released;
    leave();
    return n;
}

bool unplugged() {
    if (!enter()) return false;
    bool u = m.unplugged;
    leave();
    return u;
}

int get_serial(void* arg) {
    if (settings.serial == SerialIoctl::absent) {
        errno = ENOTTY;
        return -1;
    }
    serial_struct s{};
    if (!enter()) {
        errno = EIO;
        return -1;
    }
    bool ttys = settings.major == 4;
    s.type = ttys ? PORT_16550A : PORT_UNKNOWN;
    s.line = ttys ? 1 : 0;
    s.port = ttys ? 0x2f8 : 0;
    s.irq = ttys ? 3 : 0;
    s.flags = m.serial_flags;
    s.xmit_fifo_size = settings.fifo;
    s.baud_base = ttys ? 115200 : 3000000;  // an FTDI's 48 MHz / 16
    s.close_delay = 50;
    s.closing_wait = static_cast<unsigned short>(m.closing_wait_cs);
    leave();
    memcpy(arg, &s, sizeof s);
    return 0;
}

int set_serial(const void* arg) {
    if (settings.serial != SerialIoctl::take) {
        errno = ENOTTY;
        return -1;
    }
    serial_struct s;
    memcpy(&s, arg, sizeof s);
    // Reached from a signal handler that landed inside the model: the flags
    // are one word, taken without the lock.
    bool locked = enter();
    m.serial_flags = s.flags;
    m.closing_wait_cs = s.closing_wait;
    log_serial(s.flags, (s.flags & ASYNC_LOW_LATENCY) != 0, latency_ms());
    if (locked) {
        advance(now_ns());
        leave();
    }
    wake_thread();
    return 0;
}

int modem_lines(unsigned long request, int* arg) {
    const int outputs = TIOCM_DTR | TIOCM_RTS;
    if (!enter()) {
        // A signal handler that landed inside the model (a put-back on the
        // way out): the lines word is set without the lock, as the rate is.
        if (request == TIOCMSET) {
            m.lines = (m.lines & ~outputs) | (*arg & outputs);
            log_lines((m.lines & TIOCM_DTR) != 0, (m.lines & TIOCM_RTS) != 0);
        } else if (request == TIOCMGET) {
            *arg = m.lines;
        }
        return 0;
    }
    int before = m.lines;
    if (request == TIOCMGET) *arg = m.lines;
    if (request == TIOCMSET) m.lines = (m.lines & ~outputs) | (*arg & outputs);
    if (request == TIOCMBIS) m.lines = m.lines | (*arg & outputs);
    if (request == TIOCMBIC) m.lines = m.lines & ~(*arg & outputs);
    if (m.lines != before) log_lines((m.lines & TIOCM_DTR) != 0, (m.lines & TIOCM_RTS) != 0);
    leave();
    return 0;
}

int flush(int queue) {
    if (!enter()) {
        errno = EIO;
        return -1;
    }
    int out = 0, in = 0;
    if (queue == TCOFLUSH || queue == TCIOFLUSH) {
        out = m.out.count;
        drop_output();
    }
    if (queue == TCIFLUSH || queue == TCIOFLUSH) {
        in = m.in.count;
        drop_input();
    }
    log_flush(out, in);
    advance(now_ns());
    leave();
    wake_thread();
    if (queue != TCOFLUSH) real().tcflush(m.wire, TCIFLUSH);  // and what the pty still holds
    return 0;
}

int drain() {
    return wait_drained(-1);
}

int set_termios(int when, const termios* t) {
    if (!enter()) {
        // In a signal handler that landed inside the model: the rate takes
        // effect without the lock (two plain words; a byte may be framed
        // with one old and one new).
        m.rate = rate_of(cfgetospeed(t));
        log_rate(m.rate, "now");
        real().tcsetattr(m.fd.load(), TCSANOW, t);
        return 0;
    }
    bool lost = m.unplugged;
    leave();
    if (lost) {
        errno = EIO;
        return -1;
    }
    if (when != TCSANOW && wait_drained(-1) != 0) return -1;
    enter();
    take_termios(*t);
    log_rate(m.rate, when == TCSANOW ? "now" : when == TCSADRAIN ? "drain" : "flush");
    if (when == TCSAFLUSH) drop_input();
    advance(now_ns());
    int fd = m.fd.load();
    leave();
    wake_thread();
    // The pty carries the settings to its master, where the far end reads the
    // rate; its answer is not the device's.
    real().tcsetattr(fd, when, t);
    return 0;
}

int get_termios(termios* t) {
    if (!enter()) {
        errno = EIO;
        return -1;
    }
    bool lost = m.unplugged;
    *t = m.tio;
    leave();
    if (lost) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int close_device() {
    int fd = m.fd.load();
    if (!enter()) {
        // A signal handler that landed inside the model: no closing wait, and
        // the thread is left as it is (the process is on its way out).
        m.fd.store(-1);
        log_event("close");
        return real().close(fd);
    }
    bool wait = !m.unplugged && m.out.count > 0;
    int wait_cs = m.closing_wait_cs;
    leave();
    // closing_wait: the driver waits for unsent output before it lets go.
    if (wait && wait_cs != ASYNC_CLOSING_WAIT_NONE)
        wait_drained(wait_cs == ASYNC_CLOSING_WAIT_INF ? -1 : wait_cs * 10'000'000LL);
    enter();
    m.stop = true;
    int unsent = m.out.count;
    leave();
    wake_thread();
    if (m.running) pthread_join(m.thread, nullptr);
    enter();
    m.running = false;
    m.fd.store(-1);
    uint64_t counts[kCalls];
    for (int i = 0; i < kCalls; ++i) counts[i] = calls[i].exchange(0);
    log_calls(counts);
    log_close(unsent);
    drop_output();
    drop_input();
    m.unplugged = false;
    set_levels();
    real().close(m.wire);
    m.wire = -1;
    leave();
    return real().close(fd);
}

int level_fd(short events) {
    bool in = (events & POLLIN) != 0;
    bool out = (events & POLLOUT) != 0;
    return m.level[in && out ? kAny : in ? kIn : out ? kOut : kHup];
}

short revents(short events) {
    if (!enter()) return POLLERR;
    advance(now_ns());
    short r = 0;
    if (m.unplugged) {
        // A hung-up tty polls as everything at once.
        r = static_cast<short>(POLLHUP | POLLERR | (events & (POLLIN | POLLOUT)));
    } else {
        if ((events & POLLIN) && m.in.released > 0) r |= POLLIN;
        if ((events & POLLOUT) && m.out.count < capacity()) r |= POLLOUT;
    }
    leave();
    return r;
}

}  // namespace sim
