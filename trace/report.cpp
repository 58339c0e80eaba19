// A run's analysis as one SVG picture: gev-trace plot.
#include "trace/report.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trace/picture.h"
#include "trace/text.h"

namespace gevtrace {

namespace {

using namespace picture;

// Draws an analysis as one SVG picture: title and final status, a lane for each phase kind the run
// has, the rate and XOFF lanes, a chart of bytes per second, and the figures as text. plot() runs
// it: lay_out settles the heights first, then each draw function appends its elements to the one
// Svg, which also turns times into x positions. scale_chart gives the bins and vertical scale that
// the flow lines, the capacity line and the legend share. SVG paints in document order, so the
// order of the calls decides what lies on top. Many elements also carry their figures in data
// attributes, apart from the rounded coordinates.
const char* const kPhaseColours[kPhaseKinds] = {
    "#8e6c8a", "#b07aa1", "#9c755f", "#bab0ac", "#edc948",
    "#59a14f", "#76b7b2", "#cccccc", "#4e79a7", "#f28e2b",
};

// Where the picture's parts sit.
struct Layout {
    bool present[kPhaseKinds] = {};  // the phase kinds the run has
    // The top edge of each lane; it stays 0 for a kind the run lacks, so look at present before
    // using it.
    double lane_y[kPhaseKinds] = {};
    double rate_y = 0, pause_y = 0;
    double chart_top = 0, chart_bottom = 0;
    // facts_y is the baseline of the first row of figures, not the top of a box.
    double facts_y = 0, height = 0;
};

// The chart's bins and its vertical scale.
struct Chart {
    Bins bins;
    // The width of a bin in seconds; a bin's count divided by it is the rate that y() takes.
    double bin_seconds = 0;
    uint32_t line_rate = 0;  // the fastest transfer's
    double capacity = 0;     // bytes per second at line_rate
    double top = 1;          // bytes per second at the chart's top
    double bottom = 0;
    // SVG's y grows downwards, so a higher rate is subtracted from the bottom. With top at 20000,
    // a rate of 10000 lies 100 above the bottom of the 200-high chart.
    double y(double per_second) const { return bottom - kChartHeight * per_second / top; }
};

// Lanes: the phase kinds the run has, in download order, then the rate and
// the XOFF pauses; the chart under them and the figures at the foot.
Layout lay_out(const Analysis& a) {
    // With three phase kinds the lanes start at 64, 84 and 104, the rate lane at 124 and the XOFF
    // lane at 144. The chart then runs from 180 to 380, the figures start at 438, and the picture
    // is 518 high.
    Layout l;
    for (const Phase& p : a.phases) l.present[static_cast<int>(p.kind)] = true;
    double y = 64;
    for (int k = 0; k < kPhaseKinds; ++k) {
        // A kind the run lacks takes no height, so the lanes below it move up.
        if (!l.present[k]) continue;
        l.lane_y[k] = y;
        y += kLaneHeight + kLaneGap;
    }
    l.rate_y = y;
    y += kLaneHeight + kLaneGap;
    l.pause_y = y;
    y += kLaneHeight + 20;
    l.chart_top = y;
    l.chart_bottom = l.chart_top + kChartHeight;
    l.facts_y = l.chart_bottom + 58;
    l.height = l.facts_y + 18 * 4 + 8;
    return l;
}

// Known is tested first, because the code means nothing until then: grey for an unknown outcome,
// green for 20, red for any other code.
const char* status_colour(const Analysis& a) {
    return !a.outcome.known ? "#555555" : (a.outcome.code == 20 ? "#1a7f37" : "#c62828");
}

// The SVG's start, the title and the final status.
void draw_header(Svg& svg, const Analysis& a, const std::string& name, const Layout& l) {
    // The XML declaration has to be the very first text in the document, so nothing may be added
    // to the Svg before this.
    svg.add(format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    svg.add(
        format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
               "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"11\">",
               kWidth, l.height, kWidth, l.height));
    svg.add(format("<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>",
                   kWidth, l.height));
    // The trace's name may hold characters such as & or <, so the formatted text is escaped while
    // the markup around it is not.
    svg.add("<text id=\"title\" x=\"12\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" +
            escape(format("gev-trace: %s, COM%d, %.3f s", name.c_str(), a.com,
                          seconds(a.end - a.start))) +
            "</text>");
    // A reader of data-code must look at data-known first, since the code is written out either
    // way.
    svg.add(format("<text id=\"status\" class=\"status\" data-known=\"%s\" data-code=\"%d\" "
                   "x=\"12\" y=\"44\" font-size=\"13\" font-weight=\"bold\" fill=\"%s\">",
                   a.outcome.known ? "yes" : "no", a.outcome.code, status_colour(a)) +
            escape(status_line(a.outcome)) + "</text>");
}

// One lane per phase kind the run has, and a band per phase with its tip.
void draw_phases(Svg& svg, const Analysis& a, const Layout& l) {
    svg.add("<g id=\"phases\">");
    // Labels go by kind and bands by phase, so phases of one kind from both downloads share a lane
    // and its single label.
    for (int k = 0; k < kPhaseKinds; ++k) {
        if (!l.present[k]) continue;
        svg.add(format("<text class=\"lane\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>",
                       kLeft - 8, l.lane_y[k] + 12, phase_name(static_cast<PhaseKind>(k))));
    }
    for (const Phase& p : a.phases) {
        // The kind's number indexes the lanes and kPhaseColours alike, so the colours must stay in
        // PhaseKind's order.
        int k = static_cast<int>(p.kind);
        // A very short phase is widened to kMinBand on the picture only; the data attributes and
        // the tip keep its true times.
        double x0 = svg.x(p.start), x1 = std::max(svg.x(p.end), x0 + kMinBand);
        std::string tip = format("%s %d: %.6f to %.6f s, %lld out, %lld in", phase_name(p.kind),
                                 p.download, seconds(p.start), seconds(p.end),
                                 static_cast<long long>(p.tx), static_cast<long long>(p.rx));
        if (!p.note.empty()) tip += "; " + p.note;
        svg.add(format("<rect class=\"phase\" data-phase=\"%s\" data-download=\"%d\" "
                       "data-start=\"%.6f\" data-end=\"%.6f\" data-tx=\"%lld\" data-rx=\"%lld\" "
                       "x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" fill=\"%s\">",
                       phase_name(p.kind), p.download, seconds(p.start), seconds(p.end),
                       static_cast<long long>(p.tx), static_cast<long long>(p.rx), x0, l.lane_y[k],
                       x1 - x0, kLaneHeight, kPhaseColours[k]) +
                "<title>" + escape(tip) + "</title></rect>");
        // The note is preferred, the duration stands in when the note is empty or too long, and a
        // band too narrow for either gets no label. A character is reckoned at 6.2 wide plus 8 for
        // margins, so "ready A5" needs a band wider than 57.6.
        std::string label = format("%.2f s", seconds(p.end - p.start));
        if (!p.note.empty() && p.note.size() * 6.2 + 8 < x1 - x0) label = p.note;
        if (label.size() * 6.2 + 8 < x1 - x0) {
            svg.add(format("<text class=\"band-label\" x=\"%.1f\" y=\"%.1f\">", x0 + 4,
                           l.lane_y[k] + 12) +
                    escape(label) + "</text>");
        }
    }
    svg.add("</g>");
}

// The rate in force, and each change.
void draw_rates(Svg& svg, const Analysis& a, const Layout& l) {
    svg.add("<g id=\"rates\">");
    svg.add(format("<text class=\"lane\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">rate</text>",
                   kLeft - 8, l.rate_y + 12));
    for (size_t i = 0; i < a.rates.size(); ++i) {
        const RateChange& r = a.rates[i];
        // A rate holds until the next change, and the last one until the end of the trace. Time
        // before the first change is left blank.
        Nanos until = i + 1 < a.rates.size() ? a.rates[i + 1].at : a.end;
        double x0 = svg.x(r.at), x1 = svg.x(until);
        // Three rates have tints of their own; all others share the last one, so there the label
        // or data-rate has to tell them apart.
        const char* fill = r.rate == 115200  ? "#d4e3f3"
                           : r.rate == 19200 ? "#f6d5c8"
                           : r.rate == 9600  ? "#f3e6b3"
                                             : "#dfeedd";
        svg.add(
            format("<rect class=\"rate-span\" data-rate=\"%u\" x=\"%.1f\" y=\"%.1f\" "
                   "width=\"%.1f\" height=\"%.0f\" fill=\"%s\"/>",
                   r.rate, x0, l.rate_y, std::max(x1 - x0, 0.0), kLaneHeight, fill));
        std::string label = format("%u", r.rate);
        if (label.size() * 6.2 + 8 < x1 - x0) {
            svg.add(format("<text x=\"%.1f\" y=\"%.1f\">%s</text>", x0 + 4, l.rate_y + 12,
                           label.c_str()));
        }
        // The mark stands 2 above and below the lane, so a change still shows when its span has no
        // width.
        svg.add(
            format("<line class=\"rate-change\" data-rate=\"%u\" data-at=\"%.6f\" "
                   "x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333333\"/>",
                   r.rate, seconds(r.at), x0, l.rate_y - 2, x0, l.rate_y + kLaneHeight + 2));
    }
    svg.add("</g>");
}

// XOFF pauses: in their lane, and shaded over the chart.
void draw_pauses(Svg& svg, const Analysis& a, const Layout& l) {
    svg.add("<g id=\"pauses\">");
    svg.add(format("<text class=\"lane\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">XOFF</text>",
                   kLeft - 8, l.pause_y + 12));
    for (const Pause& p : a.pauses) {
        // A held pause has the end of the trace as its xon, so its band reaches the right edge
        // without a special case. One too short to see is widened, as phases are.
        double x0 = svg.x(p.xoff), x1 = std::max(svg.x(p.xon), x0 + kMinBand);
        std::string tip = format("XOFF %.6f s, %s %.6f s: %.6f s, %d bytes after the XOFF",
                                 seconds(p.xoff), p.held ? "held to the end" : "XON",
                                 seconds(p.xon), seconds(p.xon - p.xoff), p.bytes_after);
        svg.add(format("<rect class=\"pause\" data-xoff=\"%.6f\" data-xon=\"%.6f\" "
                       "data-held=\"%s\" data-bytes-after=\"%d\" x=\"%.1f\" y=\"%.1f\" "
                       "width=\"%.1f\" height=\"%.0f\" fill=\"#e15759\">",
                       seconds(p.xoff), seconds(p.xon), p.held ? "yes" : "no", p.bytes_after, x0,
                       l.pause_y, x1 - x0, kLaneHeight) +
                "<title>" + escape(tip) + "</title></rect>");
        // The shade is added before the chart, so the grid and the flow lines are painted over it.
        // It uses the widened x1 and thus lines up with the band in the lane.
        svg.add(
            format("<rect class=\"pause-shade\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                   "height=\"%.0f\" fill=\"#e15759\" fill-opacity=\"0.15\"/>",
                   x0, l.chart_top, x1 - x0, kChartHeight));
        std::string label =
            format("XOFF %s, %.2f s; bytes after it: %d", p.held ? "held to the end" : "to XON",
                   seconds(p.xon - p.xoff), p.bytes_after);
        if (label.size() * 6.2 + 8 < x1 - x0) {
            svg.add(
                format("<text x=\"%.1f\" y=\"%.1f\" fill=\"#ffffff\">", x0 + 4, l.pause_y + 12) +
                escape(label) + "</text>");
        }
    }
    svg.add("</g>");
}

// The chart's scale: bins of the bytes each way, and the top a little over
// the busiest bin or the line's capacity.
Chart scale_chart(const Analysis& a, const Layout& l) {
    Chart c;
    c.bins = bin(a);
    c.bin_seconds = seconds(c.bins.width);
    int64_t most = 0;
    // bin() gives tx and rx the same number of bins, so one index serves both.
    for (size_t i = 0; i < c.bins.tx.size(); ++i)
        most = std::max({most, c.bins.tx[i], c.bins.rx[i]});
    // With no transfers the rate and the capacity stay 0, and draw_scale then leaves out the
    // capacity line.
    for (const Transfer& t : a.transfers) c.line_rate = std::max(c.line_rate, t.rate);
    c.capacity = c.line_rate / static_cast<double>(kFrameBits);
    // At 115200 bit/s with ten-bit frames the capacity is 11520 bytes per second. If no bin is
    // busier, 5 % more is 12096, which rounds up to a top of 20000. For an empty trace
    // nice_ceiling(0) gives 1, so y() does not divide by zero.
    c.top = nice_ceiling(std::max(most / c.bin_seconds, c.capacity) * 1.05);
    c.bottom = l.chart_bottom;
    return c;
}

// The chart's frame, its grid and scale, and the line's capacity.
void draw_scale(Svg& svg, const Chart& c, const Layout& l) {
    svg.add(
        format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" fill=\"none\" "
               "stroke=\"#999999\"/>",
               kLeft, l.chart_top, kPlotWidth, kChartHeight));
    // Five lines at quarters of the top: 0, 5000, 10000, 15000 and 20000 when the top is 20000.
    for (int i = 0; i <= 4; ++i) {
        double v = c.top * i / 4;
        double gy = c.y(v);
        svg.add(format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e6e6e6\"/>",
                       kLeft, gy, kLeft + kPlotWidth, gy));
        svg.add(format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>", kLeft - 8,
                       gy + 4, v));
    }
    // The turn is about the text's own anchor point, so the two coordinate pairs must stay equal
    // for the label to remain centred beside the chart.
    svg.add(format(
        "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" "
        "transform=\"rotate(-90 %.1f %.1f)\">bytes per second</text>",
        kLeft - 64, l.chart_top + kChartHeight / 2, kLeft - 64, l.chart_top + kChartHeight / 2));
    if (c.capacity > 0) {
        double cy = c.y(c.capacity);
        svg.add(
            format("<line class=\"capacity\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                   "stroke=\"#666666\" stroke-dasharray=\"4 3\"/>",
                   kLeft, cy, kLeft + kPlotWidth, cy));
        svg.add(
            format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#666666\">line "
                   "at %u bit/s: %.0f bytes/s</text>",
                   kLeft + kPlotWidth - 4, cy - 4, c.line_rate, c.capacity));
    }
}

