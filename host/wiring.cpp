// The emulated PC's wiring read from the environment, every value checked.
#include "host/wiring.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace host {

namespace {

// Turns the GEV_ variables into a Wiring, stopping at the first value it refuses. read_wiring
// settles the clock first, because ports, scripted keys and CPU are checked against it; the trace
// follows the ports, since it is compared with their replay targets. Each port's value goes
// through parse_port, which splits it at commas, hands the first part to parse_kind and the rest
// to parse_setting. The tables kForms and kSettings drive both the matching and the wording of the
// messages, so the two agree. Small parsers return false on bad text and leave the error message
// to their callers.
constexpr int kComIrqs[] = {2, 3, 4, 5, 7};

std::string name_of(int com) {
    return "GEV_COM" + std::to_string(com);
}

// /dev/ptmx (and /dev/pts/ptmx), character device 5,2: each open is a new
// pseudo-terminal whose slave nobody holds, so no modem can ever answer.
bool is_multiplexer(const std::string& path) {
    // stat follows symbolic links, so a link to the multiplexer is caught by its device number
    // whatever its name. A path that cannot be examined counts as no multiplexer and is accepted
    // here; nothing in this check opens the device.
    constexpr unsigned kTtyAuxMajor = 5, kPtmxMinor = 2;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
           major(st.st_rdev) == kTtyAuxMajor && minor(st.st_rdev) == kPtmxMinor;
}

// The user's word "pc" maps to Control::follow, the default. Matching is exact and case-sensitive,
// and other text leaves `control` untouched.
bool parse_control(const std::string& text, PortWiring::Control& control) {
    if (text == "on") {
        control = PortWiring::Control::on;
    } else if (text == "off") {
        control = PortWiring::Control::off;
    } else if (text == "pc") {
        control = PortWiring::Control::follow;
    } else {
        return false;
    }
    return true;
}

// Comparing with the decimal text rather than converting the input refuses "05", "+5" and "5 "
// without further checks, and no input can overflow. `irq` changes only on a match.
bool parse_irq(const std::string& text, int& irq) {
    for (int n : kComIrqs) {
        if (text == std::to_string(n)) {
            irq = n;
            return true;
        }
    }
    return false;
}

// More would let the bytes after an XOFF (up to about twice the batch) eat
// into a modem buffer's last quarter.
constexpr int kMaxBatch = 64;

bool parse_batch(const std::string& text, int& batch) {
    // Two digits at most and nothing but digits: that is what lets std::stoi below run without
    // throwing. A leading zero passes, so "08" is 8, while "0" and "00" fail the range check.
    if (text.empty() || text.size() > 2 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int n = std::stoi(text);
    if (n < 1 || n > kMaxBatch) return false;
    batch = n;
    return true;
}

// A key later than this is surely a typo (a week and a half). Checked digit
// by digit, so no number of digits overflows.
constexpr emu::Nanos kLatestKeySeconds = 1'000'000;

// SECONDS: digits with an optional fraction of up to nine digits, exact to
// the nanosecond (no floating point, so 0.1 is 100,000,000 ns).
bool parse_seconds(const std::string& text, emu::Nanos& when) {
    // `digits` counts both sides of the point, so "5." and ".5" are accepted but "." alone is not.
    size_t i = 0;
    emu::Nanos whole = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        whole = whole * 10 + (text[i] - '0');
        // Tested after every digit: `whole` is at most 1,000,000 before the next multiplication,
        // so it never exceeds 10,000,009 however long the text is.
        if (whole > kLatestKeySeconds) return false;
    }
    emu::Nanos fraction = 0;
    emu::Nanos scale = emu::kSecond;
    // `scale` is the worth of the digit being read. For "0.25" it drops to 100,000,000 and adds
    // 200,000,000, then to 10,000,000 and adds 50,000,000, giving 250,000,000 ns.
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            // A tenth fraction digit is refused even when it is a zero, since `scale` has no
            // smaller step left.
            if (scale == 1) return false;  // finer than a nanosecond
            scale /= 10;
            fraction += (text[i] - '0') * scale;
        }
    }
    // Stopping short of the end means a stray character, such as a sign, a letter or a second
    // point.
    if (i != text.size() || digits == 0) return false;
    when = whole * emu::kSecond + fraction;
    // The digit check above lets a whole part of exactly 1,000,000 through, so a fraction on top
    // of it, as in "1000000.5", is caught only here. `when` has been written by then; callers must
    // go by the result.
    return when <= kLatestKeySeconds * emu::kSecond;
}

