// Shared pieces of the gev-fleet tests: the binaries, a run of gev-fleet
// in a directory of its own, and the record read back with SQLite.
#pragma once

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace fleet_test {

inline const std::string kFleet = FLEET_BINARY;
inline const std::string kGev = GEV_BINARY;
inline const std::string kVmodem = VMODEM_BINARY;

// A row of `runs`, as SQLite gives it back.
using Row = std::map<std::string, std::string>;

// Every row of the table `runs` of `db`, in the order written; each column
// by name. Empty when the database or the table is not there.
inline std::vector<Row> read_runs(const std::string& db) {
    std::vector<Row> rows;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return rows;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT * FROM runs ORDER BY id", -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            Row r;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                const unsigned char* t = sqlite3_column_text(s, c);
                r[sqlite3_column_name(s, c)] = t == nullptr ? "" : reinterpret_cast<const char*>(t);
            }
            rows.push_back(r);
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(h);
    return rows;
}

// The row whose port is `port` (the first one), or an empty row.
inline Row row_of(const std::vector<Row>& rows, const std::string& port) {
    for (const Row& r : rows)
        if (r.at("port") == port) return r;
    return {};
}

// gev-fleet's environment: gev from the build, working directories in `work`.
inline std::map<std::string, std::string> fleet_env(const TempDir& work,
                                                    const std::string& clock = "virtual") {
    return {{"GEV_CLOCK", clock}, {"GEV_FLEET_GEV", kGev}, {"TMPDIR", work.path}};
}

}  // namespace fleet_test
