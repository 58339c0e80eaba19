// What a shift lead reads from the record: per station (where several share
// a database), per firmware and per session, the units, first-pass and final
// yield, retests, the failures as a Pareto, and the flash times of the runs
// that succeeded. Refusals flashed nothing: counted apart, never in a time.
#pragma once

#include <string>
#include <vector>

#include "fleet/record.h"

namespace fleet {

struct Filter {
    std::string since, until;  // ISO 8601 prefixes, compared with `started` (UTC)
    std::string session, firmware, station, serial;
};

// The rows the filter keeps; `until` takes a row that started before it, or
// within it when it is a prefix ("2027-01-02" takes the whole day).
std::vector<Run> filtered(const std::vector<Run>& runs, const Filter& f);

struct Failure {
    int status = 0;
    int count = 0;
    double share = 0;  // of the failed runs
    std::string message;
};

struct Figures {
    std::string station, firmware, session;  // session empty: every session
    int units = 0;                           // distinct serials, else distinct unit names
    int first_pass = 0;                      // units whose first run in the selection succeeded
    int passed = 0;                          // units whose last run succeeded
    int retests = 0;                         // runs of a unit after its first
    int runs = 0;                            // runs that were not refused
    int refused = 0;                         // nothing flashed
    int failed = 0;
    std::vector<Failure> pareto;  // most first
    int timed = 0;                // successful runs in the times
    double median = 0, p95 = 0;
};

// A unit's key: its serial, else its name.
std::string unit_key(const Run& r);
Figures figures(const std::vector<Run>& runs);
// Per station (when more than one), per firmware, then per session within it.
std::vector<Figures> yield_groups(const std::vector<Run>& runs);
std::string yield_text(const std::vector<Run>& runs);
std::string yield_json(const std::vector<Run>& runs);

}  // namespace fleet