// One direction's bytes per second, as a step line.
void draw_flow(Svg& svg, const Chart& c, const Layout& l, const std::vector<int64_t>& counts,
               const char* cls, const char* colour) {
    // The path starts on the baseline, so leading empty bins add nothing to it.
    std::string d = format("M%.1f %.1f", kLeft, l.chart_bottom);
    double last_y = l.chart_bottom;
    for (size_t i = 0; i < counts.size(); ++i) {
        double vy = c.y(counts[i] / c.bin_seconds);
        // The offset comes from the bin's number, not from a byte's time. The last bin starts at
        // or before the end of the span, so x0 stays inside the chart.
        double x0 = svg.x_after(static_cast<double>(i) * static_cast<double>(c.bins.width));
        // Only a change of height is written: across to the bin's left edge at the old height,
        // then up or down to the new one. Counts of 0, 3, 3, 0 give two steps, a rise at bin 1 and
        // a fall at bin 3. Equal counts give exactly equal heights, so comparing the doubles is
        // enough.
        if (vy != last_y) d += format("H%.1fV%.1f", x0, vy);
        last_y = vy;
    }
    // Carries the last height to the right edge, then drops to the baseline so that the final bin
    // has its full step.
    d += format("H%.1fV%.1f", kLeft + kPlotWidth, l.chart_bottom);
    svg.add(
        format("<path class=\"flow %s\" d=\"%s\" fill=\"none\" stroke=\"%s\" "
               "stroke-width=\"1.5\"/>",
               cls, d.c_str(), colour));
}

