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

const char kUsage[] =
    "usage: gev-fleet [--rate N] [--batch N] [--db FILE] [--script FILE] [--traces DIR]\n"
    "                 [--watch DIR] [--web ADDR:PORT]\n"
    "                 [--push URL|- | --push-file FILE] PORT...\n"
    "       gev-fleet report [--db FILE|URL | --to-file FILE] [--csv]\n"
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
    "  --web ADDR:PORT  a live page of the run (ADDR 127.0.0.1 unless given)\n"
    "  --push URL     after each unit, the new rows to the line's PostgreSQL\n"
    "                 (-: libpq's PGHOST, PGSERVICE...; a password goes in ~/.pgpass)\n"
    "  --push-file FILE  the same, the server's address read from FILE\n"
    "See man gev-fleet.\n";

void say(const std::string& line) {
    std::string text = "gev-fleet: " + line + "\n";
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

namespace {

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

bool take_batch(const std::string& v, Arguments& a) {
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 1 || n > kMaxBatch) {
        say("bad --batch " + v + ": give 1 to " + std::to_string(kMaxBatch));
        return false;
    }
    a.batch = static_cast<int>(n);
    return true;
}

std::function<bool(const std::string&)> into(std::string& field) {
    return [&field](const std::string& v) {
        field = v;
        return true;
    };
}

}  // namespace

bool parse(int argc, char** argv, Arguments& a, bool& done, int& code) {
    using Value = cli::Option::Value;
    int first = 1;
    const std::string form = argc > 1 ? argv[1] : "";
    if (form == "report" || form == "push" || form == "serve") {
        a.report = form == "report";
        a.push = form == "push";
        a.serve = form == "serve";
        first = 2;
    }
    if (a.serve) a.web = "127.0.0.1:8080";
    auto help = [&](const std::string&) {
        ssize_t ignored = write(STDOUT_FILENO, kUsage, sizeof kUsage - 1);
        (void)ignored;
        code = 0;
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
             a.db = v;
             return a.db_given = true;
         }},
    };
    if (a.report || a.serve) options.push_back({"--to-file", Value::required, into(a.to_file)});
    if (a.report) {
        options.push_back({"--csv", Value::none, [&](const std::string&) { return a.csv = true; }});
    } else if (a.push) {
        options.push_back({"--to", Value::required, into(a.to)});
        options.push_back({"--to-file", Value::required, into(a.to_file)});
    } else if (a.serve) {
        options.push_back({"--web", Value::required, into(a.web)});
    } else {
        options.insert(options.end(), {
                                          {"--rate", Value::required,
                                           [&](const std::string& v) { return take_rate(v, a); }},
                                          {"--batch", Value::required,
                                           [&](const std::string& v) { return take_batch(v, a); }},
                                          {"--script", Value::required, into(a.script_path)},
                                          {"--traces", Value::required, into(a.traces)},
                                          {"--watch", Value::required, into(a.watch)},
                                          {"--web", Value::required, into(a.web)},
                                          {"--push", Value::required, into(a.push_to)},
                                          {"--push-file", Value::required, into(a.push_file)},
                                      });
    }
    // What each other form takes, said when it is given something else.
    const std::string takes = a.report ? "report takes --db FILE|URL, --to-file FILE and --csv"
                              : a.push
                                  ? "push takes --db FILE, --to URL and --to-file FILE"
                                  : "serve takes --db FILE|URL, --to-file FILE and --web ADDR:PORT";
    const bool other_form = a.report || a.push || a.serve;
    auto port = [&](const std::string& word) {
        if (other_form) {
            say(takes + ", not " + word);
            return false;
        }
        a.ports.push_back(word);
        return true;
    };
    auto unknown = [&](const std::string& line) {
        // An option of the other form is named as such.
        say(other_form && line.rfind("unknown option ", 0) == 0 ? takes + ", not " + line.substr(15)
                                                                : line);
    };
    if (!cli::parse(argc, argv, first, options, port, unknown, done)) return false;
    if (done) return true;
    if ((a.push && !a.to.empty() && !a.to_file.empty()) ||
        (!a.push_to.empty() && !a.push_file.empty())) {
        say("give the server once: an address or a file");
        return false;
    }
    if (!other_form && a.ports.empty() && a.watch.empty()) {
        say("name at least one PORT, or --watch DIR");
        return false;
    }
    return true;
}

}  // namespace fleet