bool parse_key(const std::string& text, emu::Key& key) {
    struct Named {
        const char* name;
        emu::Key key;
    };
    // Keys that cannot be typed as one visible character. Space needs a word because parse_keys
    // splits its list at spaces. Break has no character code, so its entry is told apart by the
    // flag.
    static const Named kNamed[] = {
        {"^C", {3, false}},   {"break", {0, true}},    {"enter", {13, false}},
        {"esc", {27, false}}, {"space", {' ', false}},
    };
    for (const Named& n : kNamed) {
        if (text == n.name) {
            key = n.key;
            return true;
        }
    }
    // Printable ASCII without the space. Bytes from 128 up fail whether char is signed (they are
    // negative) or unsigned (they are not below 127), so a UTF-8 letter is refused.
    if (text.size() == 1 && text[0] > ' ' && text[0] < 127) {
        key = {static_cast<uint8_t>(text[0]), false};
        return true;
    }
    return false;
}

bool same_file(const std::string& a, const std::string& b) {
    // Equal names match even when the file does not exist yet. Otherwise device and inode decide,
    // which sees through symbolic links, hard links and different spellings of one path; if either
    // file is missing, they count as different.
    if (a == b) return true;
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

namespace {

// The forms a port's wiring takes before its first comma, in the order every
// message and the manual list them.
struct Form {
    const char* shown;
    const char* word;  // the text, or its part before ':'; "/" for a path
    PortWiring::Kind kind;
    bool target;  // word:TARGET
};
// "modem" stands here twice, told apart by `target`: bare, or with a colon. parse_kind takes paths
// by their leading slash before it searches the table, so the "/" row serves the messages.
constexpr Form kForms[] = {
    {"a device path (/dev/...)", "/", PortWiring::Kind::device, true},
    {"modem", "modem", PortWiring::Kind::modem, false},
    {"modem:OPTIONS", "modem", PortWiring::Kind::modem, true},
    {"replay:TRACE", "replay", PortWiring::Kind::replay, true},
    {"none", "none", PortWiring::Kind::none, false},
};

// The settings that may follow a comma, each at most once.
struct Setting {
    const char* name;  // before the '='
    const char* shown;
    // Also worded to be read inside a message: "GEV_COM1: dtr=on is for a device's line; modem has
    // none".
    const char* device_only;  // why another kind has none; nullptr: any kind
    bool (*parse)(const std::string& text, PortWiring& port);
    // The end of the sentence that parse_setting begins with the refused setting, so it starts
    // with a verb.
    std::string (*expected)();
};
// A row's position is also its bit in parse_setting's `given`, so the table must not outgrow an
// unsigned int. The batch limit in the message comes from kMaxBatch and follows it when it
// changes.
const Setting kSettings[] = {
    {"irq", ",irq=N", nullptr,
     [](const std::string& t, PortWiring& p) { return parse_irq(t, p.irq); },
     [] { return std::string("is not an IRQ line of a COM port; use irq=2, 3, 4, 5 or 7"); }},
    {"dtr", ",dtr=on|off|pc", "is for a device's line",
     [](const std::string& t, PortWiring& p) { return parse_control(t, p.dtr); },
     [] { return std::string("is not a line setting; use on, off or pc"); }},
    {"rts", ",rts=on|off|pc", "is for a device's line",
     [](const std::string& t, PortWiring& p) { return parse_control(t, p.rts); },
     [] { return std::string("is not a line setting; use on, off or pc"); }},
    {"batch", ",batch=N", "is for a device path",
     [](const std::string& t, PortWiring& p) { return parse_batch(t, p.batch); },
     [] { return "is not a batch; use batch=1 to batch=" + std::to_string(kMaxBatch); }},
};

// "a, b, c or d" of the table's shown texts.
template <typename Table>
std::string listed(const Table& table, const char* last) {
    // `last` goes before the final item only, and the first item gets no joiner. Table must be a
    // real array, because std::size takes its length from the type.
    std::string out;
    const size_t n = std::size(table);
    for (size_t i = 0; i < n; ++i)
        out += std::string(i == 0 ? "" : i + 1 == n ? last : ", ") + table[i].shown;
    return out;
}

// The kind and target of TEXT (the part before the first comma); false with
// the reason.
bool parse_kind(const std::string& name, const std::string& text, const char* value,
                PortWiring& port, std::string& error) {
    if (text.empty()) {
        error = name + " is empty; set it to " + wiring_forms();
        return false;
    }
    // Paths are settled before the search for a colon, so a device path may contain colons. It
    // cannot contain a comma, since parse_port has already cut the text there.
    if (text[0] == '/') {
        if (is_multiplexer(text)) {
            error = name + "=" + text +
                    " is the pseudo-terminal multiplexer: opening it makes a new master with "
                    "nothing behind it; give a serial device or a pseudo-terminal's slave "
                    "(/dev/pts/N)";
            return false;
        }
        port.kind = PortWiring::Kind::device;
        port.target = text;
        return true;
    }
    size_t colon = text.find(':');
    const std::string word = text.substr(0, colon);
    for (const Form& f : kForms) {
        // The colon's presence must agree with the row: "none:x" matches nothing and is refused,
        // while "modem:" matches with an empty target, which is accepted for a modem.
        if (word != f.word || f.target != (colon != std::string::npos)) continue;
        port.kind = f.kind;
        if (f.target) port.target = text.substr(colon + 1);
        // "replay:" leaves the loop to share the message of a bare "replay", which matched no row.
        if (f.kind == PortWiring::Kind::replay && port.target.empty()) break;
        return true;
    }
    if (word == "replay") {
        error = name + "=" + text + " needs the trace to replay: replay:PATH";
        return false;
    }
    error = name + "=" + value + " is not a wiring; use " + wiring_forms();
    return false;
}

// One ",NAME=VALUE"; `given` has a bit for each setting already seen.
bool parse_setting(const std::string& name, const std::string& setting, const char* value,
                   const std::string& text, unsigned& given, PortWiring& port, std::string& error) {
    size_t eq = setting.find('=');
    for (size_t i = 0; i < std::size(kSettings); ++i) {
        const Setting& s = kSettings[i];
        if (eq == std::string::npos || setting.compare(0, eq, s.name) != 0 ||
            eq != std::strlen(s.name))
            continue;
        // Given twice is refused rather than the last one winning: which of
        // two was meant is the user's to say.
        if (given & (1u << i)) {
            error = name + ": " + s.name + "= is given twice (" + value + "); give it once";
            return false;
        }
        // Marked before the value is checked; that is harmless, as any refusal ends the parsing of
        // the port.
        given |= 1u << i;
        // This relies on parse_kind having set the port's kind already.
        if (s.device_only != nullptr && port.kind != PortWiring::Kind::device) {
            error = name + ": " + setting + " " + s.device_only + "; " + text + " has none";
            return false;
        }
        if (!s.parse(setting.substr(eq + 1), port)) {
            error = name + ": " + setting + " " + s.expected();
            return false;
        }
        return true;
    }
    error = name + ": unknown setting '" + setting + "'; only " + listed(kSettings, " and ") +
            " may follow";
    return false;
}

}  // namespace

std::string wiring_forms() {
    return listed(kForms, " or ");
}

bool parse_port(int com, const char* value, PortWiring& port, std::string& error) {
    const std::string name = name_of(com);
    std::string text = value;
    port = PortWiring{};
    size_t comma = text.find(',');
    std::string settings = comma == std::string::npos ? "" : text.substr(comma + 1);
    // Without a comma, `comma` is npos, and erase would throw on it; the minimum turns that into
    // erasing nothing.
    text.erase(std::min(comma, text.size()));
    if (!parse_kind(name, text, value, port, error)) return false;
    unsigned given = 0;
    // `comma` says whether another setting is due. For "/dev/ttyS0,irq=5,dtr=on" the first pass
    // takes "irq=5" and leaves "dtr=on"; the second finds no comma, takes the rest and ends the
    // loop. A trailing comma, as in "modem,", yields one empty setting, which parse_setting
    // refuses.
    while (comma != std::string::npos) {
        comma = settings.find(',');
        std::string setting = settings.substr(0, comma);
        if (comma != std::string::npos) settings.erase(0, comma + 1);
        if (!parse_setting(name, setting, value, text, given, port, error)) return false;
    }
    return true;
}

bool parse_keys(const char* text, std::vector<ScriptedKey>& keys, std::string& error) {
    keys.clear();
    const char* p = text;
    // Runs of spaces, leading and trailing ones included, are skipped, so an empty or blank text
    // gives an empty list and succeeds. On failure `keys` still holds the items accepted before
    // the bad one.
    while (*p != '\0') {
        if (*p == ' ') {
            ++p;
            continue;
        }
        const char* end = p;
        while (*end != '\0' && *end != ' ') ++end;
        std::string item(p, end);
        p = end;
        size_t equals = item.find('=');
        ScriptedKey k{};
        // The first '=' divides the item, so "2==" presses the '=' key at two seconds.
        if (equals == std::string::npos || !parse_seconds(item.substr(0, equals), k.at) ||
            !parse_key(item.substr(equals + 1), k.key)) {
            error = "GEV_KEYS: '" + item +
                    "' is not SECONDS=KEY; KEY is one character, ^C, break, enter, esc or space";
            return false;
        }
        // Equal times are allowed and keep their order in the text.
        if (!keys.empty() && k.at < keys.back().at) {
            error = "GEV_KEYS: '" + item +
                    "' comes before the key ahead of it; list keys in time order";
            return false;
        }
        keys.push_back(k);
    }
    return true;
}

bool read_wiring(const char* (*lookup)(const char* name), Wiring& wiring, std::string& error) {
    wiring = Wiring{};
    if (const char* clock = lookup("GEV_CLOCK")) {
        if (std::strcmp(clock, "real") == 0) {
            wiring.clock = emu::ClockKind::real_clock;
        } else if (std::strcmp(clock, "virtual") == 0) {
            wiring.clock = emu::ClockKind::virtual_clock;
        } else {
            error = std::string("GEV_CLOCK=") + clock +
                    " is not a clock; use GEV_CLOCK=real or GEV_CLOCK=virtual";
            return false;
        }
    }
    for (int com = 1; com <= kComPorts; ++com) {
        const std::string name = name_of(com);
        const char* value = lookup(name.c_str());
        // An unset variable leaves the port at Kind::unset, distinct from an explicit "none"; a
        // set but empty one is refused by parse_kind.
        if (value == nullptr) continue;
        PortWiring& port = wiring.com[com - 1];
        if (!parse_port(com, value, port, error)) return false;
        if (port.kind == PortWiring::Kind::device &&
            wiring.clock == emu::ClockKind::virtual_clock) {
            error = name + "=" + port.target +
                    " needs the real clock; drop GEV_CLOCK=virtual or wire it to modem";
            return false;
        }
    }
    if (const char* keys = lookup("GEV_KEYS")) {
        if (wiring.clock != emu::ClockKind::virtual_clock) {
            error = "GEV_KEYS needs GEV_CLOCK=virtual (scripted keys run on the virtual clock)";
            return false;
        }
        if (!parse_keys(keys, wiring.keys, error)) return false;
        // Set even for an empty list, so a GEV_KEYS without keys can be told from an unset one.
        wiring.keys_set = true;
    }
    if (const char* trace = lookup("GEV_TRACE")) {
        if (*trace == '\0') {
            error = "GEV_TRACE is empty; set it to the name of a file for the wire trace";
            return false;
        }
        wiring.trace_set = true;
        wiring.trace = trace;
        // The trace file is written from the start: a recording replayed
        // into itself would be gone before it was read.
        for (int com = 1; com <= kComPorts; ++com) {
            const PortWiring& port = wiring.com[com - 1];
            if (port.kind == PortWiring::Kind::replay && same_file(port.target, wiring.trace)) {
                error = "GEV_TRACE=" + wiring.trace + " is the trace " + name_of(com) +
                        " replays; write the new trace to another file";
                return false;
            }
        }
    }
    if (const char* cpu = lookup("GEV_CPU")) {
        if (!emu::parse_cpu(cpu, &wiring.cpu)) {
            error =
                std::string("GEV_CPU=") + cpu + " is not a CPU; use GEV_CPU=none, fast, at or xt";
            return false;
        }
        // GEV_CPU=none is accepted on either clock, as it equals the default.
        if (wiring.cpu != emu::CpuKind::none && wiring.clock != emu::ClockKind::virtual_clock) {
            error =
                "GEV_CPU needs GEV_CLOCK=virtual (on the real clock code takes the host's time)";
            return false;
        }
    }
    return true;
}

}  // namespace host
