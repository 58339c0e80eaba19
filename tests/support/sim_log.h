// The serial-device model's log (GEV_SIM_LOG), read back: what went onto its
// wire and when the modem's XOFF and XON reached the adapter.
#pragma once

#include <algorithm>
#include <climits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace support {

// After each XOFF that reached the adapter (the model's "rx 13") between
// `from` and `to` (its log's ns): the bytes that ended on the wire in that
// span after the modem began to send the XOFF, a frame earlier, up to the
// XON's arrival. vmodem's own count adds the time its XOFF spends in the
// rig's pseudo-terminal on the way, which a wire does not have.
inline std::vector<int> wire_after_each_xoff(const std::string& sim_log, double frame_ns,
                                             long long from = 0, long long to = LLONG_MAX) {
    std::vector<long long> wire;
    std::vector<std::pair<long long, long long>> holds;  // XOFF, XON (0 while held)
    std::istringstream in(sim_log);
    for (std::string l; std::getline(in, l);) {
        std::istringstream words(l);
        long long t;
        std::string way, byte;
        if (!(words >> t >> way >> byte) || t <= from || t >= to) continue;
        if (way == "wire") {
            wire.push_back(t);
        } else if (way == "rx" && byte == "13" && (holds.empty() || holds.back().second != 0)) {
            holds.push_back({t, 0});
        } else if (way == "rx" && byte == "11" && !holds.empty() && holds.back().second == 0) {
            holds.back().second = t;
        }
    }
    std::vector<int> afters;
    for (const auto& [xoff, xon] : holds) {
        auto first = std::upper_bound(wire.begin(), wire.end(),
                                      static_cast<long long>(static_cast<double>(xoff) - frame_ns));
        auto last = xon != 0 ? std::upper_bound(wire.begin(), wire.end(), xon) : wire.end();
        afters.push_back(static_cast<int>(last - first));
    }
    return afters;
}

}  // namespace support
