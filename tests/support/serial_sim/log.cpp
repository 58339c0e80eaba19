// The event log: "<CLOCK_MONOTONIC ns> <event> [fields]" per line.
#include "log.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "model.h"

namespace sim {

namespace {

// Stays -1 until log_start() runs, or if its open fails; put() then drops the line, so the log_
// functions can be called with no log set.
int log_fd = -1;

// One line, built on the stack.
class Line {
  public:
    explicit Line(int64_t at_ns) { number(static_cast<uint64_t>(at_ns)); }
    // Too long a text is cut, not refused: the appenders stop at 511 bytes, which keeps the last
    // one for the newline in put().
    Line& text(const char* s) {
        while (*s != '\0' && n_ < static_cast<int>(sizeof buffer_) - 1) buffer_[n_++] = *s++;
        return *this;
    }
    // Digits come lowest first and are copied backwards: 407 is stored as 7, 0, 4. The do-while
    // gives 0 its one digit.
    Line& number(uint64_t v) {
        char digits[24];
        int d = 0;
        do {
            digits[d++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (d > 0 && n_ < static_cast<int>(sizeof buffer_) - 1) buffer_[n_++] = digits[--d];
        return *this;
    }
    // Zero-padded, highest digit first: 0x13 at width 2 shifts by 4, then 0. Width may be 8 at
    // most, or the shift reaches 32.
    Line& hex(uint32_t v, int width) {
        static const char kDigits[] = "0123456789abcdef";
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) {
            if (n_ < static_cast<int>(sizeof buffer_) - 1)
                buffer_[n_++] = kDigits[(v >> shift) & 15];
        }
        return *this;
    }
    void put() {
        if (log_fd < 0) return;
        buffer_[n_++] = '\n';
        (void)!real().write(log_fd, buffer_, static_cast<size_t>(n_));
    }

  private:
    char buffer_[512];
    int n_ = 0;
};

}  // namespace

void log_start(const char* file) {
    // O_APPEND puts each write at the file's current end, so several processes can share one log.
    log_fd = real().open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void log_event(const char* what) {
    Line(now_ns()).text(" ").text(what).put();
}

// The caller gives the time: a "wire" byte carries its computed frame end, which may be earlier
// than the line before it.
void log_byte(const char* what, uint8_t byte, int64_t at_ns) {
    Line(at_ns).text(" ").text(what).text(" ").hex(byte, 2).put();
}

void log_open(const char* path, int major, int fifo) {
    Line(now_ns())
        .text(" open ")
        .text(path)
        .text(" major=")
        .number(static_cast<uint64_t>(major))
        .text(" fifo=")
        .number(static_cast<uint64_t>(fifo))
        .put();
}

void log_close(int unsent) {
    Line(now_ns()).text(" close unsent=").number(static_cast<uint64_t>(unsent)).put();
}

void log_calls(const uint64_t* counts) {
    // In the order of Call, which indexes counts; a missing name would be a null pointer for
    // text() to read.
    static const char* const kNames[kCalls] = {
        " read=", " write=", " written=", " poll=", " ioctl=", " outq=", " tcsetattr="};
    Line line(now_ns());
    line.text(" calls");
    for (int i = 0; i < kCalls; ++i) line.text(kNames[i]).number(counts[i]);
    line.put();
}

// A rate of 0 means rate_of() does not know the speed code.
void log_rate(uint32_t rate, const char* when) {
    Line(now_ns()).text(" rate ").number(rate).text(" when=").text(when).put();
}

// latency_ms is the timer in effect, so it can stay above 1 beside low_latency=1 when
// GEV_SIM_LATENCY_KEPT is set.
void log_serial(int flags, bool low_latency, int latency_ms) {
    Line(now_ns())
        .text(" serial flags=0x")
        .hex(static_cast<uint32_t>(flags), 8)
        .text(" low_latency=")
        .number(low_latency ? 1 : 0)
        .text(" latency_ms=")
        .number(static_cast<uint64_t>(latency_ms))
        .put();
}

void log_lines(bool dtr, bool rts) {
    Line(now_ns()).text(" lines dtr=").number(dtr ? 1 : 0).text(" rts=").number(rts ? 1 : 0).put();
}

// Both counts include what the chip held: FIFO bytes in out, unreleased ones in in.
void log_flush(int out, int in) {
    Line(now_ns())
        .text(" flush out=")
        .number(static_cast<uint64_t>(out))
        .text(" in=")
        .number(static_cast<uint64_t>(in))
        .put();
}

}  // namespace sim
