// The serial-device model behind libgev_serial_sim.so: one pseudo-terminal
// slave made to look like a UART and its driver to the program that opens it.
// model.cpp holds the state and its thread; intercept.cpp the calls a program
// makes on the device. README.md beside this file says what it models.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>

namespace sim {

// The C library's own functions, found once at load (and on first use, for
// calls made before our constructor has run).
struct Real {
    int (*open)(const char*, int, ...);
    int (*openat)(int, const char*, int, ...);
    int (*close)(int);
    ssize_t (*read)(int, void*, size_t);
    ssize_t (*write)(int, const void*, size_t);
    int (*ioctl)(int, unsigned long, ...);
    int (*poll)(pollfd*, nfds_t, int);
    int (*ppoll)(pollfd*, nfds_t, const timespec*, const sigset_t*);
    int (*fstat)(int, struct stat*);
    int (*fstatat)(int, const char*, struct stat*, int);
    int (*tcgetattr)(int, termios*);
    int (*tcsetattr)(int, int, const termios*);
    int (*tcdrain)(int);
    int (*tcflush)(int, int);
    int (*isatty)(int);
    int (*fcntl)(int, int, ...);
};
const Real& real();

// Settings, from GEV_SIM_* at load.
enum class SerialIoctl { take, refuse, absent };
struct Config {
    char path[4096] = {};  // GEV_SIM_PATH; empty: nothing is modelled
    int major = 188;
    int fifo = 0;
    double rate_error = 0;  // percent; positive: a slower line
    bool stuck = false;
    int buffer = 4096;  // GEV_SIM_BUFFER: the driver's transmit buffer, 1 to 4096
    int closing_wait_ms = 30'000;
    int latency_ms = 0;
    bool latency_kept = false;  // GEV_SIM_LATENCY_KEPT: low latency granted, timer kept
    SerialIoctl serial = SerialIoctl::take;
    int lines = 0;                   // TIOCM_* at open
    int64_t unplug_at = -1;          // wire bytes before the unplug; -1: never
    int64_t unplug_after_read = -1;  // bytes the program reads before the unplug; -1: never
    int64_t pause_every = 0;         // GEV_SIM_PAUSE_EVERY: wire bytes between the wire's pauses
    int64_t pause_ns = 0;            // GEV_SIM_PAUSE_US: how long each pause lasts
    bool hangup = false;             // GEV_SIM_HANGUP: the unplug reads as a hung-up tty
    int xoff_stall_ms = 0;           // GEV_SIM_XOFF_STALL_MS: the program stalled as an XOFF came
    int64_t outq_lie_at = 0;         // GEV_SIM_OUTQ_LIE_AT: the TIOCOUTQ (from 1) that answers...
    int outq_lie = 0;                // GEV_SIM_OUTQ_LIE: ...this instead of the count
};
const Config& config();

constexpr int kKernelBuffer = 4096;  // the driver's transmit buffer, what TIOCOUTQ counts
constexpr int kMaxFifo = 256;
constexpr int kInputBuffer = 4096;  // released bytes the program has not read yet
constexpr int kUsbPacket = 62;      // an FTDI chip sends what it holds at this many

// Wait conditions, each an eventfd kept readable exactly while it holds, so
// that any number of poll()s on it see the same answer and none spins.
enum Level { kIn, kOut, kAny, kHup, kDrained, kIdle, kLevels };

int64_t now_ns();

// Every entry point below takes the model's one lock inside, except where
// said. The lock is never held across a wait.

// The program's calls on the device, counted for the log's "calls" line at
// close.
// kWrittenBytes counts the bytes the writes took, not calls.
enum Call {
    kReadCall,
    kWriteCall,
    kWrittenBytes,
    kPollCall,
    kIoctlCall,
    kOutqCall,
    kTcsetattrCall,
    kCalls
};
void count(Call call, uint64_t n = 1);

// A descriptor the program just opened: modelled if it is the device.
void opened(int fd, const char* path);
// The modelled descriptor, or -1.
int device_fd();
inline bool modelled(int fd) {
    return fd >= 0 && fd == device_fd();
}

// The calls on the device. Each returns what the C library's function
// would, with errno set on failure.
ssize_t write_device(const void* data, size_t size, bool nonblocking);
ssize_t read_device(void* data, size_t size, bool nonblocking);
int outq();
int inq();
int get_serial(void* arg);
int set_serial(const void* arg);
int modem_lines(unsigned long request, int* arg);
int flush(int queue);
int drain();
int set_termios(int when, const termios* t);
int get_termios(termios* t);
bool unplugged();
int close_device();
// The descriptor a poll waits on instead of the device for `events`, and
// the device's revents now.
int level_fd(short events);
short revents(short events);

}  // namespace sim
