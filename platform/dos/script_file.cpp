// The script file, read the way DOS text mode reads: carriage returns are
// dropped and a Ctrl-Z byte ends the file.

#include <cstdio>

#include "platform/dos.h"
#include "platform/dos/host.h"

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

}  // namespace

File* open_script(const char* name) {
    host::dos_call();
    File* slot = nullptr;
    for (File& f : files) {
        if (f.stream == nullptr) {
            slot = &f;
            break;
        }
    }
    if (slot == nullptr) return nullptr;
    FILE* stream = fopen(name, "rb");
    if (stream == nullptr) return nullptr;
    slot->stream = stream;
    slot->ended = false;
    return slot;
}

// A limit below 2 leaves no room for a character; it reads nothing and gives
// nullptr so that a loop over the lines ends.
char* read_line(char* buffer, int limit, File* file) {
    host::dos_call();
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
    host::dos_call();
    if (file == nullptr || file->stream == nullptr) return;
    fclose(file->stream);
    file->stream = nullptr;
    file->ended = false;
}

}  // namespace dos