// Each status byte, and the final one marked.
void draw_status_marks(Svg& svg, const Analysis& a, const Layout& l) {
    for (const StatusByte& b : a.statuses) {
        double sx = svg.x(b.at);
        // A small triangle standing on the chart's top edge, its point at the byte's time. The tip
        // gives the byte in hex and as a signed number: 19 hex shows as 25, FF as -1.
        svg.add(format("<path class=\"status-byte\" data-byte=\"%02X\" d=\"M%.1f %.1fl-4 -7h8z\" "
                       "fill=\"#333333\"><title>",
                       b.byte, sx, l.chart_top) +
                escape(format("%.6f s: %02X (%d) %s", seconds(b.at), b.byte,
                              static_cast<int8_t>(b.byte), b.meaning.c_str())) +
                "</title></path>");
    }
    // An unknown outcome has no time worth marking, so there is no final line for it.
    if (a.outcome.known) {
        double sx = svg.x(a.outcome.at);
        svg.add(
            format("<line class=\"final\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                   "stroke=\"%s\" stroke-width=\"2\"/>",
                   sx, l.chart_top, sx, l.chart_bottom, status_colour(a)));
        // The code is anchored at its end and set left of the line, so it stays in the picture
        // when the run ends at the right edge.
        svg.add(
            format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"%s\" "
                   "font-weight=\"bold\">%d</text>",
                   sx - 4, l.chart_top + 14, status_colour(a), a.outcome.code));
    }
}

