#include "trace/report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace gevtrace {

namespace {

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    va_list args;
    va_start(args, f);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, f, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, f, again);
    va_end(again);
    return text;
}

double seconds(Nanos t) {
    return static_cast<double>(t) / kSecond;
}

std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < ' ' || c >= 127) {
            out += format("\\x%02X", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string status_line(const Outcome& o) {
    if (!o.known) return "final status unknown: " + o.text;
    return format("final status %d: %s at %.6f s", o.code, o.text.c_str(), seconds(o.at));
}

int max_device_after(const Analysis& a) {
    int most = 0;
    for (const Pause& p : a.pauses) most = std::max(most, p.device_after);
    return most;
}

int max_bytes_after(const Analysis& a) {
    int most = 0;
    for (const Pause& p : a.pauses) most = std::max(most, p.bytes_after);
    return most;
}

}  // namespace

std::string summary(const Analysis& a, const std::string& name) {
    std::string s;
    s += format("trace %s: COM%d, %.6f s to %.6f s\n", name.c_str(), a.com, seconds(a.start),
                seconds(a.end));
    s += format("bytes: %lld from gev, %lld from the modem\n", static_cast<long long>(a.tx),
                static_cast<long long>(a.rx));
    s += status_line(a.outcome) + "\n";

    s += "\nphases:\n";
    for (const Phase& p : a.phases) {
        s += format("  %d %-14s %11.6f %11.6f %10.6f s %8lld out %5lld in  %s\n", p.download,
                    phase_name(p.kind), seconds(p.start), seconds(p.end), seconds(p.end - p.start),
                    static_cast<long long>(p.tx), static_cast<long long>(p.rx), p.note.c_str());
    }

    s += format("\nrate changes: %zu\n", a.rates.size());
    for (const RateChange& r : a.rates) s += format("  %11.6f %6u bit/s\n", seconds(r.at), r.rate);

    s += format("\ntransfers: %zu\n", a.transfers.size());
    for (const Transfer& t : a.transfers) {
        s += format(
            "  %-10s %7lld bytes %5d records%s at %u bit/s, %.6f s with %.6f s held: "
            "line efficiency %.2f %%\n",
            phase_name(t.kind), static_cast<long long>(t.bytes), t.records,
            t.complete ? "" : " (cut short)", t.rate, seconds(t.last - t.first), seconds(t.held),
            100.0 * t.efficiency);
    }

    s += format("\nXOFF pauses: %zu; bytes after an XOFF: at most %d\n", a.pauses.size(),
                max_bytes_after(a));
    if (a.device) {
        s += format(
            "  on the device: at most %d bytes after an XOFF (held by its kernel or "
            "written after)\n",
            max_device_after(a));
    }
    for (const Pause& p : a.pauses) {
        s += format("  %11.6f %11.6f %10.6f s %-15s bytes after the XOFF: %d", seconds(p.xoff),
                    seconds(p.xon), seconds(p.xon - p.xoff), p.held ? "held to the end" : "XON",
                    p.bytes_after);
        s += a.device ? format(", on the device: %d\n", p.device_after) : std::string("\n");
    }

    s += format("\nstatus bytes: %zu\n", a.statuses.size());
    for (const StatusByte& b : a.statuses) {
        s += format("  %11.6f %02X (%d) %s\n", seconds(b.at), b.byte, static_cast<int8_t>(b.byte),
                    b.meaning.c_str());
    }

    if (!a.script.empty()) {
        s += format("\nscript lines: %zu\n", a.script.size());
        for (const ScriptLine& l : a.script) {
            s += format("  %11.6f \"%s\" -> \"%s\"\n", seconds(l.at), printable(l.sent).c_str(),
                        printable(l.answer).c_str());
        }
    }
    return s;
}

namespace {

// Drawing.
constexpr double kWidth = 1200;
constexpr double kLeft = 130;  // lane labels
constexpr double kRight = 24;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kLaneHeight = 16;
constexpr double kLaneGap = 4;
constexpr double kChartHeight = 200;
constexpr double kMinBand = 1.5;  // a band too short for its pixels still shows
constexpr int kBinsWanted = 300;

const char* const kPhaseColours[kPhaseKinds] = {
    "#8e6c8a", "#b07aa1", "#9c755f", "#bab0ac", "#edc948",
    "#59a14f", "#76b7b2", "#cccccc", "#4e79a7", "#f28e2b",
};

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

// a + b, or the clock's last nanosecond where that would pass it.
Nanos later(Nanos a, Nanos b) {
    return b > std::numeric_limits<Nanos>::max() - a ? std::numeric_limits<Nanos>::max() : a + b;
}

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

}  // namespace

std::string plot(const Analysis& a, const std::string& name) {
    Svg svg(a);
    // Lanes: the phase kinds the run has, in download order, then the rate
    // and the XOFF pauses.
    bool present[kPhaseKinds] = {};
    for (const Phase& p : a.phases) present[static_cast<int>(p.kind)] = true;
    double lane_y[kPhaseKinds] = {};
    double y = 64;
    for (int k = 0; k < kPhaseKinds; ++k) {
        if (!present[k]) continue;
        lane_y[k] = y;
        y += kLaneHeight + kLaneGap;
    }
    const double rate_y = y;
    y += kLaneHeight + kLaneGap;
    const double pause_y = y;
    y += kLaneHeight + 20;
    const double chart_top = y;
    const double chart_bottom = chart_top + kChartHeight;
    const double facts_y = chart_bottom + 58;
    const double height = facts_y + 18 * 4 + 8;

    svg.add(format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    svg.add(
        format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
               "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"11\">",
               kWidth, height, kWidth, height));
    svg.add(format("<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>",
                   kWidth, height));
    svg.add("<text id=\"title\" x=\"12\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" +
            escape(format("gev-trace: %s, COM%d, %.3f s", name.c_str(), a.com,
                          seconds(a.end - a.start))) +
            "</text>");
    const char* status_colour =
        !a.outcome.known ? "#555555" : (a.outcome.code == 20 ? "#1a7f37" : "#c62828");
    svg.add(format("<text id=\"status\" class=\"status\" data-known=\"%s\" data-code=\"%d\" "
                   "x=\"12\" y=\"44\" font-size=\"13\" font-weight=\"bold\" fill=\"%s\">",
                   a.outcome.known ? "yes" : "no", a.outcome.code, status_colour) +
            escape(status_line(a.outcome)) + "</text>");

    // Phase bands.
    svg.add("<g id=\"phases\">");
    for (int k = 0; k < kPhaseKinds; ++k) {
        if (!present[k]) continue;
        svg.add(format("<text class=\"lane\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>",
                       kLeft - 8, lane_y[k] + 12, phase_name(static_cast<PhaseKind>(k))));
    }
    for (const Phase& p : a.phases) {
        int k = static_cast<int>(p.kind);
        double x0 = svg.x(p.start), x1 = std::max(svg.x(p.end), x0 + kMinBand);
        std::string tip = format("%s %d: %.6f to %.6f s, %lld out, %lld in", phase_name(p.kind),
                                 p.download, seconds(p.start), seconds(p.end),
                                 static_cast<long long>(p.tx), static_cast<long long>(p.rx));
        if (!p.note.empty()) tip += "; " + p.note;
        svg.add(format("<rect class=\"phase\" data-phase=\"%s\" data-download=\"%d\" "
                       "data-start=\"%.6f\" data-end=\"%.6f\" data-tx=\"%lld\" data-rx=\"%lld\" "
                       "x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" fill=\"%s\">",
                       phase_name(p.kind), p.download, seconds(p.start), seconds(p.end),
                       static_cast<long long>(p.tx), static_cast<long long>(p.rx), x0, lane_y[k],
                       x1 - x0, kLaneHeight, kPhaseColours[k]) +
                "<title>" + escape(tip) + "</title></rect>");
        std::string label = format("%.2f s", seconds(p.end - p.start));
        if (!p.note.empty() && p.note.size() * 6.2 + 8 < x1 - x0) label = p.note;
        if (label.size() * 6.2 + 8 < x1 - x0) {
            svg.add(format("<text class=\"band-label\" x=\"%.1f\" y=\"%.1f\">", x0 + 4,
                           lane_y[k] + 12) +
                    escape(label) + "</text>");
        }
    }
    svg.add("</g>");

    // The rate in force, and each change.
    svg.add("<g id=\"rates\">");
    svg.add(format("<text class=\"lane\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">rate</text>",
                   kLeft - 8, rate_y + 12));
    for (size_t i = 0; i < a.rates.size(); ++i) {
        const RateChange& r = a.rates[i];
        Nanos until = i + 1 < a.rates.size() ? a.rates[i + 1].at : a.end;
        double x0 = svg.x(r.at), x1 = svg.x(until);
        const char* fill = r.rate == 115200  ? "#d4e3f3"
                           : r.rate == 19200 ? "#f6d5c8"
                           : r.rate == 9600  ? "#f3e6b3"
                                             : "#dfeedd";
        svg.add(
            format("<rect class=\"rate-span\" data-rate=\"%u\" x=\"%.1f\" y=\"%.1f\" "
                   "width=\"%.1f\" height=\"%.0f\" fill=\"%s\"/>",
                   r.rate, x0, rate_y, std::max(x1 - x0, 0.0), kLaneHeight, fill));
        std::string label = format("%u", r.rate);
        if (label.size() * 6.2 + 8 < x1 - x0) {
            svg.add(format("<text x=\"%.1f\" y=\"%.1f\">%s</text>", x0 + 4, rate_y + 12,
                           label.c_str()));
        }
        svg.add(
            format("<line class=\"rate-change\" data-rate=\"%u\" data-at=\"%.6f\" "
                   "x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333333\"/>",
                   r.rate, seconds(r.at), x0, rate_y - 2, x0, rate_y + kLaneHeight + 2));
    }
    svg.add("</g>");

    // XOFF pauses: in their lane, and shaded over the chart.
    svg.add("<g id=\"pauses\">");
    svg.add(format("<text class=\"lane\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">XOFF</text>",
                   kLeft - 8, pause_y + 12));
    for (const Pause& p : a.pauses) {
        double x0 = svg.x(p.xoff), x1 = std::max(svg.x(p.xon), x0 + kMinBand);
        std::string tip = format("XOFF %.6f s, %s %.6f s: %.6f s, %d bytes after the XOFF",
                                 seconds(p.xoff), p.held ? "held to the end" : "XON",
                                 seconds(p.xon), seconds(p.xon - p.xoff), p.bytes_after);
        svg.add(format("<rect class=\"pause\" data-xoff=\"%.6f\" data-xon=\"%.6f\" "
                       "data-held=\"%s\" data-bytes-after=\"%d\" x=\"%.1f\" y=\"%.1f\" "
                       "width=\"%.1f\" height=\"%.0f\" fill=\"#e15759\">",
                       seconds(p.xoff), seconds(p.xon), p.held ? "yes" : "no", p.bytes_after, x0,
                       pause_y, x1 - x0, kLaneHeight) +
                "<title>" + escape(tip) + "</title></rect>");
        svg.add(
            format("<rect class=\"pause-shade\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                   "height=\"%.0f\" fill=\"#e15759\" fill-opacity=\"0.15\"/>",
                   x0, chart_top, x1 - x0, kChartHeight));
        std::string label =
            format("XOFF %s, %.2f s; bytes after it: %d", p.held ? "held to the end" : "to XON",
                   seconds(p.xon - p.xoff), p.bytes_after);
        if (label.size() * 6.2 + 8 < x1 - x0) {
            svg.add(format("<text x=\"%.1f\" y=\"%.1f\" fill=\"#ffffff\">", x0 + 4, pause_y + 12) +
                    escape(label) + "</text>");
        }
    }
    svg.add("</g>");

    // Bytes per second each way.
    Bins bins = bin(a);
    double bin_seconds = seconds(bins.width);
    int64_t most = 0;
    for (size_t i = 0; i < bins.tx.size(); ++i) most = std::max({most, bins.tx[i], bins.rx[i]});
    uint32_t line_rate = 0;
    for (const Transfer& t : a.transfers) line_rate = std::max(line_rate, t.rate);
    double capacity = line_rate / static_cast<double>(kFrameBits);
    double top = nice_ceiling(std::max(most / bin_seconds, capacity) * 1.05);
    auto chart_y = [&](double per_second) {
        return chart_bottom - kChartHeight * per_second / top;
    };
    svg.add("<g id=\"chart\">");
    svg.add(
        format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" fill=\"none\" "
               "stroke=\"#999999\"/>",
               kLeft, chart_top, kPlotWidth, kChartHeight));
    for (int i = 0; i <= 4; ++i) {
        double v = top * i / 4;
        double gy = chart_y(v);
        svg.add(format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e6e6e6\"/>",
                       kLeft, gy, kLeft + kPlotWidth, gy));
        svg.add(format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>", kLeft - 8,
                       gy + 4, v));
    }
    svg.add(
        format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" "
               "transform=\"rotate(-90 %.1f %.1f)\">bytes per second</text>",
               kLeft - 64, chart_top + kChartHeight / 2, kLeft - 64, chart_top + kChartHeight / 2));
    if (capacity > 0) {
        double cy = chart_y(capacity);
        svg.add(
            format("<line class=\"capacity\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                   "stroke=\"#666666\" stroke-dasharray=\"4 3\"/>",
                   kLeft, cy, kLeft + kPlotWidth, cy));
        svg.add(
            format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#666666\">line "
                   "at %u bit/s: %.0f bytes/s</text>",
                   kLeft + kPlotWidth - 4, cy - 4, line_rate, capacity));
    }
    auto step_path = [&](const std::vector<int64_t>& counts, const char* cls, const char* colour) {
        std::string d = format("M%.1f %.1f", kLeft, chart_bottom);
        double last_y = chart_bottom;
        for (size_t i = 0; i < counts.size(); ++i) {
            double vy = chart_y(counts[i] / bin_seconds);
            double x0 = svg.x_after(static_cast<double>(i) * static_cast<double>(bins.width));
            if (vy != last_y) d += format("H%.1fV%.1f", x0, vy);
            last_y = vy;
        }
        d += format("H%.1fV%.1f", kLeft + kPlotWidth, chart_bottom);
        svg.add(
            format("<path class=\"flow %s\" d=\"%s\" fill=\"none\" stroke=\"%s\" "
                   "stroke-width=\"1.5\"/>",
                   cls, d.c_str(), colour));
    };
    step_path(bins.tx, "tx", "#4e79a7");
    step_path(bins.rx, "rx", "#e8702a");
    // Each status byte, and the final one marked.
    for (const StatusByte& b : a.statuses) {
        double sx = svg.x(b.at);
        svg.add(format("<path class=\"status-byte\" data-byte=\"%02X\" d=\"M%.1f %.1fl-4 -7h8z\" "
                       "fill=\"#333333\"><title>",
                       b.byte, sx, chart_top) +
                escape(format("%.6f s: %02X (%d) %s", seconds(b.at), b.byte,
                              static_cast<int8_t>(b.byte), b.meaning.c_str())) +
                "</title></path>");
    }
    if (a.outcome.known) {
        double sx = svg.x(a.outcome.at);
        svg.add(
            format("<line class=\"final\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                   "stroke=\"%s\" stroke-width=\"2\"/>",
                   sx, chart_top, sx, chart_bottom, status_colour));
        svg.add(
            format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"%s\" "
                   "font-weight=\"bold\">%d</text>",
                   sx - 4, chart_top + 14, status_colour, a.outcome.code));
    }
    // Time axis.
    // Ten or so ticks over the span drawn, which is a millisecond at least
    // (a trace of one instant drew a million); counted so as not to step
    // past the clock's last nanosecond.
    const Nanos span = std::max<Nanos>(a.end - a.start, 1'000'000);
    const Nanos tick = nice_step(std::max<Nanos>(span / 10, 1));
    for (Nanos t = 0;; t += tick) {
        double tx = svg.x_after(static_cast<double>(t));
        svg.add(format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#999999\"/>",
                       tx, chart_bottom, tx, chart_bottom + 4));
        svg.add(format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>", tx,
                       chart_bottom + 16, time_label(later(a.start, t), tick).c_str()));
        if (span - t < tick) break;
    }
    svg.add("</g>");

    // Legend and the figures.
    double ly = chart_bottom + 34;
    svg.add("<g id=\"legend\">");
    svg.add(
        format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#4e79a7\" "
               "stroke-width=\"2\"/><text x=\"%.1f\" y=\"%.1f\">gev to modem (tx)</text>",
               kLeft, ly, kLeft + 20, ly, kLeft + 26, ly + 4));
    svg.add(
        format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e8702a\" "
               "stroke-width=\"2\"/><text x=\"%.1f\" y=\"%.1f\">modem to gev (rx)</text>",
               kLeft + 150, ly, kLeft + 170, ly, kLeft + 176, ly + 4));
    svg.add(
        format("<rect x=\"%.1f\" y=\"%.1f\" width=\"20\" height=\"8\" fill=\"#e15759\"/>"
               "<text x=\"%.1f\" y=\"%.1f\">XOFF to XON</text>",
               kLeft + 300, ly - 4, kLeft + 326, ly + 4));
    svg.add(format("<text x=\"%.1f\" y=\"%.1f\">each bin %s</text>", kLeft + 430, ly + 4,
                   time_label(bins.width, bins.width).c_str()));
    svg.add("</g>");

    svg.add("<g id=\"facts\">");
    double fy = facts_y;
    for (const Transfer& t : a.transfers) {
        svg.add(format("<text class=\"fact\" data-fact=\"transfer\" data-phase=\"%s\" "
                       "data-bytes=\"%lld\" data-efficiency=\"%.3f\" x=\"12\" y=\"%.1f\">",
                       phase_name(t.kind), static_cast<long long>(t.bytes), t.efficiency, fy) +
                escape(format("%s: %lld bytes, %d records%s, %.3f s at %u bit/s with %.3f s "
                              "held: line efficiency %.2f %%",
                              phase_name(t.kind), static_cast<long long>(t.bytes), t.records,
                              t.complete ? "" : " (cut short)", seconds(t.last - t.first), t.rate,
                              seconds(t.held), 100.0 * t.efficiency)) +
                "</text>");
        fy += 18;
    }
    svg.add(format("<text class=\"fact\" data-fact=\"pauses\" data-count=\"%zu\" "
                   "data-most-after=\"%d\" x=\"12\" y=\"%.1f\">",
                   a.pauses.size(), max_bytes_after(a), fy) +
            escape(format("XOFF pauses: %zu; bytes after an XOFF: at most %d; %zu rate changes; "
                          "%lld bytes from gev, %lld from the modem",
                          a.pauses.size(), max_bytes_after(a), a.rates.size(),
                          static_cast<long long>(a.tx), static_cast<long long>(a.rx))) +
            "</text>");
    svg.add("</g>");
    svg.add("</svg>");
    return svg.text();
}

}  // namespace gevtrace
