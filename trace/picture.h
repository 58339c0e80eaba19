// The picture's geometry for gev-trace plot: its measures, the SVG being
// written with the time axis's scale, round steps and labels, and the bins
// of the flow chart.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "trace/analysis.h"

namespace gevtrace::picture {

// Drawing.
inline constexpr double kWidth = 1200;
inline constexpr double kLeft = 130;  // lane labels
inline constexpr double kRight = 24;
inline constexpr double kPlotWidth = kWidth - kLeft - kRight;
inline constexpr double kLaneHeight = 16;
inline constexpr double kLaneGap = 4;
inline constexpr double kChartHeight = 200;
inline constexpr double kMinBand = 1.5;  // a band too short for its pixels still shows
inline constexpr int kBinsWanted = 300;

// Text made printable, then escaped as SVG text and attributes take it.
std::string escape(const std::string& text);
// The smallest of 1, 2, 2.5 or 5 times a power of ten that is at least x.
double nice_ceiling(double x);
// A round step at or above x nanoseconds.
Nanos nice_step(Nanos x);
// The time `t` in seconds with as many decimals as `step` needs.
std::string time_label(Nanos t, Nanos step);
// a + b, or the clock's last nanosecond where that would pass it.
Nanos later(Nanos a, Nanos b);

class Svg {
  public:
    explicit Svg(const Analysis& a) {
        t0_ = a.start;
        // At least a millisecond wide; in floating point, so that a trace
        // that starts near the clock's end does not overflow it.
        span_ = std::max(static_cast<double>(a.end - a.start), 1e6);
    }

    double x(Nanos t) const { return x_after(static_cast<double>(t - t0_)); }
    // At `offset` nanoseconds after the start.
    double x_after(double offset) const { return kLeft + kPlotWidth * offset / span_; }

    void add(const std::string& line) { out_ += line + "\n"; }

    const std::string& text() const { return out_; }

  private:
    Nanos t0_;
    double span_;
    std::string out_;
};

struct Bins {
    Nanos width = 1;
    std::vector<int64_t> tx, rx;
};

// The trace's bytes each way in about kBinsWanted bins of a round width.
Bins bin(const Analysis& a);

}  // namespace gevtrace::picture
