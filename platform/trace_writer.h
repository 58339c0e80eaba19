// The wire trace (GEV_TRACE): one line per event with its machine time. The
// lines go into a buffer (the byte lines, hundreds of thousands in a
// download, formatted by hand) and the file gets whole lines only, a batch
// at a time, so a run killed at any moment leaves a trace that ends with a
// whole line; only a full disk or a file size limit can cut one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/emu.h"

namespace emu {

struct TraceWriter {
    explicit TraceWriter(FILE* to) : file(to) {}
    ~TraceWriter() { delete[] buffer; }
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    explicit operator bool() const { return file != nullptr; }

    // "S.NNNNNNNNN " and the formatted text.
    void line(Nanos now, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The line of every byte on the wire, "COMn tx|rx XX RATE" and `extra`
    // (at most 47 characters).
    void byte(Nanos now, int com, const char* way, uint8_t value, uint32_t rate, const char* extra);
    void flush();  // hands `buffer` to the file: at finish, when full, when idle
    char* room();  // where the next line goes, with kLineRoom bytes free

    static constexpr size_t kBuffer = 1 << 16;  // a small batch: what a kill loses
    static constexpr size_t kLineRoom = 128;    // no line is longer
    FILE* file;                                 // not owned; null for no trace
    char* buffer = nullptr;                     // lines not yet handed to `file`
    size_t used = 0;
    char seconds[24] = {};  // "S." of the last byte line's time, and for which S
    size_t seconds_length = 0;
    long long seconds_of = -1;
};

}  // namespace emu
