// The C library calls a program makes on a serial device, taken over for the
// modelled descriptor and passed through untouched for every other one.
// termios calls are taken too: the C library issues their ioctls itself, not
// through ioctl().
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "model.h"

namespace {

using sim::modelled;
using sim::real;

// The exported functions at the end stand in for the C library's. The open family makes the real
// call and tells the model of the new descriptor; after that, calls on a modelled descriptor go to
// the model and the others to real(). The stat calls run for real first and then have the device
// number replaced. ioctl and poll need more than forwarding, so device_ioctl sorts requests and
// poll_with swaps descriptors. Whether a read or write may block is looked up at each call, so a
// later fcntl takes effect.
bool nonblocking(int fd) {
    int flags = real().fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

mode_t mode_of(int flags, va_list ap) {
    // A caller passes a mode only when the flags can create a file. For a plain O_RDWR open no
    // argument is read and the mode is 0.
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int after_open(int fd, const char* path) {
    // A failed open never reaches the model, so errno stays as the real call set it.
    if (fd >= 0) sim::opened(fd, path);
    return fd;
}

// A serial driver's character device: ttyUSB0 (188, 0) or ttyS1 (4, 65).
void as_device(struct stat* st) {
    int major = sim::config().major;
    st->st_rdev = makedev(major, major == 4 ? 65 : 0);
}

int fail(int error) {
    errno = error;
    return -1;
}

int device_ioctl(unsigned long request, void* arg) {
    // Tested before the request is looked at, so an unplugged device fails them all alike.
    if (sim::unplugged()) return fail(EIO);
    switch (request) {
        case TIOCOUTQ:
        case TIOCINQ: {
            int n = request == TIOCOUTQ ? sim::outq() : sim::inq();
            if (n < 0) return fail(EIO);
            *static_cast<int*>(arg) = n;
            return 0;
        }
        case TIOCGSERIAL:
            return sim::get_serial(arg);
        case TIOCSSERIAL:
            return sim::set_serial(arg);
        case TIOCMGET:
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC:
            return sim::modem_lines(request, static_cast<int*>(arg));
        case TCFLSH:
            // TCFLSH carries its queue selector in the pointer itself, so it is cast back and not
            // dereferenced.
            return sim::flush(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
        case TCSBRK:
            // tcdrain's request; a zero argument asks for a break as well.
            return sim::drain();
        default:
            // Other requests go to the real descriptor behind the device.
            return real().ioctl(sim::device_fd(), request, arg);
    }
}

// poll and ppoll: the device's entries wait on the model's level instead,
// and their revents are the model's.
template <typename Wait>
int poll_with(pollfd* fds, nfds_t n, Wait wait) {
    int fd = sim::device_fd();
    nfds_t found = 0;
    // poll ignores entries with a negative fd; the second test keeps them from matching when
    // device_fd() is negative too.
    for (nfds_t i = 0; i < n; ++i) found += fds[i].fd == fd && fd >= 0 ? 1 : 0;
    if (found == 0) return wait(fds);
    sim::count(sim::kPollCall);
    pollfd local[64];
    // The wait works on a copy, so the caller's descriptors are never overwritten. Up to 64
    // entries fit on the stack; 65 need the heap.
    pollfd* use = n <= 64 ? local : static_cast<pollfd*>(malloc(n * sizeof(pollfd)));
    if (use == nullptr) return fail(ENOMEM);
    for (nfds_t i = 0; i < n; ++i) {
        use[i] = fds[i];
        // The model's level is waited on for POLLIN whatever was asked: {device, POLLOUT} becomes
        // {level_fd(POLLOUT), POLLIN}.
        if (fds[i].fd == fd) use[i] = {sim::level_fd(fds[i].events), POLLIN, 0};
    }
    int r = wait(use);
    // Kept because the model's calls and free may change errno before the return.
    int error = errno;
    int ready = 0;
    if (r >= 0) {
        for (nfds_t i = 0; i < n; ++i) {
            // Done after a timeout too, so the device's state is asked afresh. When the wait
            // fails, the caller's array stays untouched.
            fds[i].revents = fds[i].fd == fd ? sim::revents(fds[i].events) : use[i].revents;
            ready += fds[i].revents != 0 ? 1 : 0;
        }
    }
    if (use != local) free(use);
    errno = error;
    // Counted from the final revents, not taken from r: a device entry that woke the wait but now
    // reports 0 does not count.
    return r < 0 ? r : ready;
}

}  // namespace

// The library's only exported names.
#pragma GCC visibility push(default)
extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return after_open(real().open(path, flags, mode), path);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    // O_LARGEFILE is what sets open64 apart, so one real function serves both.
    return after_open(real().open(path, flags | O_LARGEFILE, mode), path);
}

int __open_2(const char* path, int flags) {
    // Fortified builds call this form for an open without a mode, so none is passed on.
    return after_open(real().open(path, flags), path);
}

int __open64_2(const char* path, int flags) {
    return after_open(real().open(path, flags | O_LARGEFILE), path);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return after_open(real().openat(dir, path, flags, mode), path);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return after_open(real().openat(dir, path, flags | O_LARGEFILE, mode), path);
}

int close(int fd) {
    if (!modelled(fd)) return real().close(fd);
    return sim::close_device();
}

ssize_t read(int fd, void* data, size_t size) {
    if (!modelled(fd)) return real().read(fd, data, size);
    // Counted before the call, so reads that fail count as well.
    sim::count(sim::kReadCall);
    return sim::read_device(data, size, nonblocking(fd));
}

ssize_t __read_chk(int fd, void* data, size_t size, size_t room) {
    // Fortified callers pass the size of their buffer as `room`; a larger read ends the process
    // before anything is written.
    if (size > room) abort();
    return read(fd, data, size);
}

ssize_t write(int fd, const void* data, size_t size) {
    if (!modelled(fd)) return real().write(fd, data, size);
    sim::count(sim::kWriteCall);
    return sim::write_device(data, size, nonblocking(fd));
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    // Always taken as a pointer; integer arguments such as TCFLSH's travel in it unchanged.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (!modelled(fd)) return real().ioctl(fd, request, arg);
    // Queue polling is counted apart from the other requests.
    sim::count(request == TIOCOUTQ ? sim::kOutqCall : sim::kIoctlCall);
    return device_ioctl(request, arg);
}

int poll(pollfd* fds, nfds_t n, int timeout) {
    return poll_with(fds, n, [&](pollfd* use) { return real().poll(use, n, timeout); });
}

int __poll_chk(pollfd* fds, nfds_t n, int timeout, size_t room) {
    if (n * sizeof(pollfd) > room) abort();
    return poll(fds, n, timeout);
}

int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
    // The mask goes to the real ppoll, which swaps it and waits in one step.
    return poll_with(fds, n, [&](pollfd* use) { return real().ppoll(use, n, timeout, mask); });
}

int __ppoll_chk(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask, size_t room) {
    if (n * sizeof(pollfd) > room) abort();
    return ppoll(fds, n, timeout, mask);
}

int fstat(int fd, struct stat* st) noexcept {
    int r = real().fstat(fd, st);
    if (r == 0 && modelled(fd)) as_device(st);
    return r;
}

int fstat64(int fd, struct stat64* st) noexcept {
    // Relies on both structs having the same layout, as they do on 64-bit Linux.
    return fstat(fd, reinterpret_cast<struct stat*>(st));
}

int fstatat(int dir, const char* path, struct stat* st, int flags) noexcept {
    int r = real().fstatat(dir, path, st, flags);
    // With AT_EMPTY_PATH and an empty path, `dir` is itself the file asked about, which makes this
    // another form of fstat.
    if (r == 0 && (flags & AT_EMPTY_PATH) && path[0] == '\0' && modelled(dir)) as_device(st);
    return r;
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags) noexcept {
    return fstatat(dir, path, reinterpret_cast<struct stat*>(st), flags);
}

int isatty(int fd) noexcept {
    if (modelled(fd) && sim::unplugged()) {
        errno = EIO;  // a hung-up tty answers no termios request
        return 0;
    }
    return real().isatty(fd);
}

int tcgetattr(int fd, termios* t) noexcept {
    if (!modelled(fd)) return real().tcgetattr(fd, t);
    return sim::get_termios(t);
}

int tcsetattr(int fd, int when, const termios* t) noexcept {
    if (!modelled(fd)) return real().tcsetattr(fd, when, t);
    sim::count(sim::kTcsetattrCall);
    return sim::set_termios(when, t);
}

int tcdrain(int fd) {
    if (!modelled(fd)) return real().tcdrain(fd);
    // This path does not pass through device_ioctl, so it needs its own test; tcflush does the
    // same.
    if (sim::unplugged()) return fail(EIO);
    return sim::drain();
}

int tcflush(int fd, int queue) noexcept {
    if (!modelled(fd)) return real().tcflush(fd, queue);
    if (sim::unplugged()) return fail(EIO);
    return sim::flush(queue);
}

}  // extern "C"
#pragma GCC visibility pop
