// The picture's geometry for gev-trace plot: escapes, round steps, time
// labels and the flow chart's bins.
#include "trace/picture.h"

#include <cmath>
#include <limits>

#include "trace/text.h"

namespace gevtrace::picture {

std::string escape(const std::string& text) {
    std::string out;
    for (char c : printable(text)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The smallest of 1, 2, 2.5, 5 x 10^k that is at least `x`.
double nice_ceiling(double x) {
    if (x <= 0) return 1;
    double scale = std::pow(10.0, std::floor(std::log10(x)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (m * scale >= x * (1 - 1e-12)) return m * scale;
    }
    return 10 * scale;
}

// Nanos, the smallest 1, 2, 5 x 10^k at least `x`.
Nanos nice_step(Nanos x) {
    Nanos step = 1;
    for (;;) {
        for (Nanos m : {1, 2, 5}) {
            if (m * step >= x) return m * step;
        }
        step *= 10;
    }
}

std::string time_label(Nanos t, Nanos step) {
    int decimals = 0;
    for (Nanos s = step; s < kSecond && decimals < 9; s *= 10) ++decimals;
    return format("%.*f s", decimals, seconds(t));
}

Nanos later(Nanos a, Nanos b) {
    return b > std::numeric_limits<Nanos>::max() - a ? std::numeric_limits<Nanos>::max() : a + b;
}

Bins bin(const Analysis& a) {
    Bins b;
    Nanos span = std::max<Nanos>(a.end - a.start, 1'000'000);
    b.width = nice_step(span / kBinsWanted + (span % kBinsWanted != 0));  // rounded up, no overflow
    size_t n = static_cast<size_t>(span / b.width) + 1;
    b.tx.assign(n, 0);
    b.rx.assign(n, 0);
    for (Nanos t : a.tx_times)
        b.tx[std::min(n - 1, static_cast<size_t>((t - a.start) / b.width))]++;
    for (Nanos t : a.rx_times)
        b.rx[std::min(n - 1, static_cast<size_t>((t - a.start) / b.width))]++;
    return b;
}

}  // namespace gevtrace::picture
