// The script file, read the way DOS text mode reads: carriage returns are
// dropped and a Ctrl-Z byte ends the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/dos/hostside.h"
#include "platform/emu.h"
#include "wire/file_kind.h"

namespace dos {

struct File {
    FILE* stream = nullptr;
    bool ended = false;  // a Ctrl-Z was read: nothing after it counts
};

namespace {

constexpr int kCarriageReturn = '\r';
constexpr int kEndOfFile = 26;  // Ctrl-Z
constexpr int kMaxOpen = 8;     // as FILES= in CONFIG.SYS: more opens fail

File files[kMaxOpen];

void refuse(const char* name, mode_t mode) {
    emu::say("%s is %s, not a regular file; it is not read as the script", name, file_kind(mode));
}

// Only a regular file is a script: a FIFO would block the open (and then the
// read) with the keyboard locked, and a device such as /dev/zero never ends.
// Anything else counts as a file that cannot be opened. The kind is looked at
// before the open, so no device is opened at all, and again on what was
// opened without blocking, in case the name changed in between.
// One that is there but cannot be read is said too; an absent one is not.
void unreadable(const char* name, int error) {
    std::string line = std::string("gev: ") + name + " cannot be read (" + strerror(error) +
                       "); it is not read as the script\n";
    hostside::write_all(STDERR_FILENO, line.data(), line.size());
}

FILE* open_regular(const char* name) {
    struct stat named;
    if (stat(name, &named) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) unreadable(name, errno);
        return nullptr;
    }
    if (!S_ISREG(named.st_mode)) {
        refuse(name, named.st_mode);
        return nullptr;
    }
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) unreadable(name, errno);
        return nullptr;
    }
    struct stat opened {};
    bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    if (!regular) {
        refuse(name, opened.st_mode);
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) close(fd);
    return stream;
}

}  // namespace

File* open_script(const char* name) {
    hostside::dos_call();
    File* slot = nullptr;
    for (File& f : files) {
        if (f.stream == nullptr) {
            slot = &f;
            break;
        }
    }
    if (slot == nullptr) return nullptr;
    FILE* stream = open_regular(name);
    if (stream == nullptr) return nullptr;
    slot->stream = stream;
    slot->ended = false;
    return slot;
}

// A limit below 2 leaves no room for a character; it reads nothing and gives
// nullptr so that a loop over the lines ends.
char* read_line(char* buffer, int limit, File* file) {
    hostside::dos_call();
    if (file == nullptr || file->stream == nullptr || file->ended || limit < 2) return nullptr;
    int n = 0;
    while (n < limit - 1) {
        int c = getc(file->stream);
        if (c == EOF) {
            if (ferror(file->stream)) return nullptr;
            break;
        }
        if (c == kCarriageReturn) continue;
        if (c == kEndOfFile) {
            file->ended = true;
            break;
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0) return nullptr;
    buffer[n] = '\0';
    return buffer;
}

void close_file(File* file) {
    hostside::dos_call();
    if (file == nullptr || file->stream == nullptr) return;
    fclose(file->stream);
    file->stream = nullptr;
    file->ended = false;
}

}  // namespace dos
