// gev-fleet's command line: what it takes, and how it says what is wrong.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace fleet {

extern const char kUsage[];

// A pseudo-terminal's bytes, as gev's ,batch=N setting takes them: each
// unit's gev then writes and wakes once per batch, and so does the modem's
// end, for some twice as many bytes after an XOFF.
constexpr int kDefaultBatch = 16;
constexpr int kMaxBatch = 64;

// The statuses another try can fix (no answer, handshake failed, a line
// checksum, the inter-gap time-out), and those that say the modem itself is
// bad (block erase, write, voltage): retried only where a profile says so.
inline const std::vector<int> kRetryableByDefault = {13, 15, 24, 26};
inline const std::vector<int> kModemFaults = {27, 28, 29};

struct Arguments {
    long rate = 0;
    int batch = kDefaultBatch;
    std::string db = "gev-fleet.db";
    std::string script_path, traces, watch;
    std::vector<std::string> ports;
    // The forms besides a run of units.
    bool push = false, serve = false;  // the push and serve forms
    std::string to, to_file;           // push's server; report's and serve's by file
    bool db_given = false;
    std::string web;                 // ADDR:PORT of the live page; empty: none
    std::string push_to, push_file;  // a run's server; "-" libpq's environment
    bool pushing() const { return !push_to.empty() || !push_file.empty(); }

    bool report = false, csv = false, json = false;

    // Who flashes, where, and which unit each port holds.
    std::string station, operator_name;
    std::vector<std::string> serials;  // PORT=SERIAL, in the order given
    std::string serials_file;          // lines of PORT SERIAL
    bool scan = false;                 // serials typed or scanned on standard input
    std::string serial_pattern;        // ECMAScript regex a serial must match whole
    double scan_seconds = 60;          // how long a scan waits for its unit (--watch)

    // Retries.
    int retry = 0;
    std::vector<int> retry_on = kRetryableByDefault;
    bool retry_modem_faults = false;  // let retry_on hold 27, 28, 29
    double retry_delay = 1.0;         // seconds between a failure and the next try

    // The station's profile.
    std::string profile;
    bool show_profile = false;
    std::string firmware;  // what the station is set up for; empty: any

    // report's filters.
    std::string since, until, session, only_firmware, only_station, only_serial;

    // The options given on the command line, by their profile key.
    std::set<std::string> given;
    // And those a profile set.
    std::set<std::string> from_profile;
};

// "gev-fleet: LINE" on standard error, in one write.
void say(const std::string& line);

// False with the reason said for a bad command line; `done` with `code` for
// --help and --version, which print and end the run.
bool parse(int argc, char** argv, Arguments& a, bool& done, int& code);

// A list of gev exit codes (13,15,24,26) into `out`; false with the reason said.
bool take_statuses(const std::string& v, std::vector<int>& out);
// --rate's check, for a profile's rate too.
bool take_rate_text(const std::string& v, Arguments& a);

}  // namespace fleet
