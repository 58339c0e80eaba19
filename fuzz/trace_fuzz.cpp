// The wire trace's reader, which replay and gev-trace share, over arbitrary
// file contents, and the analysis and both reports over what it accepts. A
// refusal names a line the input has and shows nothing raw; an accepted trace
// has every line an event, in time order, with a last line cut exactly when
// the input does not end with a newline, and written out again in the
// writer's own form it reads back the same.
//
// Input: the bytes of the trace file.
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "trace/analysis.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace {

using gevtrace::Event;

// An event as the machine's trace writer puts it down.
std::string written(const Event& e) {
    // snprintf cuts at the buffer's end, so a line too long for it would show up as a refusal or a
    // difference when it is read back.
    char text[96];
    // The time goes through text and back, and same() compares it exactly, so seconds_text must
    // lose nothing the reader took in.
    const std::string at = gevtrace::seconds_text(e.at);
    switch (e.kind) {
        case Event::Kind::vector:
            std::snprintf(text, sizeof text, " vector %02X %s -> %s", e.byte, e.from.c_str(),
                          e.to.c_str());
            break;
        case Event::Kind::mask:
            std::snprintf(text, sizeof text, " mask %s -> %s", e.from.c_str(), e.to.c_str());
            break;
        case Event::Kind::rate:
            std::snprintf(text, sizeof text, " COM%d rate %u", e.com, e.rate);
            break;
        case Event::Kind::wrote:
            std::snprintf(text, sizeof text, " COM%d wrote %d queued %d", e.com, e.count, e.queued);
            break;
        case Event::Kind::tx:
        case Event::Kind::rx: {
            // n marks the end of the text so far, so the optional parts are added behind it in a
            // fixed order: byte 41 received as 43 with an overrun at 9600 on COM2 gives " COM2 rx
            // 41 9600 got 43 overrun".
            int n = std::snprintf(text, sizeof text, " COM%d %s %02X %u", e.com,
                                  e.kind == Event::Kind::tx ? "tx" : "rx", e.byte, e.rate);
            // Left out when both bytes agree; the reader then has to set got to the byte itself,
            // or same() finds a difference.
            if (e.got != e.byte) n += std::snprintf(text + n, sizeof text - n, " got %02X", e.got);
            if (e.overrun) std::snprintf(text + n, sizeof text - n, " overrun");
            break;
        }
    }
    return at + text + "\n";
}

bool same(const Event& a, const Event& b) {
    return a.kind == b.kind && a.at == b.at && a.line == b.line && a.com == b.com &&
           a.byte == b.byte && a.rate == b.rate && a.got == b.got && a.overrun == b.overrun &&
           a.count == b.count && a.queued == b.queued && a.from == b.from && a.to == b.to;
}

void check_refusal(const std::string& error, int lines) {
    int n = 0;
    if (std::sscanf(error.c_str(), "line %d: ", &n) != 1 || n < 1 || n > lines + 1)
        fuzz::fail("the refusal names no line of the input (%d lines): %s", lines, error.c_str());
    for (char c : error) {
        // Where char is signed, bytes from 0x80 up are negative and caught by the first test;
        // where it is unsigned, by the second.
        if (c < 0x20 || c > 0x7E) fuzz::fail_bytes("refusal", error), fuzz::fail("raw byte shown");
    }
    if (error.size() > 512) fuzz::fail("a refusal of %zu characters", error.size());
}

void check_events(const std::vector<Event>& events, int lines) {
    int line = 0;
    gevtrace::Nanos at = 0;
    for (const Event& e : events) {
        if (e.line != line + 1) fuzz::fail("line %d read after line %d", e.line, line);
        line = e.line;
        if (e.at < at) fuzz::fail("line %d goes back in time", e.line);
        at = e.at;
        const bool port =
            e.kind == Event::Kind::tx || e.kind == Event::Kind::rx || e.kind == Event::Kind::rate;
        if (port && (e.com < 1 || e.com > 4 || e.rate < 1 || e.rate > 115200))
            fuzz::fail("line %d: COM%d at %u bit/s", e.line, e.com, e.rate);
        // A write of nothing is no event, but the queue may be empty after one, so count starts at
        // 1 and queued at 0.
        if (e.kind == Event::Kind::wrote && (e.com < 1 || e.com > 4 || e.count < 1 || e.queued < 0))
            fuzz::fail("line %d: COM%d wrote %d queued %d", e.line, e.com, e.count, e.queued);
    }
    if (line > lines) fuzz::fail("%d events from %d whole lines", line, lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int lines = 0;
    for (char c : text) lines += c == '\n';
    std::istringstream in(text);
    std::vector<Event> events;
    std::string error;
    // No accepted input may leave -1 here, as the expected value is 0 or a line number from 1.
    int cut = -1;
    if (!gevtrace::parse(in, events, error, &cut)) {
        check_refusal(error, lines);
        return 0;
    }
    // "a\nb" has one newline, so its cut line is 2. The empty test comes first because back()
    // needs a character.
    const int expected_cut = text.empty() || text.back() == '\n' ? 0 : lines + 1;
    if (cut != expected_cut) fuzz::fail("cut at line %d, expected %d", cut, expected_cut);
    check_events(events, lines);
    if (static_cast<int>(events.size()) != (cut == 0 ? lines : cut - 1))
        fuzz::fail("%zu events from %d whole lines", events.size(), cut == 0 ? lines : cut - 1);

    std::string again;
    for (const Event& e : events) again += written(e);
    std::istringstream in_again(again);
    std::vector<Event> reread;
    // Every line written ends in a newline, so this time nothing may be cut.
    if (!gevtrace::parse(in_again, reread, error, &cut) || cut != 0)
        fuzz::fail("the trace written out again is refused: %s", error.c_str());
    // The loop below indexes reread by the positions in events, so the sizes are compared first.
    if (reread.size() != events.size()) fuzz::fail("%zu events read again", reread.size());
    for (size_t i = 0; i < events.size(); ++i) {
        if (!same(events[i], reread[i]))
            fuzz::fail("line %d reads back otherwise: %s", events[i].line,
                       written(events[i]).c_str());
    }

    // An empty input has no events and still comes this far if accepted, so both reports must give
    // some text for an empty trace too.
    const gevtrace::Analysis analysis = gevtrace::analyse(events);
    if (gevtrace::summary(analysis, "fuzz.trace").empty()) fuzz::fail("an empty summary");
    if (gevtrace::plot(analysis, "fuzz.trace").empty()) fuzz::fail("an empty picture");
    return 0;
}
