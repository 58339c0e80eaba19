// What a path that is no regular file is, in words, for the lines that
// refuse it (the script file, a trace to read). Header only: gev-trace
// shares it without the machine.
#pragma once

#include <sys/stat.h>

inline const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}
