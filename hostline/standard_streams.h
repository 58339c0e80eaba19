// Standard input, output and error that were closed at start are opened on
// /dev/null, before anything else is opened: otherwise the next file opened
// takes the lowest free number, and a device, trace or script file opened
// as "standard output" gets the console text (or is read as the keyboard).
// Header-only: gev, vmodem and gev-trace each call it first thing in main.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

// `program` begins the one line said when that cannot be done (exit 2).
inline void open_standard_streams(const char* program) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower ones are open by now, so open takes `fd` itself.
        int got = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (got == fd) continue;
        if (got >= 0) close(got);
        // No /dev/null (a bare chroot): running on would let a file take the
        // stream. Whatever of standard error there is gets the word.
        static const char kNoNull[] = ": cannot open /dev/null for a closed standard stream\n";
        ssize_t ignored = write(STDERR_FILENO, program, strlen(program));
        ignored = write(STDERR_FILENO, kNoNull, sizeof kNoNull - 1);
        (void)ignored;
        _exit(2);
    }
}

}  // namespace host
