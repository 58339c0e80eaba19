// The record of a line's runs: one row per unit in the table `runs` of an
// SQLite database. Everything the rest of gev-fleet knows of the store is
// this interface, so a line that keeps its records on a server database
// (docs/fleet.md) replaces this file's implementation and nothing else.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace fleet {

struct Run {
    std::string port;     // as given, or the watched directory's entry
    std::string unit;     // the by-id name where there is one
    std::string started;  // ISO 8601, UTC
    double seconds = 0;
    long rate = 0;         // bit/s
    int status = 0;        // gev's exit code
    std::string message;   // gev's last line, and its gev: lines
    std::string modem_id;  // the four identification bytes, in hex
    std::string firmware;  // the images' sizes and CRCs, and the hash of their sources
    std::string trace;     // the kept trace of a failure; empty on success
};

class Record {
  public:
    Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record();

    // Opens (and with `create`, makes) the database, in WAL mode with a busy
    // timeout so that several gev-fleet processes on one station can share
    // it. With `create` it is also proven writable: false with the reason in
    // `error` before any unit starts.
    bool open(const std::string& path, bool create, std::string& error);
    // One row, committed before this returns.
    bool add(const Run& run, std::string& error);
    bool read_all(std::vector<Run>& runs, std::string& error);

  private:
    bool exec(const char* sql, std::string& error);
    sqlite3_stmt* prepare(const char* sql, std::string& error);  // nullptr with the reason
    sqlite3* db_ = nullptr;
};

}  // namespace fleet
