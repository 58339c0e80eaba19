// vmodem's byte log (--log), read back: every byte each way with the host's
// time, and what one read of vmodem's took.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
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

inline std::vector<LogLine> read_log(const std::string& path) {
    std::vector<LogLine> out;
    std::ifstream in(path);
    long long ns;
    std::string way, byte;
    while (in >> ns >> way >> byte)
        if (way == "tx" || way == "rx")
            out.push_back({ns, way == "tx", static_cast<uint8_t>(std::stoi(byte, nullptr, 16))});
    return out;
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
