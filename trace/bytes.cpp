// What the detector reads off single bytes of a download (bytes.h).
#include "trace/bytes.h"

#include <algorithm>
#include <cstdio>

#include "protocol/protocol.h"

namespace gevtrace {

// Small helpers over bytes and times: bytes become two-digit hex text, a byte is looked up in the
// table of ready bytes, and a transfer's share of the line is worked out from its pauses.
std::string hex(uint8_t b) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

std::string hex_list(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += hex(b);
    }
    return out;
}

bool is_ready(uint8_t b) {
    return std::find(std::begin(kReadyBytes), std::end(kReadyBytes), b) != std::end(kReadyBytes);
}

// A pause counts from p.stopped, not the XOFF, so bytes still leaving after the XOFF are sending
// time. Each is clipped to the transfer, and t.held must come in as zero because the pauses add to
// it.
void work_out_efficiency(Transfer& t, const std::vector<Pause>& pauses) {
    for (const Pause& p : pauses) {
        Nanos from = std::max(p.stopped, t.first);
        Nanos to = std::min(p.xon, t.last);
        if (to > from) t.held += to - from;
    }
    Nanos sending = t.last - t.first - t.held;
    // One second at 9600 bit/s with ten-bit frames has room for 960 bytes, so 480 give 0.5. With
    // no sending time or no rate, efficiency keeps its old value.
    if (sending > 0 && t.rate != 0) {
        double frames = static_cast<double>(sending) * t.rate / kFrameBits / kSecond;
        t.efficiency = static_cast<double>(t.bytes) / frames;
    }
}

}  // namespace gevtrace