// The time axis under the chart.
void draw_time_axis(Svg& svg, const Analysis& a, const Layout& l) {
    // Ten or so ticks over the span drawn, which is a millisecond at least
    // (a trace of one instant drew a million); counted so as not to step
    // past the clock's last nanosecond.
    const Nanos span = std::max<Nanos>(a.end - a.start, 1'000'000);
    // A span of 2.5 s asks for 0.25 s, which rounds up to 0.5 s and gives six ticks. As steps go
    // 1, 2, 5, the count runs from five to eleven.
    const Nanos tick = nice_step(std::max<Nanos>(span / 10, 1));
    // t is an offset from the start, while the label shows the trace's own clock; later() caps
    // that sum at the clock's last nanosecond.
    for (Nanos t = 0;; t += tick) {
        double tx = svg.x_after(static_cast<double>(t));
        svg.add(format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#999999\"/>",
                       tx, l.chart_bottom, tx, l.chart_bottom + 4));
        svg.add(format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>", tx,
                       l.chart_bottom + 16, time_label(later(a.start, t), tick).c_str()));
        // Tested by subtraction before t grows, so t stays within the span and a tick that falls
        // exactly on the end is still drawn.
        if (span - t < tick) break;
    }
}

// The legend under the chart.
void draw_legend(Svg& svg, const Chart& c, const Layout& l) {
    // The legend's row lies between the tick labels, 16 below the chart, and the first row of
    // figures, 58 below it.
    double ly = l.chart_bottom + 34;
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
    // The width serves as both the time and the step, which gives it just the decimals it needs:
    // 20 ms reads "0.02 s".
    svg.add(format("<text x=\"%.1f\" y=\"%.1f\">each bin %s</text>", kLeft + 430, ly + 4,
                   time_label(c.bins.width, c.bins.width).c_str()));
    svg.add("</g>");
}

