// The model's option text: name=value items separated by ':'.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "modem/model.h"

namespace modem {

namespace {

// A count of units, not nanoseconds, despite the type: parse_time compares it with the whole part
// of the number before scaling. The same holds for kMaxMicroseconds, where 10'000'000 units come
// to ten seconds.
constexpr emu::Nanos kMaxSeconds = 3600;
constexpr emu::Nanos kMaxMicroseconds = 10'000'000;
constexpr uint32_t kMinBuffer = 32;
constexpr uint32_t kMaxBuffer = 65536;
constexpr uint64_t kMaxSeed = 0xFFFFFFFFu;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal, or hexadecimal after 0x.
bool parse_unsigned(std::string_view text, uint64_t limit, uint64_t& value) {
    int base = 10;
    // A bare "0x" keeps base 10 because nothing follows the prefix, and is then refused at the
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Twelve digits, leading zeros included, bound the sum: even twelve hexadecimal ones stay
    // below 2^48, so `v` cannot wrap before it is compared with `limit`.
    if (text.empty() || text.size() > 12) return false;
    uint64_t v = 0;
    for (char c : text) {
        int digit;
        if (is_digit(c)) {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        if (digit >= base) return false;
        v = v * base + digit;
    }
    // The limit itself is allowed. `value` is written only on success, so a refused number leaves
    // the caller's variable as it was.
    if (v > limit) return false;
    value = v;
    return true;
}

// A decimal number with an optional fraction ("3", "0.5", ".25"), scaled by
// `unit` nanoseconds, exactly: no binary floating point in between.
bool parse_time(std::string_view text, emu::Nanos unit, emu::Nanos max_units, emu::Nanos& value) {
    // Without a dot, `dot` is npos and `whole` takes the entire text. Either side of the dot may
    // be empty but not both: "3." and ".25" pass, "." does not.
    size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    if (whole.empty() && fraction.empty()) return false;
    // Keeps `w` below 10^9 while it is built up. Leading zeros count towards the nine digits.
    if (whole.size() > 9) return false;
    emu::Nanos w = 0;
    for (char c : whole) {
        if (!is_digit(c)) return false;
        w = w * 10 + (c - '0');
    }
    if (w > max_units) return false;
    emu::Nanos f = 0;
    // `scale` is the worth of the current digit in nanoseconds, a tenth of the one before. With a
    // unit of 1000, "2.5" gives w = 2 and f = 5 * 100, so 2500 in all; in "0.1239" the 9 finds the
    // scale already at 1 and adds nothing.
    emu::Nanos scale = unit;
    for (char c : fraction) {
        if (!is_digit(c)) return false;
        if (scale >= 10) {
            scale /= 10;
            f += (c - '0') * scale;
        }
        // digits below a nanosecond are read and dropped
    }
    // The maximum may be written with a zero fraction, as "3600.0", but "3600.5" is over it. The
    // whole part alone could not tell, since it equals the limit in both.
    if (w == max_units && f > 0) return false;
    value = w * unit + f;
    return true;
}

// A bit-error rate from 0 to 1: decimal with an optional fraction and an optional
// exponent ("1e-4", "0.0001", "2.5E-6"). Only these characters reach strtod, so no
// hexadecimal, infinity or NaN gets through.
bool parse_rate(std::string_view text, double& value) {
    size_t i = 0;
    // Counts digits on both sides of the dot together, so "5." and ".5" pass while "." and "e-4"
    // fail.
    size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) i++, digits++;
    if (i < text.size() && text[i] == '.') {
        i++;
        while (i < text.size() && is_digit(text[i])) i++, digits++;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) i++;
        size_t exponent = 0;
        while (i < text.size() && is_digit(text[i])) i++, exponent++;
        // An 'e' must be followed by one to three digits: "1e" and "1e-0004" are refused.
        if (exponent == 0 || exponent > 3) return false;
    }
    if (i != text.size()) return false;
    // strtod needs a terminated string, which a view into the middle of the option text is not;
    // hence the copy.
    double v = std::strtod(std::string(text).c_str(), nullptr);
    // Written as a negated range so that anything not provably within 0 to 1 fails, such as
    // "1e999", which strtod turns into infinity.
    if (!(v >= 0 && v <= 1)) return false;
    value = v;
    return true;
}

// Pairs an option name with the Options member it sets, so that one lambda in make_items() can
// serve the whole table. A new byte option needs only a row here and its member.
struct ByteOption {
    const char* name;
    uint8_t Options::*field;
};
constexpr ByteOption kByteOptions[] = {
    {"country", &Options::country}, {"platform", &Options::platform}, {"byte3", &Options::byte3},
    {"byte4", &Options::byte4},     {"ready", &Options::ready},
};

struct TimeOption {
    const char* name;
    emu::Nanos Options::*field;
    // Chooses both the unit and the upper limit handed to parse_time, and the wording of the
    // error.
    bool microseconds;
};
constexpr TimeOption kTimeOptions[] = {
    {"turnaround", &Options::turnaround, false},
    {"sync-wait", &Options::sync_wait, false},
    {"id-delay", &Options::id_delay, false},
    {"erase-start", &Options::erase_start, false},
    {"erase", &Options::erase, false},
    {"program", &Options::program, true},
    {"record", &Options::record, true},
    {"crc-time", &Options::crc_time, false},
    {"reset", &Options::reset, false},
    {"code-reset", &Options::code_reset, false},
    {"gap", &Options::gap, false},
};

struct FaultName {
    const char* name;
    FaultKind kind;
    // What must follow the kind: nothing, "@N", "=V" or "=V@N".
    enum { plain, at_n, value, value_at_n } form;
};
constexpr FaultName kFaults[] = {
    {"silent", FaultKind::silent, FaultName::plain},
    {"no-sync", FaultKind::no_sync, FaultName::plain},
    {"wrong-sync", FaultKind::wrong_sync, FaultName::plain},
    {"erase-error", FaultKind::erase_error, FaultName::plain},
    {"erase-hang", FaultKind::erase_hang, FaultName::plain},
    {"erase-silent", FaultKind::erase_silent, FaultName::plain},
    {"bad-checksum", FaultKind::bad_checksum, FaultName::at_n},
    {"noise", FaultKind::noise, FaultName::at_n},
    {"garbage", FaultKind::garbage, FaultName::at_n},
    {"xoff-held", FaultKind::xoff_held, FaultName::at_n},
    {"bad-crc", FaultKind::bad_crc, FaultName::plain},
    {"write-error", FaultKind::write_error, FaultName::at_n},
    {"bad-voltage", FaultKind::bad_voltage, FaultName::at_n},
    {"gap-timeout", FaultKind::gap_timeout, FaultName::at_n},
    {"status", FaultKind::status, FaultName::value_at_n},
    {"verdict", FaultKind::verdict, FaultName::value},
    {"silent-verdict", FaultKind::silent_verdict, FaultName::plain},
};

// The largest N that the 32-bit `at` of a fault can hold, so the narrowing cast in parse_fault
// loses nothing.
constexpr uint64_t kMaxAt = 0xFFFFFFFFu;

bool parse_fault(std::string_view text, Options& options, std::string& error) {
    // The kind ends at the first '=' or '@'.
    size_t end = text.find_first_of("=@");
    std::string_view kind = text.substr(0, end);
    // `rest` keeps its leading '=' or '@', and each form below checks for the separator it
    // expects. A kind with no separator has an empty `rest`.
    std::string_view rest = end == std::string_view::npos ? "" : text.substr(end);
    for (const FaultName& f : kFaults) {
        if (kind != f.name) continue;
        Fault fault{f.kind};
        uint64_t v = 0;
        uint64_t n = 0;
        bool ok = false;
        switch (f.form) {
            case FaultName::plain:
                ok = rest.empty();
                if (!ok) error = "modem fault " + std::string(kind) + " takes no value";
                break;
            case FaultName::at_n:
                ok = rest.size() > 1 && rest[0] == '@' &&
                     parse_unsigned(rest.substr(1), kMaxAt, n) && n >= 1;
                if (!ok) error = "modem fault " + std::string(kind) + " needs @N (N from 1)";
                break;
            case FaultName::value:
                ok = rest.size() > 1 && rest[0] == '=' && parse_unsigned(rest.substr(1), 255, v);
                if (!ok) error = "modem fault " + std::string(kind) + " needs =V (V 0-255)";
                break;
            case FaultName::value_at_n: {
                size_t at = rest.find('@');
                // The order matters: once '=' is known to come first, `at` is at least 1 and `at -
                // 1` cannot wrap. For "status=0x15@40", `rest` is "=0x15@40" and `at` is 5, so V
                // is the four characters "0x15", or 21, and N is 40.
                ok = rest.size() > 1 && rest[0] == '=' && at != std::string_view::npos &&
                     parse_unsigned(rest.substr(1, at - 1), 255, v) &&
                     parse_unsigned(rest.substr(at + 1), kMaxAt, n) && n >= 1;
                if (!ok) {
                    error = "modem fault " + std::string(kind) + " needs =V@N (V 0-255, N from 1)";
                }
                break;
            }
        }
        if (!ok) return false;
        // A form without N or V stores 0 for it. As a given N starts from 1, an `at` of 0 is never
        // one the user wrote.
        fault.at = static_cast<uint32_t>(n);
        fault.value = static_cast<uint8_t>(v);
        options.faults.push_back(fault);
        return true;
    }
    error = "unknown modem fault '" + std::string(kind) + "'; see man vmodem";
    return false;
}

// One name=value item: what its value must be (said when it is not) and how
// it is taken into the options.
struct Item {
    std::string name;
    // Completes the message "modem option NAME needs ..." when `take` fails without a text of its
    // own.
    std::string needs;
    bool again;  // may be given more than once: faults add up
    std::function<bool(std::string_view value, Options& options, std::string& error)> take;
};

std::vector<Item> make_items() {
    std::vector<Item> items;
    for (const ByteOption& o : kByteOptions)
        items.push_back({o.name, "a number 0-255", false,
                         [field = o.field](std::string_view v, Options& options, std::string&) {
                             uint64_t n;
                             if (!parse_unsigned(v, 255, n)) return false;
                             options.*field = static_cast<uint8_t>(n);
                             return true;
                         }});
    for (const TimeOption& o : kTimeOptions)
        items.push_back(
            {o.name, o.microseconds ? "microseconds 0-10000000" : "seconds 0-3600 (e.g. 0.5)",
             false, [o](std::string_view v, Options& options, std::string&) {
                 return o.microseconds ? parse_time(v, 1000, kMaxMicroseconds, options.*o.field)
                                       : parse_time(v, emu::kSecond, kMaxSeconds, options.*o.field);
             }});
    items.push_back({"buffer", "a byte count 32-65536", false,
                     [](std::string_view v, Options& options, std::string&) {
                         uint64_t n;
                         // parse_unsigned checks only the upper bound, so the lower one is tested
                         // here, before the value is stored.
                         if (!parse_unsigned(v, kMaxBuffer, n) || n < kMinBuffer) return false;
                         options.buffer = static_cast<uint32_t>(n);
                         return true;
                     }});
    items.push_back({"ber", "a bit-error rate 0-1 (e.g. 1e-4)", false,
                     [](std::string_view v, Options& options, std::string&) {
                         return parse_rate(v, options.ber);
                     }});
    items.push_back({"seed", "a number 0-4294967295", false,
                     [](std::string_view v, Options& options, std::string&) {
                         uint64_t n;
                         if (!parse_unsigned(v, kMaxSeed, n)) return false;
                         options.seed = n;
                         return true;
                     }});
    items.push_back(
        {"target", "loader or code", false, [](std::string_view v, Options& options, std::string&) {
             if (v != "loader" && v != "code") return false;
             options.target = v == "loader" ? Download::loader : Download::code;
             return true;
         }});
    items.push_back({"fault", "a kind; see man vmodem", true,
                     [](std::string_view v, Options& options, std::string& error) {
                         // An empty value leaves `error` empty and gets the general "needs"
                         // message; otherwise parse_fault explains the failure itself.
                         return !v.empty() && parse_fault(v, options, error);
                     }});
    // A file name can hold neither ':' nor ',', because parse_options splits at the one and
    // refuses the other. An '=' is fine, since only the first in an item separates.
    items.push_back(
        {"flash", "a file name", false, [](std::string_view v, Options& options, std::string&) {
             options.flash_file = std::string(v);
             return !v.empty();
         }});
    return items;
}

// The table is built on the first call and shared by later ones.
const std::vector<Item>& items() {
    static const std::vector<Item> table = make_items();
    return table;
}

// `seen`: the names given so far, for the ones that may not come twice.
bool parse_item(std::string_view item, Options& options, std::set<std::string>& seen,
                std::string& error) {
    size_t eq = item.find('=');
    const std::string name(item.substr(0, eq));
    for (const Item& it : items()) {
        if (name != it.name) continue;
        // The name is recorded only for options that may not repeat, so several "fault" items pass
        // while a second "seed" is refused.
        if (!it.again && !seen.insert(name).second) {
            error = "modem option " + name + " is given twice; give it once";
            return false;
        }
        std::string why;
        // The npos test must come first: `eq + 1` would wrap to 0 and pass the name off as the
        // value.
        if (eq == std::string_view::npos || !it.take(item.substr(eq + 1), options, why)) {
            error = why.empty() ? "modem option " + name + " needs " + it.needs : why;
            return false;
        }
        return true;
    }
    error = "unknown modem option '" + name + "'; see man vmodem";
    return false;
}

}  // namespace

// Takes the items from left to right, each through parse_item into its entry's `take`, and stops
// at the first bad one. Items before it have already been stored by then, so on false the caller
// must discard `options`, as make() does.
bool parse_options(const std::string& text, Options& options, std::string& error) {
    // Checked over the whole text first, so that "ready=1,seed=2" is reported as a wrong separator
    // and not as a bad value for "ready".
    if (text.find(',') != std::string::npos) {
        error = "modem options are separated by ':', not ',' (in '" + text + "')";
        return false;
    }
    std::string_view rest = text;
    std::set<std::string> seen;
    while (true) {
        size_t colon = rest.find(':');
        std::string_view item = rest.substr(0, colon);
        // Empty items are skipped, so an empty text, a doubled ':' and a trailing ':' are all
        // accepted.
        if (!item.empty() && !parse_item(item, options, seen, error)) return false;
        if (colon == std::string_view::npos) break;
        // Drops the item and its colon: in "ready=6:seed=2" the colon is at 7, and removing 8
        // characters leaves "seed=2".
        rest.remove_prefix(colon + 1);
    }
    return true;
}

}  // namespace modem
