// gev-fleet's command line: the usage text, the options and their checks.
#include "fleet/arguments.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "cli/options.h"
#include "images/identity.h"

namespace fleet {

// An array rather than a pointer, because --help takes its length with sizeof.
const char kUsage[] =
    "usage: gev-fleet [--profile FILE] [--rate N] [--batch N] [--db FILE] [--script FILE]\n"
    "                 [--traces DIR] [--station NAME] [--operator NAME]\n"
    "                 [--serial PORT=SERIAL]... [--serials FILE] [--scan] [--serial-pattern RE]\n"
    "                 [--retry N] [--retry-on LIST] [--watch DIR] [--web ADDR:PORT]\n"
    "                 [--push URL|- | --push-file FILE] PORT...\n"
    "       gev-fleet [--profile FILE] [OPTIONS] --show-profile\n"
    "       gev-fleet report [--db FILE|URL | --to-file FILE] [--csv | --json] [--since T]\n"
    "                 [--until T] [--session S] [--firmware F] [--station NAME] [--serial SERIAL]\n"
    "       gev-fleet push [--db FILE] [--to URL | --to-file FILE]\n"
    "       gev-fleet serve [--db FILE|URL | --to-file FILE] [--web ADDR:PORT]\n"
    "       gev-fleet --version | --help\n"
    "  PORT           a device path, a /dev/serial/by-id link, or modem[:OPTIONS]\n"
    "                 (gev's built-in modem)\n"
    "  --rate N       the bit rate, as gev's /B (default gev's own, 57600)\n"
    "  --batch N      on a pseudo-terminal, each unit's bytes written N at a time\n"
    "                 (default 16; 1 writes each as its stop bit ends)\n"
    "  --db FILE      the record (default gev-fleet.db here)\n"
    "  --script FILE  sent to each modem after a successful download, as vtl.cfg\n"
    "  --traces DIR   where the trace of each failure is kept (default gev-fleet-traces\n"
    "                 beside the database)\n"
    "  --watch DIR    flash each entry as it appears in DIR until Ctrl-C\n"
    "  --profile FILE the station's profile (TOML); the command line overrides a key\n"
    "  --serial PORT=SERIAL  the serial number of the unit on PORT\n"
    "  --serials FILE lines of PORT SERIAL\n"
    "  --scan         read each unit's serial from standard input (a barcode scanner)\n"
    "  --retry N      try a unit again up to N times after a failure another try can fix\n"
    "  --web ADDR:PORT  a live page of the run (ADDR 127.0.0.1 unless given)\n"
    "  --push URL     after each unit, the new rows to the line's PostgreSQL\n"
    "                 (-: libpq's PGHOST, PGSERVICE...; a password goes in ~/.pgpass)\n"
    "  --push-file FILE  the same, the server's address read from FILE\n"
    "See man gev-fleet.\n";

// The whole line is put together before the single write, so it does not reach standard error in
// pieces between other output.
void say(const std::string& line) {
    std::string text = "gev-fleet: " + line + "\n";
    // A failed or short write is dropped, as there is no other place to report it.
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

namespace {

// %g leaves off trailing zeros, so the limits in a message read 1 and 3600, not 1.000000 and
// 3600.000000.
std::string cli_number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Changes a.rate only once the value has passed. A number too big for long comes back from strtol
// as the largest long, which is not in the list of rates and so is refused too.
bool take_rate(const std::string& v, Arguments& a) {
    char* end = nullptr;
    long r = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' ||
        (r != 9600 && r != 19200 && r != 38400 && r != 57600 && r != 115200)) {
        say("bad --rate " + v + ": give 9600, 19200, 38400, 57600 or 115200");
        return false;
    }
    a.rate = r;
    return true;
}

}  // namespace

// Collects into a local list and replaces `out` at the end, so a bad word anywhere leaves the
// caller's old list whole. Order and duplicates are kept. It checks the range alone; whether a
// code is worth retrying is not judged here.
bool take_statuses(const std::string& v, std::vector<int>& out) {
    std::vector<int> list;
    size_t at = 0;
    // With <= rather than <, an empty list or a trailing comma still gives one more, empty word,
    // which is then refused. For \"13,\" the comma is at 2, `at` becomes 3, equal to the size, and
    // the word there is empty.
    while (at <= v.size()) {
        size_t comma = v.find(',', at);
        std::string word =
            v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        long n = std::strtol(word.c_str(), &end, 10);
        // *end catches text after the digits, as in 13x. The upper limit is the largest exit
        // status a process can return, one byte.
        if (word.empty() || *end != '\0' || n < 1 || n > 255) {
            say("bad status list " + v + ": give gev's exit codes, as 13,15,24,26");
            return false;
        }
        list.push_back(static_cast<int>(n));
        // The last word has no comma after it. Without this break, npos + 1 would wrap to 0 and
        // the loop would start over.
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    out = list;
    return true;
}

// take_rate sits in the unnamed namespace; this passes it on to other files, so both sources of a
// rate share one list and one message.
bool take_rate_text(const std::string& v, Arguments& a) {
    return take_rate(v, a);
}

namespace {

bool take_batch(const std::string& v, Arguments& a) {
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    // The range is checked while n is still a long, so the cast to int below cannot lose digits:
    // an overflowing value is the largest long and fails here.
    if (v.empty() || *end != '\0' || n < 1 || n > kMaxBatch) {
        say("bad --batch " + v + ": give 1 to " + std::to_string(kMaxBatch));
        return false;
    }
    a.batch = static_cast<int>(n);
    return true;
}

// Both limits are included, and `out` keeps its old value on failure. Fractions are accepted, so a
// caller that wants a whole number must check that itself, as --retry does.
bool take_number(const std::string& name, const std::string& v, double low, double high,
                 double& out) {
    char* end = nullptr;
    double n = std::strtod(v.c_str(), &end);
    // The test for an empty string matters where low is 0: strtod gives 0 for it with `end` on the
    // terminator, which would pass as a number. The range is written as a negated \"inside\"
    // because strtod also reads \"nan\", whose comparisons are false; n < low || n > high would
    // let it in.
    if (v.empty() || *end != '\0' || !(n >= low && n <= high)) {
        say("bad " + name + " " + v + ": give " + cli_number(low) + " to " + cli_number(high));
        return false;
    }
    out = n;
    return true;
}

// Makes a handler that stores the text unchecked, an empty one included. It holds a reference to
// the field, so the Arguments must outlive the option list; in parse the list is local and the
// Arguments belong to the caller.
std::function<bool(const std::string&)> into(std::string& field) {
    return [&field](const std::string& v) {
        field = v;
        return true;
    };
}

}  // namespace

// The first word picks the form, the form picks the option list, cli::parse runs the handlers that
// fill `a`, and checks across several options come last. Flags are set here but not cleared, so
// `a` should arrive with its defaults. `code` is written only by help and version, so it means
// something only when `done` is true.
bool parse(int argc, char** argv, Arguments& a, bool& done, int& code) {
    using Value = cli::Option::Value;
    // Where cli::parse starts: 1 skips the program name, 2 the form's word as well.
    int first = 1;
    // Without arguments argv[1] is null, and a std::string cannot be made from that. A form is
    // recognised in this place only, not after an option.
    const std::string form = argc > 1 ? argv[1] : "";
    if (form == "report" || form == "push" || form == "serve") {
        a.report = form == "report";
        a.push = form == "push";
        a.serve = form == "serve";
        first = 2;
    }
    // Set before the options are read, so that --web can replace it. A run of units keeps web
    // empty, which means no page.
    if (a.serve) a.web = "127.0.0.1:8080";
    auto help = [&](const std::string&) {
        ssize_t ignored = write(STDOUT_FILENO, kUsage, sizeof kUsage - 1);
        (void)ignored;
        code = 0;
        // Assigns and returns in one: `done` ends the run, and the true that is returned tells the
        // parser the option was accepted.
        return done = true;
    };
    auto version = [&](const std::string&) {
        std::printf("gev-fleet %s\nfirmware: %s\n", GEV_VERSION, firmware_identity);
        code = 0;
        return done = true;
    };
    // What each form takes; report reads the record only.
    std::vector<cli::Option> options = {
        {"--help", Value::none, help},
        {"-h", Value::none, help},
        {"--version", Value::none, version},
        {"--db", Value::required,
         [&](const std::string& v) {
             // --db leaves two marks. The key in `given` serves the profile, and db_given tells a
             // database that was named from the default, even when the name is the same.
             a.given.insert("db");
             a.db = v;
             return a.db_given = true;
         }},
    };
    // Each option given is noted by its profile key, so a profile's value
    // gives way to it and the summary can say so.
    auto noted = [&a](const char* key, std::function<bool(const std::string&)> take) {
        // Holds `take` by value, since the handler is called long after noted has returned. The
        // key is the profile's spelling, not the option's: --serial-pattern is noted as
        // serial_pattern. It is entered before the value is checked.
        return [&a, key, take](const std::string& v) {
            a.given.insert(key);
            return take(v);
        };
    };
    // Stands apart from the chain below because two forms share it. push adds its own --to-file
    // there, next to --to, so no form lists the option twice.
    if (a.report || a.serve) options.push_back({"--to-file", Value::required, into(a.to_file)});
    if (a.push) {
        options.push_back({"--to", Value::required, into(a.to)});
        options.push_back({"--to-file", Value::required, into(a.to_file)});
    } else if (a.serve) {
        options.push_back({"--web", Value::required, into(a.web)});
    } else if (a.report) {
        options.insert(
            options.end(),
            {
                {"--csv", Value::none, [&](const std::string&) { return a.csv = true; }},
                {"--json", Value::none, [&](const std::string&) { return a.json = true; }},
                {"--since", Value::required, into(a.since)},
                {"--until", Value::required, into(a.until)},
                {"--session", Value::required, into(a.session)},
                {"--firmware", Value::required, into(a.only_firmware)},
                {"--station", Value::required, into(a.only_station)},
                {"--serial", Value::required, into(a.only_serial)},
            });
    } else {
        // A run of units. Options here that are not wrapped in noted, such as --operator, --watch
        // and --push, leave no key in `given`, so code that looks there cannot tell they were
        // used.
        options.insert(
            options.end(),
            {
                {"--profile", Value::required, into(a.profile)},
                {"--show-profile", Value::none,
                 [&](const std::string&) { return a.show_profile = true; }},
                {"--station", Value::required, noted("station", into(a.station))},
                {"--operator", Value::required, into(a.operator_name)},
                {"--serial", Value::required,
                 [&](const std::string& v) {
                     // Both sides of the = must have text: /dev/ttyS0=A1 passes, =A1 and
                     // /dev/ttyS0= do not. The find comes first because an empty value stops
                     // there, and front() and back() may not be called on an empty string.
                     if (v.find('=') == std::string::npos || v.front() == '=' || v.back() == '=') {
                         say("bad --serial " + v + ": give PORT=SERIAL");
                         return false;
                     }
                     // Kept as one string, neither split nor compared with earlier ones, so a port
                     // given twice is in the list twice.
                     a.serials.push_back(v);
                     return true;
                 }},
                {"--serials", Value::required, noted("serials", into(a.serials_file))},
                {"--scan", Value::none,
                 noted("scan", [&](const std::string&) { return a.scan = true; })},
                {"--serial-pattern", Value::required,
                 noted("serial_pattern", into(a.serial_pattern))},
                {"--scan-seconds", Value::required,
                 noted("scan_seconds",
                       [&](const std::string& v) {
                           return take_number("--scan-seconds", v, 1, 3600, a.scan_seconds);
                       })},
                {"--retry", Value::required,
                 noted("retry",
                       [&](const std::string& v) {
                           double n = 0;
                           // This must come before the cast below: once n is known to lie in 0 to
                           // 9, its conversion to int is well defined.
                           if (!take_number("--retry", v, 0, 9, n)) return false;
                           // The cast drops the fraction, so 2.5 becomes 2, differs and is
                           // refused, while 3.0 is taken as 3.
                           if (n != static_cast<int>(n)) {
                               say("bad --retry " + v + ": give a whole number, 0 to 9");
                               return false;
                           }
                           a.retry = static_cast<int>(n);
                           return true;
                       })},
                {"--retry-on", Value::required,
                 noted("retry_on",
                       [&](const std::string& v) { return take_statuses(v, a.retry_on); })},
                {"--retry-delay", Value::required,
                 noted("retry_delay",
                       [&](const std::string& v) {
                           return take_number("--retry-delay", v, 0, 60, a.retry_delay);
                       })},
            });

        options.insert(options.end(),
                       {
                           {"--rate", Value::required,
                            noted("rate", [&](const std::string& v) { return take_rate(v, a); })},
                           {"--batch", Value::required,
                            noted("batch", [&](const std::string& v) { return take_batch(v, a); })},
                           {"--script", Value::required, noted("script", into(a.script_path))},
                           {"--traces", Value::required, noted("traces", into(a.traces))},
                           {"--watch", Value::required, into(a.watch)},
                           {"--web", Value::required, into(a.web)},
                           {"--push", Value::required, into(a.push_to)},
                           {"--push-file", Value::required, into(a.push_file)},
                       });
    }
    // What each other form takes, said when it is given something else.
    const std::string takes =
        a.report ? "report takes --db FILE|URL, --to-file FILE, --csv, --json and its filters"
        : a.push ? "push takes --db FILE, --to URL and --to-file FILE"
                 : "serve takes --db FILE|URL, --to-file FILE and --web ADDR:PORT";
    // False for a run of units. `takes` then holds serve's text by default, so it may be used only
    // where this is true.
    const bool other_form = a.report || a.push || a.serve;
    // Handles each plain word. A run collects them as ports in the order given; the other forms
    // have no use for one and refuse it with the list of what they take.
    auto port = [&](const std::string& word) {
        if (other_form) {
            say(takes + ", not " + word);
            return false;
        }
        a.ports.push_back(word);
        return true;
    };
    // Depends on the wording of cli::parse: 15 is the length of \"unknown option \", so what
    // follows is the option itself. For push, \"unknown option --retry\" becomes push's list
    // followed by \", not --retry\". Other messages pass through unchanged.
    auto unknown = [&](const std::string& line) {
        // An option of the other form is named as such.
        say(other_form && line.rfind("unknown option ", 0) == 0 ? takes + ", not " + line.substr(15)
                                                                : line);
    };
    if (!cli::parse(argc, argv, first, options, port, unknown, done)) return false;
    // Ahead of the checks below, so that --help alone is not refused for want of a PORT.
    if (done) return true;
    // The first pair belongs to push, the second to a run. An empty value counts as not given.
    if ((a.push && !a.to.empty() && !a.to_file.empty()) ||
        (!a.push_to.empty() && !a.push_file.empty())) {
        say("give the server once: an address or a file");
        return false;
    }
    if (a.report && a.csv && a.json) {
        say("give one of --csv and --json");
        return false;
    }
    // A run needs something to work on. A profile is enough here, though its contents have not
    // been looked at yet, and --show-profile needs no port.
    if (!other_form && !a.show_profile && a.ports.empty() && a.watch.empty() && a.profile.empty()) {
        say("name at least one PORT, or --watch DIR");
        return false;
    }
    return true;
}

}  // namespace fleet
