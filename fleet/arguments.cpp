// gev-fleet's command line: the usage text, the options and their checks.
#include "fleet/arguments.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "images/identity.h"

namespace fleet {

// Reads the command line in one pass from left to right and stops at the first word it cannot
// take, with the reason on standard error. A leading "report" selects a narrower set of options,
// and otherwise a word that is neither an option nor an option's value becomes a port. What was
// stored before an error stays in the caller's Arguments, so a false result means the struct is
// not to be used.
const char kUsage[] =
    "usage: gev-fleet [--rate N] [--batch N] [--db FILE] [--script FILE] [--traces DIR]\n"
    "                 [--watch DIR] PORT...\n"
    "       gev-fleet report [--db FILE] [--csv]\n"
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
    "See man gev-fleet.\n";

void say(const std::string& line) {
    std::string text = "gev-fleet: " + line + "\n";
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

bool parse(int argc, char** argv, Arguments& a, bool& done, int& code) {
    int i = 1;
    // Only the first word can select the report: in "--db x report" the last word is taken as a
    // port.
    if (argc > 1 && std::string(argv[1]) == "report") {
        a.report = true;
        i = 2;
    }
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves the loop's own index on, so the value is not read again as an option. The next
        // word is taken whatever it looks like: "--db --csv" names a database "--csv".
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                say(arg + " needs a value");
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            ssize_t ignored = write(STDOUT_FILENO, kUsage, sizeof kUsage - 1);
            (void)ignored;
            // Returns at once, so words after --help go unchecked, while a bad one before it has
            // already failed.
            done = true;
            code = 0;
            return true;
        }
        if (arg == "--version") {
            std::printf("gev-fleet %s\nfirmware: %s\n", GEV_VERSION, firmware_identity);
            done = true;
            code = 0;
            return true;
        }
        if (arg == "--db") {
            if (!value(a.db)) return false;
        } else if (arg == "--csv" && a.report) {
            a.csv = true;
        } else if (a.report) {
            say("report takes --db FILE and --csv, not " + arg);
            return false;
        } else if (arg == "--rate") {
            std::string v;
            if (!value(v)) return false;
            char* end = nullptr;
            long r = std::strtol(v.c_str(), &end, 10);
            // strtol stops at the first character it cannot use, so "9600x" leaves end on the x
            // and is refused. An empty value would leave end on the terminator too, hence its own
            // test.
            if (v.empty() || *end != '\0' ||
                (r != 9600 && r != 19200 && r != 38400 && r != 57600 && r != 115200)) {
                say("bad --rate " + v + ": give 9600, 19200, 38400, 57600 or 115200");
                return false;
            }
            a.rate = r;
        } else if (arg == "--batch") {
            std::string v;
            if (!value(v)) return false;
            char* end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            // The range is checked while n is still a long, before the cast to int could cut it
            // short.
            if (v.empty() || *end != '\0' || n < 1 || n > kMaxBatch) {
                say("bad --batch " + v + ": give 1 to " + std::to_string(kMaxBatch));
                return false;
            }
            a.batch = static_cast<int>(n);
        } else if (arg == "--script") {
            if (!value(a.script_path)) return false;
        } else if (arg == "--traces") {
            if (!value(a.traces)) return false;
        } else if (arg == "--watch") {
            if (!value(a.watch)) return false;
        } else if (!arg.empty() && arg[0] == '-') {
            say("unknown option " + arg);
            return false;
        } else {
            a.ports.push_back(arg);
        }
    }
    // Ports and --watch may be given together; a report needs neither.
    if (!a.report && a.ports.empty() && a.watch.empty()) {
        say("name at least one PORT, or --watch DIR");
        return false;
    }
    return true;
}

}  // namespace fleet
