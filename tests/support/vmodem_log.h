// vmodem's byte log (--log), read back: every byte each way with the host's
// time, and what one read of vmodem's took.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace support {

// One line of vmodem's byte log (--log): every byte each way with the
// host's time.
struct LogLine {
    long long ns;
    bool tx;  // vmodem sent it
    uint8_t byte;
};

// Calls `line(ns, way, byte)` for each line of the log text: way is "rx",
// "tx", or "in" with the count of bytes waiting before an XOFF as the byte.
template <class Line>
void each_log_line(const std::string& text, Line line) {
    std::istringstream in(text);
    long long ns;
    std::string way, byte;
    while (in >> ns >> way >> byte) line(ns, way, std::stoi(byte, nullptr, 16));
}

inline std::vector<LogLine> read_log(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<LogLine> out;
    each_log_line(text.str(), [&](long long ns, const std::string& way, int byte) {
        if (way == "tx" || way == "rx")
            out.push_back({ns, way == "tx", static_cast<uint8_t>(byte)});
    });
    return out;
}

// After each XOFF vmodem sent: the bytes it still got, less those already
// waiting to be read when it sent it (vmodem's "in" line).
inline std::vector<int> after_each_xoff(const std::string& log_text) {
    std::vector<int> afters;
    bool held = false;
    int after = 0, waiting = 0;
    each_log_line(log_text, [&](long long, const std::string& way, int byte) {
        if (way == "in") {
            waiting = byte;
        } else if (way == "tx" && byte == 0x13 && !held) {
            held = true;
            after = 0;
        } else if (way == "tx" && byte == 0x11 && held) {
            held = false;
            afters.push_back(after);
        } else if (way == "rx" && held) {
            if (waiting > 0) {
                waiting = waiting - 1;
            } else {
                after = after + 1;
            }
        }
    });
    if (held) afters.push_back(after);
    return afters;
}

inline int most(const std::vector<int>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// The median of vmodem's reads, in bytes: one read is the bytes logged
// with one time. 0 for a log without any.
inline size_t median_read(const std::vector<LogLine>& log) {
    std::vector<size_t> reads;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].tx) continue;
        if (i > 0 && !log[i - 1].tx && log[i - 1].ns == log[i].ns) {
            reads.back() = reads.back() + 1;
        } else {
            reads.push_back(1);
        }
    }
    if (reads.empty()) return 0;
    std::nth_element(reads.begin(), reads.begin() + reads.size() / 2, reads.end());
    return reads[reads.size() / 2];
}

}  // namespace support
