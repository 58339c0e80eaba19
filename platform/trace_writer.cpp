// The wire trace's lines, into the buffer: the byte lines formatted by hand,
// the others with printf.
#include "platform/trace_writer.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace emu {

void TraceWriter::line(Nanos now, const char* format, ...) {
    if (file == nullptr) return;
    char* p = room();
    int n = std::snprintf(p, kLineRoom, "%lld.%09lld ", static_cast<long long>(now / kSecond),
                          static_cast<long long>(now % kSecond));
    va_list args;
    va_start(args, format);
    const int left = static_cast<int>(kLineRoom) - n - 1;  // and the newline
    int more = std::vsnprintf(p + n, static_cast<size_t>(left), format, args);
    va_end(args);
    n += std::min(more, left - 1);  // cut at the room, never past it
    p[n++] = '\n';
    used += static_cast<size_t>(n);
    flush();  // few and far between, and what a reader of the trace looks for first
}

char* TraceWriter::room() {
    if (buffer == nullptr) {
        buffer = new char[kBuffer];
        // Nothing is written before the first line. A stream with no file
        // below it (a test's memory stream) keeps its own buffer.
        if (fileno(file) >= 0) std::setvbuf(file, nullptr, _IONBF, 0);
    }
    if (kBuffer - used < kLineRoom) flush();
    return buffer + used;
}

namespace {

char* put_decimal(char* p, unsigned long long v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

char* put_hex(char* p, uint8_t v) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    *p++ = kHex[v >> 4];
    *p++ = kHex[v & 15];
    return p;
}

}  // namespace

void TraceWriter::flush() {
    if (file == nullptr || used == 0) return;
    fwrite(buffer, 1, used, file);
    used = 0;
}

void TraceWriter::byte(Nanos now, int com, const char* way, uint8_t value, uint32_t rate,
                       const char* extra) {
    if (file == nullptr) return;
    char* p = room();
    long long whole = now / kSecond;
    if (whole != seconds_of) {
        seconds_of = whole;
        char* e = put_decimal(seconds, static_cast<unsigned long long>(whole));
        *e++ = '.';
        seconds_length = static_cast<size_t>(e - seconds);
    }
    std::memcpy(p, seconds, seconds_length);
    p += seconds_length;
    // Nine digits of nanoseconds, two at a time.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    unsigned ns = static_cast<unsigned>(now % kSecond);
    p[8] = static_cast<char>('0' + ns % 10);
    ns /= 10;
    for (int i = 6; i >= 0; i -= 2) {
        std::memcpy(p + i, kPairs + 2 * (ns % 100), 2);
        ns /= 100;
    }
    p += 9;
    std::memcpy(p, " COM", 4);
    p[4] = static_cast<char>('0' + com);
    p[5] = ' ';
    p[6] = way[0];
    p[7] = way[1];
    p[8] = ' ';
    p = put_hex(p + 9, value);
    *p++ = ' ';
    p = put_decimal(p, rate);
    for (; *extra != '\0'; ++extra) *p++ = *extra;  // at most 47 characters
    *p++ = '\n';
    used = static_cast<size_t>(p - buffer);
}

}  // namespace emu
