// The record on SQLite: WAL, a busy timeout, one transaction per unit.
#include "fleet/record.h"

namespace fleet {

namespace {

// Long enough for another station process's commit; a commit is one row.
constexpr int kBusyMs = 10'000;
constexpr int kRetryMs = 10;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS runs ("
    " id INTEGER PRIMARY KEY,"
    " port TEXT NOT NULL, unit TEXT NOT NULL, started TEXT NOT NULL,"
    " seconds REAL NOT NULL, rate INTEGER NOT NULL, status INTEGER NOT NULL,"
    " message TEXT NOT NULL, modem_id TEXT NOT NULL, firmware TEXT NOT NULL,"
    " trace TEXT NOT NULL)";

std::string text_at(sqlite3_stmt* s, int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
}

}  // namespace

Record::~Record() {
    if (db_ != nullptr) sqlite3_close(db_);
}

bool Record::exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

bool Record::open(const std::string& path, bool create, std::string& error) {
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        return false;
    }
    sqlite3_busy_timeout(db_, kBusyMs);
    if (!create) return true;
    // A write now, so that a database we cannot write is refused before the
    // first unit is flashed rather than after it. Switching a new database to
    // WAL takes a lock that SQLite does not wait for (another station process
    // may be doing the same): tried again within the busy timeout.
    for (int waited = 0;; waited += kRetryMs) {
        if (exec("PRAGMA journal_mode=WAL", error) && exec(kSchema, error) &&
            exec("BEGIN IMMEDIATE; COMMIT", error))
            return true;
        int code = sqlite3_errcode(db_) & 0xFF;
        if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || waited >= kBusyMs) return false;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_sleep(kRetryMs);
    }
}

sqlite3_stmt* Record::prepare(const char* sql, std::string& error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK) return s;
    error = sqlite3_errmsg(db_);
    return nullptr;
}

bool Record::open_for_units(const std::string& path, std::string& error) {
    return open(path, true, error);
}

bool Record::open_for_report(const std::string& path, std::string& error) {
    return open(path, false, error);
}

void Record::started(int, const Run&) {}

void Record::add(int, const Run& run) {
    std::string error;
    if (!insert(run, error)) {
        notes_.push_back("the record of " + run.unit + " could not be written: " + error);
        ++unstored_;
    }
}

std::vector<std::string> Record::take_notes() {
    std::vector<std::string> notes;
    notes.swap(notes_);
    return notes;
}

int Record::close(double) {
    return unstored_;
}

bool Record::insert(const Run& run, std::string& error) {
    const char sql[] =
        "INSERT INTO runs (port, unit, started, seconds, rate, status, message, modem_id,"
        " firmware, trace) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
    sqlite3_stmt* s = prepare(sql, error);
    if (s == nullptr) return false;
    sqlite3_bind_text(s, 1, run.port.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, run.unit.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, run.started.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(s, 4, run.seconds);
    sqlite3_bind_int64(s, 5, run.rate);
    sqlite3_bind_int(s, 6, run.status);
    sqlite3_bind_text(s, 7, run.message.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 8, run.modem_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 9, run.firmware.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 10, run.trace.c_str(), -1, SQLITE_TRANSIENT);
    bool ok = sqlite3_step(s) == SQLITE_DONE;  // autocommit: on disk once this returns
    if (!ok) error = sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    return ok;
}

bool Record::read_all(std::vector<Run>& runs, std::string& error) {
    const char sql[] =
        "SELECT id, port, unit, started, seconds, rate, status, message, modem_id, firmware, trace"
        " FROM runs ORDER BY id";
    sqlite3_stmt* s = prepare(sql, error);
    if (s == nullptr) return false;
    int r;
    while ((r = sqlite3_step(s)) == SQLITE_ROW) {
        Run run;
        run.id = sqlite3_column_int64(s, 0);
        run.port = text_at(s, 1);
        run.unit = text_at(s, 2);
        run.started = text_at(s, 3);
        run.seconds = sqlite3_column_double(s, 4);
        run.rate = static_cast<long>(sqlite3_column_int64(s, 5));
        run.status = sqlite3_column_int(s, 6);
        run.message = text_at(s, 7);
        run.modem_id = text_at(s, 8);
        run.firmware = text_at(s, 9);
        run.trace = text_at(s, 10);
        runs.push_back(std::move(run));
    }
    bool ok = r == SQLITE_DONE;
    if (!ok) error = sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    return ok;
}

}  // namespace fleet
