// The profile, read with toml++: every key known and checked for its type
// and range, an unknown one refused with its line, so a typo never leaves a
// station flashing with a default it did not mean.
#include "fleet/profile.h"

#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

namespace fleet {

// Turns a TOML file into settings and prints those in force. apply_profile parses the file, looks
// each key up in a table of readers that check its value and store it in a copy of the arguments,
// then puts back the command line's value where a key was given in both places. That copy replaces
// the caller's arguments at the end, after the whole file has passed. The sets given and
// from_profile carry the origin of a key, and show_profile reads them, so apply_profile has to run
// first. This list fixes the order of the printout and of the override notes.
const std::vector<std::string> kProfileKeys = {"station",      "rate",
                                               "batch",        "script",
                                               "db",           "traces",
                                               "watch",        "serials",
                                               "scan",         "serial_pattern",
                                               "scan_seconds", "retry",
                                               "retry_on",     "retry_modem_faults",
                                               "retry_delay",  "firmware"};

namespace {

std::string line_of(const toml::node& n) {
    return "line " + std::to_string(n.source().begin.line);
}

std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string statuses_text(const std::vector<int>& list) {
    std::string s;
    for (int v : list) s += (s.empty() ? "" : ",") + std::to_string(v);
    return s;
}

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// The value in force of `key`, as --show-profile prints it.
std::string value_of(const std::string& key, const Arguments& a) {
    // A key and its field do not always share a name: script reads script_path. A key with no line
    // here falls through to the empty string, so one added to kProfileKeys needs a line too.
    if (key == "station") return quoted(a.station);
    if (key == "rate") return a.rate == 0 ? "57600 (gev's own)" : std::to_string(a.rate);
    if (key == "batch") return std::to_string(a.batch);
    if (key == "script") return a.script_path.empty() ? "(none)" : quoted(a.script_path);
    if (key == "db") return quoted(a.db);
    if (key == "traces")
        return a.traces.empty() ? "(gev-fleet-traces beside the database)" : quoted(a.traces);
    if (key == "watch") return a.watch.empty() ? "(none)" : quoted(a.watch);
    if (key == "serials") return a.serials_file.empty() ? "(none)" : quoted(a.serials_file);
    if (key == "scan") return a.scan ? "true" : "false";
    if (key == "serial_pattern")
        return a.serial_pattern.empty() ? "(any)" : quoted(a.serial_pattern);
    if (key == "scan_seconds") return number_text(a.scan_seconds);
    if (key == "retry") return std::to_string(a.retry);
    if (key == "retry_on") return "[" + statuses_text(a.retry_on) + "]";
    if (key == "retry_modem_faults") return a.retry_modem_faults ? "true" : "false";
    if (key == "retry_delay") return number_text(a.retry_delay);
    if (key == "firmware") return a.firmware.empty() ? "(any)" : quoted(a.firmware);
    return "";
}

}  // namespace

// a.given must already hold the command line's keys, since it decides who wins. On false, the
// settings in a are as they were, though a.from_profile may have gained the keys read before the
// bad one. Notes are appended to overridden, which is not cleared here.
bool apply_profile(Arguments& a, std::vector<std::string>& overridden, std::string& error) {
    toml::table table;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(a.profile, ec)) {
        error = "the profile " + a.profile + " is not a file that can be read" +
                (ec ? ": " + ec.message() : std::string());
        return false;
    }
    try {
        table = toml::parse_file(a.profile);
    } catch (const toml::parse_error& e) {
        std::ostringstream where;
        where << "line " << e.source().begin.line;
        error =
            "the profile " + a.profile + ": " + where.str() + ": " + std::string(e.description());
        return false;
    }
    // Empty when the profile was named without a folder, and path_from then returns a relative
    // path unchanged, to be resolved from the working directory. With the profile line/a.toml, the
    // db runs.db becomes line/runs.db, and an absolute path is kept.
    const std::filesystem::path folder = std::filesystem::path(a.profile).parent_path();
    auto path_from = [&folder](const std::string& p) {
        std::filesystem::path given(p);
        return given.is_absolute() || folder.empty() ? p : (folder / given).string();
    };
    auto bad = [&](const toml::node& n, const std::string& key, const std::string& want) {
        error = "the profile " + a.profile + ": " + line_of(n) + ": " + key + " must be " + want;
        return false;
    };
    // Starts as a copy, so a key the profile leaves out keeps its default or command line value,
    // and a reader that fails midway has touched just this copy.
    Arguments profile_values = a;  // what the profile says, before the command line
    // Each key: how it is read into `into`.
    using Reader = std::function<bool(const toml::node&, const std::string&, Arguments&)>;
    // One maker serves the string settings through a pointer to member. field and is_path are
    // captured by value because they are parameters of this call and gone when the reader runs;
    // what is captured by reference lives until apply_profile returns, so the readers must not
    // outlive it.
    auto text = [&](std::string Arguments::*field, bool is_path) -> Reader {
        return [&, field, is_path](const toml::node& n, const std::string& key, Arguments& into) {
            auto v = n.value<std::string>();
            if (!n.is_string() || !v || v->empty()) return bad(n, key, "a string, not empty");
            into.*field = is_path ? path_from(*v) : *v;
            return true;
        };
    };
    auto whole = [&](int Arguments::*field, int low, int high) -> Reader {
        return [&, field, low, high](const toml::node& n, const std::string& key, Arguments& into) {
            auto v = n.value<int64_t>();
            // value() converts between number types where nothing is lost, so a 4.0 would come out
            // as 4; is_integer refuses it. The range is checked on 64 bits, before the cast to int
            // could cut the number.
            if (!n.is_integer() || !v || *v < low || *v > high)
                return bad(
                    n, key,
                    "a whole number, " + std::to_string(low) + " to " + std::to_string(high));
            into.*field = static_cast<int>(*v);
            return true;
        };
    };
    auto seconds = [&](double Arguments::*field, double low, double high) -> Reader {
        return [&, field, low, high](const toml::node& n, const std::string& key, Arguments& into) {
            auto v = n.value<double>();
            // An integer is taken as well, so 5 and 5.0 mean the same. The range test is written
            // as a negation because TOML allows nan: comparisons with it are false, so this form
            // refuses it, where v < low || v > high would let it pass.
            if (!(n.is_integer() || n.is_floating_point()) || !v || !(*v >= low && *v <= high))
                return bad(n, key, "seconds, " + number_text(low) + " to " + number_text(high));
            into.*field = *v;
            return true;
        };
    };
    auto flag = [&](bool Arguments::*field) -> Reader {
        return [&, field](const toml::node& n, const std::string& key, Arguments& into) {
            if (!n.is_boolean()) return bad(n, key, "true or false");
            into.*field = *n.value<bool>();
            return true;
        };
    };
    // Each key of kProfileKeys needs a reader here, else the loop below calls it unknown.
    const std::map<std::string, Reader> readers = {
        {"station", text(&Arguments::station, false)},
        {"rate",
         [&](const toml::node& n, const std::string& key, Arguments& into) {
             auto v = n.value<int64_t>();
             if (!n.is_integer() || !v) return bad(n, key, "9600, 19200, 38400, 57600 or 115200");
             long r = static_cast<long>(*v);
             if (r != 9600 && r != 19200 && r != 38400 && r != 57600 && r != 115200)
                 return bad(n, key, "9600, 19200, 38400, 57600 or 115200");
             into.rate = r;
             return true;
         }},
        {"batch", whole(&Arguments::batch, 1, kMaxBatch)},
        {"script", text(&Arguments::script_path, true)},
        {"db", text(&Arguments::db, true)},
        {"traces", text(&Arguments::traces, true)},
        {"watch", text(&Arguments::watch, true)},
        {"serials", text(&Arguments::serials_file, true)},
        {"scan", flag(&Arguments::scan)},
        {"serial_pattern",
         [&](const toml::node& n, const std::string& key, Arguments& into) {
             // The string reader stores the pattern first and the regex is tried on the stored
             // text. A bad pattern can therefore stand in into, which is the working copy dropped
             // on false.
             if (!text(&Arguments::serial_pattern, false)(n, key, into)) return false;
             try {
                 std::regex check(into.serial_pattern);
             } catch (const std::regex_error&) {
                 return bad(n, key, "a regular expression (ECMAScript)");
             }
             return true;
         }},
        {"scan_seconds", seconds(&Arguments::scan_seconds, 1, 3600)},
        {"retry", whole(&Arguments::retry, 0, 9)},
        {"retry_on",
         [&](const toml::node& n, const std::string& key, Arguments& into) {
             const toml::array* list = n.as_array();
             if (list == nullptr) return bad(n, key, "a list of gev exit codes, as [13, 15]");
             // Gathered apart, so that the list replaces the earlier retry_on as a whole and is
             // not added to it. An empty list passes and leaves no codes.
             std::vector<int> codes;
             for (const toml::node& e : *list) {
                 auto v = e.value<int64_t>();
                 if (!e.is_integer() || !v || *v < 1 || *v > 255)
                     return bad(n, key, "a list of gev exit codes (1 to 255), as [13, 15]");
                 codes.push_back(static_cast<int>(*v));
             }
             into.retry_on = codes;
             return true;
         }},
        {"retry_modem_faults", flag(&Arguments::retry_modem_faults)},
        {"retry_delay", seconds(&Arguments::retry_delay, 0, 60)},
        {"firmware", text(&Arguments::firmware, false)},
    };
    for (auto&& [k, node] : table) {
        const std::string key(k.str());
        auto reader = readers.find(key);
        if (reader == readers.end()) {
            error = "the profile " + a.profile + ": line " + std::to_string(k.source().begin.line) +
                    ": unknown key " + key +
                    " (the keys: station, rate, batch, script, db, traces, watch, serials, scan,"
                    " serial_pattern, scan_seconds, retry, retry_on, retry_modem_faults,"
                    " retry_delay, firmware)";
            return false;
        }
        if (!reader->second(node, key, profile_values)) return false;
        a.from_profile.insert(key);
    }
    // The command line wins, and the summary says where it did.
    Arguments merged = profile_values;
    merged.given = a.given;
    // profile_values was copied before the loop filled from_profile, so the set has to be taken
    // from a.
    merged.from_profile = a.from_profile;
    static const std::map<std::string, std::string> kOption = {
        {"station", "--station"},
        {"rate", "--rate"},
        {"batch", "--batch"},
        {"script", "--script"},
        {"db", "--db"},
        {"traces", "--traces"},
        {"watch", "--watch"},
        {"serials", "--serials"},
        {"scan", "--scan"},
        {"serial_pattern", "--serial-pattern"},
        {"scan_seconds", "--scan-seconds"},
        {"retry", "--retry"},
        {"retry_on", "--retry-on"},
        {"retry_delay", "--retry-delay"}};
    for (const std::string& key : kProfileKeys) {
        // Just the keys set in both places need work. One given on the command line alone is
        // already right in merged, as profile_values began as a copy of a.
        if (a.from_profile.count(key) == 0 || a.given.count(key) == 0) continue;
        // The command line's value back in.
        Arguments& m = merged;
        if (key == "station") m.station = a.station;
        if (key == "rate") m.rate = a.rate;
        if (key == "batch") m.batch = a.batch;
        if (key == "script") m.script_path = a.script_path;
        if (key == "db") m.db = a.db;
        if (key == "traces") m.traces = a.traces;
        if (key == "watch") m.watch = a.watch;
        if (key == "serials") m.serials_file = a.serials_file;
        if (key == "scan") m.scan = a.scan;
        if (key == "serial_pattern") m.serial_pattern = a.serial_pattern;
        if (key == "scan_seconds") m.scan_seconds = a.scan_seconds;
        if (key == "retry") m.retry = a.retry;
        if (key == "retry_on") m.retry_on = a.retry_on;
        if (key == "retry_delay") m.retry_delay = a.retry_delay;
        auto option = kOption.find(key);
        overridden.push_back(key + " " + value_of(key, profile_values) + " (profile) by " +
                             (option != kOption.end() ? option->second : key) + " " +
                             value_of(key, m));
    }
    // The ports, the form and what only the command line gives stay as given.
    merged.ports = a.ports;
    merged.operator_name = a.operator_name;
    merged.serials = a.serials;
    merged.profile = a.profile;
    merged.show_profile = a.show_profile;
    a = merged;
    return true;
}

std::string show_profile(const Arguments& a) {
    std::string s = "profile: " + (a.profile.empty() ? std::string("(none)") : a.profile) + "\n";
    for (const std::string& key : kProfileKeys) {
        // The command line is asked first because an overridden key is in both sets.
        const char* source = a.given.count(key) != 0          ? "command line"
                             : a.from_profile.count(key) != 0 ? "profile"
                                                              : "default";
        std::string line = key + " = " + value_of(key, a);
        // Pads to 40 characters so that the sources line up: batch = 4 has 9 and gets 31 spaces. A
        // longer line just runs on.
        if (line.size() < 40) line += std::string(40 - line.size(), ' ');
        s += line + "  (" + source + ")\n";
    }
    return s;
}

}  // namespace fleet
