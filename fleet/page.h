// What the live page shows, as the JSON the web thread sends it, and the
// page itself (HTML, CSS and a little JavaScript, all in the binary).
#pragma once

#include <string>
#include <vector>

#include "fleet/push.h"
#include "fleet/record.h"
#include "fleet/unit.h"

namespace fleet {

struct Snapshot {
    std::string title;               // "gev-fleet on STATION"
    std::string state;               // "running", "ended", "record"
    std::vector<const Unit*> tiles;  // one per slot: its latest unit
    std::vector<Run> runs;           // the counts and the last runs: the session's, or the record's
    LineView line;                   // every station, where the record is the line's
    bool line_counts = false;        // the counts are the line's stations', not of `runs`
    bool pushing = false;            // a run that pushes
    std::string server;              // where, as it may be said
    long long pending = 0;           // rows not on the server yet
    std::string push_error;          // why, when a push failed
};

// The snapshot as one line of JSON, at monotonic time `now` (a running
// unit's seconds). Every text is a JSON string: the page sets it as text.
std::string snapshot_json(const Snapshot& s, double now);

extern const char kPageHtml[];
extern const char kPageScript[];
extern const char kPageStyle[];

}  // namespace fleet
