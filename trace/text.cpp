// The analysis's words: phase names and status meanings, and the wording
// the summary and the picture share (text.h).
#include "trace/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "status/texts.h"

namespace gevtrace {

const char* phase_name(PhaseKind kind) {
    // Indexed by the enum's value, so the names must stand in the order of PhaseKind, and a new
    // kind needs its name at the matching place.
    static const char* const kNames[kPhaseKinds] = {
        "wake-up", "sync",    "identification", "command",    "erase",
        "loader",  "verdict", "reset",          "modem code", "script",
    };
    return kNames[static_cast<int>(kind)];
}

std::string status_meaning(int code) {
    const StatusText* t = status_text(code);
    // An unknown code and one without a meaning both give an empty string, since a std::string
    // must not be built from a null pointer.
    return t != nullptr && t->meaning != nullptr ? t->meaning : "";
}

std::string format(const char* f, ...) {
    va_list args;
    va_start(args, f);
    va_list again;
    // The measuring call uses up args, so the writing call needs a copy taken before it.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, f, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size passed counts the terminating zero, which lands on the one the string keeps after
    // its last character.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, f, again);
    va_end(again);
    return text;
}

double seconds(Nanos t) {
    return static_cast<double>(t) / kSecond;
}

std::string printable(const std::string& text) {
    std::string out;
    // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and come out as two hex digits.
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

}  // namespace gevtrace
