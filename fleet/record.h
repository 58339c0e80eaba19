// The record of a line's runs: one row per unit in the table `runs` of an
// SQLite database. Everything the rest of gev-fleet knows of the store is
// this interface, so a line that keeps its records on a server database
// (docs/fleet.md) replaces this file's implementation and nothing else.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fleet {

struct Run {
    long long id = 0;     // the database's, once read back; 0 before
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
    // Schema 2: who and what the unit is, and how it was flashed.
    std::string serial;         // the unit's own serial number; empty where none was given
    std::string station;        // the profile's station name, else the host name
    std::string operator_name;  // as given, else the login
    std::string session;        // one per gev-fleet run (its journal's name)
    int attempt = 1;            // the column `try`: 1, 2, ... for this unit
    std::string script;         // SHA-256 of the script sent; empty without one
    std::string answers;        // the modem's answers to the script, as gev echoed them
};

// The record's schema version (PRAGMA user_version): a database of an older
// one is migrated at open, one of a newer one refused.
constexpr int kSchemaVersion = 2;

class Record {
  public:
    Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record();

    // Opens (and makes) the database for a run of units, in WAL mode so that
    // several gev-fleet processes on one station can share it, checks it
    // (the table's columns are ours, PRAGMA quick_check, a committed write
    // into `runs`), moves in the rows that ended sessions left in their
    // journals, and makes this session's journal. False with the reason in
    // `error` when it could not keep a row: then no unit may start.
    bool open_for_units(const std::string& path, std::string& error);
    // Opens an existing database to read it (report); where it can write,
    // the rows waiting in ended sessions' journals are moved in first.
    bool open_for_report(const std::string& path, std::string& error);

    // A unit has started (its run's port, unit and start filled in): its
    // begin line goes to the journal.
    void started(int number, const Run& run);
    // A finished unit's row: to the journal, then into the database, on the
    // record's own thread. Never blocks the caller for the store.
    void add(int number, const Run& run);

    // How many rows this session has put into the database so far; each
    // one also makes notify_fd readable (a push to the line's server waits
    // for the row to be there).
    long stored() const;

    // Readable while there are notes to take; -1 when there never are.
    int notify_fd() const;
    // What the record has to say since the last call, one line each.
    std::vector<std::string> take_notes();
    // At the end: waits at most `seconds` for every row to be stored, stops
    // the thread, and returns how many rows are not in the database (they
    // stay in the journal for the next gev-fleet or report).
    int close(double seconds);

    bool read_all(std::vector<Run>& runs, std::string& error);

    // This run's session name (its journal's); empty before open_for_units.
    std::string session() const;
    // How many runs the database held for each serial at the open.
    const std::map<std::string, int>& tries_by_serial() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace fleet
