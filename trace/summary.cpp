// A run's analysis as text: gev-trace summary.
#include "trace/report.h"
#include "trace/text.h"

namespace gevtrace {

// Builds the report in one string, section by section, from an analysis that is already complete:
// totals and final status first, then the lists in the order the analysis holds them. It works out
// little itself. Spans are subtracted as whole nanoseconds and only then turned into seconds, so a
// short span late in a long run loses no digits. A list's heading carries its count and appears
// even when the list is empty, except for the script lines.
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
        // The efficiency is kept as a fraction, so 0.875 prints as 87.50 %. The time held is shown
        // beside the full span, not taken off it.
        s += format(
            "  %-10s %7lld bytes %5d records%s at %u bit/s, %.6f s with %.6f s held: "
            "line efficiency %.2f %%\n",
            phase_name(t.kind), static_cast<long long>(t.bytes), t.records,
            t.complete ? "" : " (cut short)", t.rate, seconds(t.last - t.first), seconds(t.held),
            100.0 * t.efficiency);
    }

    s += format("\nXOFF pauses: %zu; bytes after an XOFF: at most %d\n", a.pauses.size(),
                max_bytes_after(a));
    for (const Pause& p : a.pauses) {
        // The xon time and the length are printed for a held pause too, so only the label tells
        // the two cases apart.
        s += format("  %11.6f %11.6f %10.6f s %-15s bytes after the XOFF: %d\n", seconds(p.xoff),
                    seconds(p.xon), seconds(p.xon - p.xoff), p.held ? "held to the end" : "XON",
                    p.bytes_after);
    }

    s += format("\nstatus bytes: %zu\n", a.statuses.size());
    for (const StatusByte& b : a.statuses) {
        // The same byte is shown in hex and as a signed number: FE prints as "FE (-2)".
        s += format("  %11.6f %02X (%d) %s\n", seconds(b.at), b.byte, static_cast<int8_t>(b.byte),
                    b.meaning.c_str());
    }

    if (!a.script.empty()) {
        s += format("\nscript lines: %zu\n", a.script.size());
        for (const ScriptLine& l : a.script) {
            // Both texts go through printable, so a CR or LF inside them cannot break the row.
            s += format("  %11.6f \"%s\" -> \"%s\"\n", seconds(l.at), printable(l.sent).c_str(),
                        printable(l.answer).c_str());
        }
    }
    return s;
}

}  // namespace gevtrace
