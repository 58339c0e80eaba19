// The wire trace that GEV_TRACE writes, read back: one event per line,
//     1.014340921 COM2 tx 00 115200
//     1.018386050 COM2 rx 15 115200          (and " got XX", " overrun")
//     0.661068348 COM2 rate 19200
//     37.316321888 vector 0B program -> bios
//     37.316321888 mask F4 -> FC
//     1.014341000 COM2 wrote 1 queued 7      (a device run: what went to the
//                                             device, and what its kernel then held)
// A tx byte is gev's, a rx byte the far end's; the time is when its stop bit
// ended, in seconds on the machine's clock, exact to the nanosecond.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "wire/line.h"

namespace gevtrace {

using Nanos = int64_t;
constexpr Nanos kSecond = 1'000'000'000;
using line::kFrameBits;

// One frame at `rate` bit/s.
constexpr Nanos frame_time(uint32_t rate) {
    return rate == 0 ? 0 : kFrameBits * kSecond / rate;
}

struct Event {
    enum class Kind { tx, rx, rate, vector, mask, wrote };
    Kind kind = Kind::tx;
    Nanos at = 0;
    int line = 0;          // in the file, from 1
    int com = 0;           // 1-4 for tx, rx and rate
    uint8_t byte = 0;      // tx, rx; vector: its number
    uint32_t rate = 0;     // tx, rx: the rate it was sent at; rate: the new rate
    uint8_t got = 0;       // rx: what the UART read (the byte itself unless garbled)
    bool overrun = false;  // rx: it overwrote a byte the program had not read
    int count = 0;         // wrote: the bytes handed to the device
    int queued = 0;        // wrote: what the device's kernel held after that (TIOCOUTQ)
    // vector: "bios" or "program" before and after; mask: before and after.
    std::string from, to;
};

// No line the trace writes comes near this; a longer one is no trace (and
// the reader keeps no more of it than this).
constexpr size_t kLongestLine = 255;

// The events in file order. False with "line N: what is wrong" in `error`
// on the first line that is not a trace line (its text quoted, escaped and
// cut short); an empty stream is an empty trace. Every line the writer puts
// down ends with a newline, so a last line without one was cut by a crash
// or a full disk: it is left out, and its number goes to `cut` (0 when the
// trace ends whole).
bool parse(std::istream& in, std::vector<Event>& events, std::string& error, int* cut = nullptr);
// The same from a file, which must be a regular one: a FIFO or a device
// such as /dev/zero is refused without reading from it.
bool read_file(const std::string& path, std::vector<Event>& events, std::string& error,
               int* cut = nullptr);
// What a reader says of a trace cut at line `cut`: "PATH is cut at line N
// (the run ended mid-line); the N-1 whole lines before it are read".
std::string cut_note(const std::string& path, int cut);

// "12.345678901": seconds with nine decimals, as the trace writes them.
std::string seconds_text(Nanos at);

}  // namespace gevtrace
