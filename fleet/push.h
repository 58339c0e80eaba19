// The line's record on PostgreSQL: each station pushes the rows of its own
// SQLite record that the server does not have yet, and the report reads the
// whole line back. The local record stays the truth; the server is a copy
// that may lag behind it (docs/fleet.md).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet/record.h"

namespace fleet {

// postgres:// or postgresql://
bool is_server_url(const std::string& text);

// Where the server is. `given` is a URL or key=value connection string from
// the command line (refused when it holds a password: it would show in ps);
// else the first line of `file`; else, both empty, libpq's own environment
// (PGHOST, PGSERVICE, ~/.pg_service.conf, ~/.pgpass). False with the reason.
bool server_conninfo(const std::string& given, const std::string& file, std::string& conninfo,
                     std::string& error);

// The server as it may be said: host, port, database and user, never a password.
std::string server_shown(const std::string& conninfo);

struct PushResult {
    long long sent = 0;     // local rows sent
    long long stored = 0;   // of them, new on the server
    long long highest = 0;  // the highest local id the server now has (of this station)
};

// Sends the rows of the SQLite record `db` the server lacks, in one
// transaction, creating or widening the server's table `runs` to hold every
// column of the local one, plus `station`. A row's station is its own
// `station` column where the local table has one, else `station`. Nothing
// is stored twice: (station, id) is unique on the server.
bool push(const std::string& db, const std::string& conninfo, const std::string& station,
          PushResult& result, std::string& error);

// Rows of the local record above `highest`: what the server may not have.
long long rows_above(const std::string& db, long long highest);

// One station's runs, as the server has them.
struct StationRuns {
    std::string station;
    std::vector<Run> runs;
};

// Every row on the server, station by station.
bool read_line(const std::string& conninfo, std::vector<StationRuns>& line, std::string& error);

// fleet::summary over the whole line, then with several stations a line each.
std::string line_summary(const std::vector<StationRuns>& line);

// What the page shows of the line, without reading every row: each
// station's counts, and the newest runs.
struct StationCount {
    std::string station;
    long long runs = 0, passed = 0, refused = 0;  // refused: status 2
};
struct LineView {
    std::vector<StationCount> stations;
    std::vector<std::pair<std::string, Run>> last;  // station, run; newest first
};
bool read_line_view(const std::string& conninfo, size_t last, LineView& view, std::string& error);

// Pushes in a thread of its own after each unit, so that a server down or
// slow never holds up a flash, a row or the table. What fails is tried
// again after a while and goes with the next push anyway.
class Pusher {
  public:
    struct Status {
        long long pending = 0;  // local rows not known to be on the server
        bool reached = false;   // a push has succeeded
        std::string error;      // the last push's failure; empty after a success
        LineView line;          // the line as the server had it after the last push
    };

    // `with_line`: after each push the line's view is read too (for the page).
    Pusher(std::string db, std::string conninfo, std::string station, bool with_line);
    ~Pusher();
    Pusher(const Pusher&) = delete;
    Pusher& operator=(const Pusher&) = delete;

    // A row was added: push soon. Never waits.
    void kick();
    Status status() const;
    // A last push, waited for `seconds` at most; then the thread is let go.
    // Returns the rows still not pushed.
    long long finish(double seconds);
    // finish() let a push go that was still waiting on the server: the
    // process must then end without running its exit handlers under it.
    bool left_running() const { return left_running_; }

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
    bool left_running_ = false;
};

}  // namespace fleet
