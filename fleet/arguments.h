// gev-fleet's command line: what it takes, and how it says what is wrong.
#pragma once

#include <string>
#include <vector>

namespace fleet {

extern const char kUsage[];

// A pseudo-terminal's bytes, as gev's ,batch=N setting takes them: each
// unit's gev then writes and wakes once per batch, and so does the modem's
// end, for some twice as many bytes after an XOFF.
constexpr int kDefaultBatch = 16;
constexpr int kMaxBatch = 64;

struct Arguments {
    long rate = 0;
    int batch = kDefaultBatch;
    std::string db = "gev-fleet.db";
    std::string script_path, traces, watch;
    std::vector<std::string> ports;
    bool report = false, csv = false;
    bool push = false, serve = false;  // the push and serve forms
    std::string to, to_file;           // push's server; report's and serve's by file
    bool db_given = false;
    std::string web;                 // ADDR:PORT of the live page; empty: none
    std::string push_to, push_file;  // a run's server; "-" libpq's environment
    bool pushing() const { return !push_to.empty() || !push_file.empty(); }
};

// "gev-fleet: LINE" on standard error, in one write.
void say(const std::string& line);

// False with the reason said for a bad command line; `done` with `code` for
// --help and --version, which print and end the run.
bool parse(int argc, char** argv, Arguments& a, bool& done, int& code);

}  // namespace fleet
