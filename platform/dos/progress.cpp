// The progress channel's host side: each line the program hands over goes,
// with a newline, to the descriptor that GEV_PROGRESS_FD names (a program
// that runs gev opens it for us). Without the variable nothing is written.
// It touches neither the machine nor the console, so a run's output and its
// wire are the same with the channel on or off; and it never waits for its
// reader, so a reader that stops reading cannot stall a flash.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/dos/hostside.h"
#include "platform/emu.h"

namespace dos {

namespace {

constexpr int kFirstFree = 3;  // 0 to 2 are the console's
// At the end, how long the last lines may wait for room in a slow reader.
constexpr int kEndWaitMs = 1000;
// Every line goes in one write: a pipe takes up to PIPE_BUF bytes whole or
// not at all, so a reader never sees half a line.
constexpr size_t kLineMax = PIPE_BUF;

int channel = -1;
bool is_socket = false;
int restore_flags = -1;  // the flags to put back when O_NONBLOCK was set on a shared description

unsigned long dropped = 0;
// The last line handed over, when it was dropped: it gets the end's wait.
char held[kLineMax];
size_t held_size = 0;
// What a short write (a terminal, a socket) left of a line: it goes before
// the next one, which is dropped until it has.
char rest[kLineMax];
size_t rest_size = 0;

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Writes what it can of `data` without waiting past `deadline` (0: without
// waiting at all); the count written. A reader gone (EPIPE) ends it at once.
size_t push(const char* data, size_t size, long long deadline) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = is_socket ? send(channel, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : write(channel, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return done;
        long long left = deadline - now_ms();
        if (left <= 0) return done;
        pollfd p = {channel, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return done;
    }
    return done;
}

// The rest of a line cut short, written as far as it goes.
bool rest_out(long long deadline) {
    if (rest_size == 0) return true;
    size_t n = push(rest, rest_size, deadline);
    std::memmove(rest, rest + n, rest_size - n);
    rest_size -= n;
    return rest_size == 0;
}

// A line, whole or not at all (true), or its beginning with the rest kept.
bool line_out(const char* line, size_t size, long long deadline) {
    size_t n = push(line, size, deadline);
    if (n == 0) return false;
    rest_size = size - n;
    std::memcpy(rest, line + n, rest_size);
    return true;
}

// The end: the last line if it was dropped, then how many were lost, each
// with a bounded wait for room; then the descriptor's flags as they were.
void progress_close() {
    if (channel < 0) return;
    const long long deadline = now_ms() + kEndWaitMs;
    if (rest_out(deadline) && held_size > 0 && line_out(held, held_size, deadline)) {
        held_size = 0;
        --dropped;
    }
    if (dropped > 0 && rest_out(deadline)) {
        char line[64];
        int n =
            std::snprintf(line, sizeof line, "{\"event\":\"dropped\",\"lines\":%lu}\n", dropped);
        line_out(line, static_cast<size_t>(n), deadline);
        rest_out(deadline);
    }
    if (restore_flags != -1) fcntl(channel, F_SETFL, restore_flags);
    channel = -1;
}

void refuse(const char* text, const char* why) {
    emu::say("GEV_PROGRESS_FD=\"%s\" %s; no progress lines are written", text, why);
}

// A description of our own, opened without waiting, so that O_NONBLOCK
// reaches no other holder of the descriptor (a shell's terminal, say).
// Pipes, FIFOs and terminals reopen through /proc; the rest keep theirs.
void make_nonblocking(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        is_socket = true;  // MSG_DONTWAIT at each send
        return;
    }
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;  // never waits for a reader
    int flags = fcntl(fd, F_GETFL);
    if (flags & O_NONBLOCK) return;
    std::string own = "/proc/self/fd/" + std::to_string(fd);
    int other = open(own.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (other >= 0) {
        int kept = fcntl(fd, F_GETFD);
        if (dup2(other, fd) == fd) {
            close(other);
            if (kept != -1) fcntl(fd, F_SETFD, kept);
            return;
        }
        close(other);
    }
    // No /proc (or a FIFO whose reader is gone): the shared description,
    // put back at the end.
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) restore_flags = flags;
}

}  // namespace

namespace hostside {

void progress_open() {
    const char* text = std::getenv("GEV_PROGRESS_FD");
    if (text == nullptr || *text == '\0') return;
    // Plain decimal digits: strtol would take " 3" or "+3" as 3.
    long fd = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || fd > INT_MAX / 10) {
            fd = -1;
            break;
        }
        fd = fd * 10 + (*p - '0');
    }
    if (fd < kFirstFree || fd > INT_MAX) {
        refuse(text, "is not a descriptor number of 3 or more");
        return;
    }
    int flags = fcntl(static_cast<int>(fd), F_GETFL);
    if (flags == -1) {
        refuse(text, "names no open descriptor");
        return;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        refuse(text, "is open for reading only");
        return;
    }
    channel = static_cast<int>(fd);
    make_nonblocking(channel);
    at_exit(progress_close);
}

}  // namespace hostside

void progress_line(const char* text) {
    if (channel < 0) return;
    size_t n = std::strlen(text);
    held_size = 0;
    ++dropped;
    if (n + 1 > kLineMax) return;  // never in pieces
    char line[kLineMax];
    std::memcpy(line, text, n);
    line[n] = '\n';
    if (rest_out(0) && line_out(line, n + 1, 0)) {
        --dropped;
        return;
    }
    std::memcpy(held, line, n + 1);
    held_size = n + 1;
}

}  // namespace dos