// The figures at the foot: each transfer's, then the pauses' and the byte counts.
void draw_facts(Svg& svg, const Analysis& a, const Layout& l) {
    svg.add("<g id=\"facts\">");
    double fy = l.facts_y;
    // Each transfer moves fy down one row, so the pauses' row follows the last of them, or comes
    // first when there are none.
    for (const Transfer& t : a.transfers) {
        // data-efficiency holds the ratio and the visible text the percentage, so 0.500 in one is
        // 50.00 % in the other.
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
    // Written even for a run without pauses, so data-count is there to read as 0.
    svg.add(format("<text class=\"fact\" data-fact=\"pauses\" data-count=\"%zu\" "
                   "data-most-after=\"%d\" x=\"12\" y=\"%.1f\">",
                   a.pauses.size(), max_bytes_after(a), fy) +
            escape(format("XOFF pauses: %zu; bytes after an XOFF: at most %d; %zu rate changes; "
                          "%lld bytes from gev, %lld from the modem",
                          a.pauses.size(), max_bytes_after(a), a.rates.size(),
                          static_cast<long long>(a.tx), static_cast<long long>(a.rx))) +
            "</text>");
    svg.add("</g>");
}

}  // namespace

std::string plot(const Analysis& a, const std::string& name) {
    Svg svg(a);
    const Layout l = lay_out(a);
    // The header opens the svg element that the last add closes, so everything drawn has to come
    // between the two.
    draw_header(svg, a, name, l);
    draw_phases(svg, a, l);
    draw_rates(svg, a, l);
    draw_pauses(svg, a, l);

    // Bytes per second each way, the status bytes and the time axis.
    const Chart c = scale_chart(a, l);
    svg.add("<g id=\"chart\">");
    draw_scale(svg, c, l);
    draw_flow(svg, c, l, c.bins.tx, "tx", "#4e79a7");
    // Drawn after tx, so the modem's line lies on top where the two meet.
    draw_flow(svg, c, l, c.bins.rx, "rx", "#e8702a");
    draw_status_marks(svg, a, l);
    draw_time_axis(svg, a, l);
    svg.add("</g>");

    draw_legend(svg, c, l);
    draw_facts(svg, a, l);
    svg.add("</svg>");
    return svg.text();
}

}  // namespace gevtrace
