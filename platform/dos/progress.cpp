// The progress channel's host side: each line the program hands over goes,
// with a newline, to the descriptor that GEV_PROGRESS_FD names (a program
// that runs gev opens it for us). Without the variable nothing is written.
// It touches neither the machine nor the console, so a run's output and its
// wire are the same with the channel on or off.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/dos/hostside.h"

namespace dos {

namespace {

constexpr int kNotLooked = -2;
constexpr int kOff = -1;
constexpr int kFirstFree = 3;  // 0 to 2 are the console's

int channel = kNotLooked;

// The descriptor, looked up once. A value that names no open descriptor
// above 2 turns the channel off with one line on standard error: writing
// progress into the console's output would break what a batch file reads.
int channel_fd() {
    if (channel != kNotLooked) return channel;
    channel = kOff;
    const char* text = std::getenv("GEV_PROGRESS_FD");
    if (text == nullptr || *text == '\0') return channel;
    char* end = nullptr;
    long fd = std::strtol(text, &end, 10);
    if (*end != '\0' || fd < kFirstFree || fd > INT_MAX ||
        fcntl(static_cast<int>(fd), F_GETFD) == -1) {
        std::string line = std::string("gev: GEV_PROGRESS_FD=") + text +
                           " is not an open descriptor above 2; no progress lines are written\n";
        hostside::write_all(STDERR_FILENO, line.data(), line.size());
        return channel;
    }
    channel = static_cast<int>(fd);
    return channel;
}

}  // namespace

void progress_line(const char* text) {
    int fd = channel_fd();
    if (fd < 0) return;
    size_t n = std::strlen(text);
    // One write per line where it fits, so that a reader never sees half a line
    // from a run that ends between two writes.
    char line[256];
    if (n + 1 <= sizeof line) {
        std::memcpy(line, text, n);
        line[n] = '\n';
        hostside::write_all(fd, line, n + 1);
        return;
    }
    hostside::write_all(fd, text, n);
    hostside::write_all(fd, "\n", 1);
}

}  // namespace dos
