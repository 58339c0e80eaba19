// The record on SQLite (WAL, one transaction per row) behind a journal of
// this session's own (journal.h) and a thread of the record's own: a row is
// durable in the journal first, then stored, and a store that is slow,
// locked, full or gone costs the thread time and never the loop's.
//
// Exactly once: a row goes into `runs` in one transaction with its journal
// entry's name in gev_fleet_journal, so a row moved in again from a journal
// (a crash after the commit and before the journal went) is seen and skipped.
#include "fleet/record.h"

#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fleet/journal.h"

namespace fleet {

namespace {

// How long the start and a recovery wait for another writer's lock; a row
// that has waited this long on the thread is said.
constexpr int kBusyMs = 10'000;
// One try of the thread's: after it, it looks at the file, new rows and the
// end before trying again.
constexpr int kTryMs = 1'000;
constexpr int kSleepMs = 5;
constexpr int kRetryMs = 10;
constexpr int kPauseMs = 500;  // after a failure other than a lock
// After close's wait, how long a thread stuck outside SQLite (a slow disk's
// fsync) may take to see the stop before it is left behind.
constexpr int kStopMs = 1'000;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS runs ("
    " id INTEGER PRIMARY KEY,"
    " port TEXT NOT NULL, unit TEXT NOT NULL, started TEXT NOT NULL,"
    " seconds REAL NOT NULL, rate INTEGER NOT NULL, status INTEGER NOT NULL,"
    " message TEXT NOT NULL, modem_id TEXT NOT NULL, firmware TEXT NOT NULL,"
    " trace TEXT NOT NULL,"
    " serial TEXT NOT NULL DEFAULT '', station TEXT NOT NULL DEFAULT '',"
    " \"operator\" TEXT NOT NULL DEFAULT '', session TEXT NOT NULL DEFAULT '',"
    " \"try\" INTEGER NOT NULL DEFAULT 1, script TEXT NOT NULL DEFAULT '',"
    " answers TEXT NOT NULL DEFAULT '')";
// Schema 1 (no user_version) to 2: the columns added, every row kept, with
// the defaults a row of then had (no serial, its first try).
const char kMigrateTo2[] =
    "ALTER TABLE runs ADD COLUMN serial TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN station TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN \"operator\" TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN session TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN \"try\" INTEGER NOT NULL DEFAULT 1;"
    "ALTER TABLE runs ADD COLUMN script TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN answers TEXT NOT NULL DEFAULT '';";
const char kEntriesSchema[] =
    "CREATE TABLE IF NOT EXISTS gev_fleet_journal (entry TEXT PRIMARY KEY, run INTEGER NOT NULL)";
const std::vector<std::string> kColumnsV1 = {"id",       "port",     "unit",   "started",
                                             "seconds",  "rate",     "status", "message",
                                             "modem_id", "firmware", "trace"};
const std::vector<std::string> kAdded = {"serial", "station", "operator", "session",
                                         "try",    "script",  "answers"};
std::vector<std::string> columns_v2() {
    std::vector<std::string> c = kColumnsV1;
    c.insert(c.end(), kAdded.begin(), kAdded.end());
    return c;
}
const std::vector<std::string> kColumns = columns_v2();
const std::vector<std::string> kEntryColumns = {"entry", "run"};

// What stands for a unit's row at the start check: written and taken back in
// one committed transaction, so it fails where a row would.
const char kWriteCheck[] =
    "BEGIN IMMEDIATE;"
    "INSERT INTO runs (port, unit, started, seconds, rate, status, message, modem_id, firmware,"
    " trace) VALUES ('', '', '', 0, 0, 0, 'gev-fleet start check', '', '', '');"
    "INSERT INTO gev_fleet_journal VALUES ('gev-fleet start check', last_insert_rowid());"
    // By the entry's own record of it: last_insert_rowid() is the journal
    // table's by now, which deleted a real row where the two had drifted
    // apart (rows from before the journal table, a migrated record).
    "DELETE FROM runs WHERE id = (SELECT run FROM gev_fleet_journal"
    " WHERE entry = 'gev-fleet start check');"
    "DELETE FROM gev_fleet_journal WHERE entry = 'gev-fleet start check';"
    "COMMIT";

std::string text_at(sqlite3_stmt* s, int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
}

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool there = false;
    bool operator==(const Identity& o) const {
        return there && o.there && dev == o.dev && ino == o.ino;
    }
};

Identity identity_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, true};
}

std::string describe(const Run& r) {
    return r.unit + " (" + r.port + ")";
}

bool is_busy(int code) {
    code &= 0xFF;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_INTERRUPT;
}

// Names SQLite would not keep in the file they seem to name.
bool refused_name(const std::string& name, std::string& error) {
    if (name.empty() || name == ":memory:") {
        error = "an empty or in-memory database keeps no row; give a file";
        return true;
    }
    if (name.rfind("file:", 0) == 0) {
        error = "a URI name is not taken (it may keep rows in memory only); give a file path";
        return true;
    }
    return false;
}

}  // namespace

struct Record::State {
    sqlite3* db = nullptr;
    std::string name;  // as given
    std::string path;  // absolute, for the journal and the identity
    Identity identity;
    Journal journal;
    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};  // lines waiting for the journal
    int busy_limit_ms = kBusyMs;
    bool gone = false;  // deleted or replaced: nothing more goes into it
    bool migrated = false;
    std::map<std::string, int> tries;  // serial -> its runs in the database at the open

    // The thread.
    std::thread thread;
    bool running = false, abandoned = false, closed = false;
    std::mutex mutex;
    std::condition_variable wake, settled;
    std::deque<Entry> queue;           // for the journal, in order
    int unstored = 0;                  // rows added and not yet in the database
    std::set<std::string> open_units;  // begun, no row yet
    bool exited = false;
    bool journalled = true;       // no line waits for the journal; the thread's, told here
    int result = 0;               // close's answer, kept
    std::atomic<long> stored{0};  // rows this session put into the database

    // The thread's own.
    struct Waiting {
        Entry entry;
        std::chrono::steady_clock::time_point since;
        bool said = false;
    };
    std::deque<Waiting> waiting;
    std::vector<Entry> unjournalled;
    std::string journal_error;  // the last one said

    std::vector<std::string> notes;
    int event = -1;

    ~State() {
        if (db != nullptr) {
            // The WAL of a file that is gone must not be checkpointed or
            // removed by name: the name may be another database's now.
            if (gone) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            sqlite3_close_v2(db);
        }
        if (event >= 0) ::close(event);
    }

    void note(const std::string& line) {
        {
            std::lock_guard<std::mutex> l(mutex);
            notes.push_back(line);
        }
        wake_loop();
    }

    // A row in the database: the loop is woken to see it (a push waits for it).
    void stored_one() {
        stored.fetch_add(1);
        wake_loop();
    }

    void wake_loop() {
        if (event < 0) return;
        uint64_t one = 1;
        ssize_t ignored = write(event, &one, sizeof one);
        (void)ignored;
    }

    bool exec(const char* sql, std::string& error) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
        error = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return false;
    }

    sqlite3_stmt* prepare(const char* sql, std::string& error) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) return s;
        error = sqlite3_errmsg(db);
        sqlite3_finalize(s);
        return nullptr;
    }

    // True when `table` is absent or has exactly the columns of one of
    // `wants` (`which` says which: -1 absent).
    bool columns_ours(const char* table, const std::vector<std::vector<std::string>>& wants,
                      std::string& error, int* which = nullptr) {
        std::string sql = std::string("PRAGMA table_info(") + table + ")";
        sqlite3_stmt* s = prepare(sql.c_str(), error);
        if (s == nullptr) return false;
        std::vector<std::string> have;
        int r;
        while ((r = sqlite3_step(s)) == SQLITE_ROW) have.push_back(text_at(s, 1));
        bool ok = r == SQLITE_DONE;
        if (!ok) error = sqlite3_errmsg(db);
        sqlite3_finalize(s);
        if (!ok) return false;
        if (which != nullptr) *which = -1;
        if (have.empty()) return true;
        for (size_t i = 0; i < wants.size(); ++i) {
            if (have != wants[i]) continue;
            if (which != nullptr) *which = static_cast<int>(i);
            return true;
        }
        std::string list;
        for (const std::string& c : have) list += (list.empty() ? "" : ", ") + c;
        error = std::string("its table ") + table + " is another program's (columns " + list + ")";
        return false;
    }

    bool quick_check(std::string& error) {
        sqlite3_stmt* s = prepare("PRAGMA quick_check", error);
        if (s == nullptr) return false;
        int r = sqlite3_step(s);
        std::string first = r == SQLITE_ROW ? text_at(s, 0) : sqlite3_errmsg(db);
        sqlite3_finalize(s);
        if (r == SQLITE_ROW && first == "ok") return true;
        if (is_busy(sqlite3_errcode(db))) {
            error = first;
            return false;
        }
        error = "the database is damaged (PRAGMA quick_check: " + first + ")";
        return false;
    }

    int user_version(std::string& error) {
        sqlite3_stmt* s = prepare("PRAGMA user_version", error);
        if (s == nullptr) return -1;
        int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
        if (v < 0) error = sqlite3_errmsg(db);
        sqlite3_finalize(s);
        return v;
    }

    // Our tables made, or an older schema brought to ours in one
    // transaction (its rows kept); a newer one is refused, as this
    // gev-fleet would not know what its columns mean.
    bool schema(std::string& error) {
        if (!exec("BEGIN IMMEDIATE", error)) return false;
        auto fail = [&] {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        };
        int version = user_version(error);
        if (version < 0) return fail();
        if (version > kSchemaVersion) {
            error = "its record is of a newer gev-fleet (schema version " +
                    std::to_string(version) + "; this gev-fleet " GEV_VERSION " knows up to " +
                    std::to_string(kSchemaVersion) + "): use that gev-fleet, or give another --db";
            return fail();
        }
        int which = -1;
        if (!columns_ours("runs", {kColumnsV1, kColumns}, error, &which) ||
            !columns_ours("gev_fleet_journal", {kEntryColumns}, error))
            return fail();
        if (which == 0) {
            if (!exec(kMigrateTo2, error)) return fail();
            migrated = true;
        }
        // A unit's earlier runs are counted by its serial at every start.
        if (!exec(kSchema, error) || !exec(kEntriesSchema, error) ||
            !exec("CREATE INDEX IF NOT EXISTS runs_by_serial ON runs (serial, status)", error))
            return fail();
        if (version != kSchemaVersion &&
            !exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str(), error))
            return fail();
        if (!exec("COMMIT", error)) return fail();
        if (migrated) {
            migrated = false;
            note("the record " + name + " was brought from schema version " +
                 std::to_string(version == 0 ? 1 : version) + " to " +
                 std::to_string(kSchemaVersion) + ", its rows kept");
        }
        return true;
    }

    // The start check: every statement that a unit's row needs, committed.
    // Switching a new database to WAL takes a lock that SQLite does not wait
    // for (another station process may be doing the same): tried again
    // within the busy timeout.
    bool check(std::string& error) {
        // By the clock: each try may itself wait in the busy handler.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyMs);
        for (;;) {
            if (quick_check(error) && exec("PRAGMA journal_mode=WAL", error) && schema(error) &&
                exec(kWriteCheck, error))
                return true;
            int code = sqlite3_errcode(db) & 0xFF;
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) ||
                std::chrono::steady_clock::now() >= deadline)
                return false;
            sqlite3_sleep(kRetryMs);
        }
    }

    enum class Stored { now, before, busy, failed, gone };

    Stored lost_file(std::string& error) {
        if (!gone) {
            gone = true;
            std::string where =
                journal.path().empty() ? "in their journals" : "in the journal " + journal.path();
            note("the database " + name +
                 " was deleted or replaced since gev-fleet opened it: no row goes into it from "
                 "now on; the rows are kept " +
                 where + " for the next gev-fleet or gev-fleet report on " + name);
        }
        error = "the database was deleted or replaced";
        return Stored::gone;
    }

    // One row and its journal entry's name, in one transaction, unless the
    // name is there already.
    Stored store(const Entry& e, std::string& error) {
        if (gone || !(identity_of(path) == identity)) return lost_file(error);
        if (!exec("BEGIN IMMEDIATE", error))
            return is_busy(sqlite3_errcode(db)) ? Stored::busy : Stored::failed;
        auto fail = [&](const std::string& why) {
            int code = sqlite3_errcode(db);
            error = why;
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return is_busy(code) ? Stored::busy : Stored::failed;
        };
        sqlite3_stmt* s = prepare("SELECT run FROM gev_fleet_journal WHERE entry = ?1", error);
        if (s == nullptr) return fail(error);
        sqlite3_bind_text(s, 1, e.entry.c_str(), -1, SQLITE_TRANSIENT);
        int r = sqlite3_step(s);
        sqlite3_finalize(s);
        if (r != SQLITE_ROW && r != SQLITE_DONE) return fail(sqlite3_errmsg(db));
        if (r == SQLITE_ROW) {
            if (!exec("COMMIT", error)) return fail(error);
            return Stored::before;
        }
        const Run& run = e.run;
        s = prepare(
            "INSERT INTO runs (port, unit, started, seconds, rate, status, message, modem_id,"
            " firmware, trace, serial, station, \"operator\", session, \"try\", script, answers)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
            error);
        if (s == nullptr) return fail(error);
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
        sqlite3_bind_text(s, 11, run.serial.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 12, run.station.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 13, run.operator_name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 14, run.session.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 15, run.attempt);
        sqlite3_bind_text(s, 16, run.script.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 17, run.answers.c_str(), -1, SQLITE_TRANSIENT);
        r = sqlite3_step(s);
        sqlite3_finalize(s);
        if (r != SQLITE_DONE) return fail(sqlite3_errmsg(db));
        s = prepare("INSERT INTO gev_fleet_journal VALUES (?1, last_insert_rowid())", error);
        if (s == nullptr) return fail(error);
        sqlite3_bind_text(s, 1, e.entry.c_str(), -1, SQLITE_TRANSIENT);
        r = sqlite3_step(s);
        sqlite3_finalize(s);
        if (r != SQLITE_DONE) return fail(sqlite3_errmsg(db));
        if (!exec("COMMIT", error)) return fail(error);
        // Deleted meanwhile: the row went with the file, and stays the journal's.
        if (!(identity_of(path) == identity)) return lost_file(error);
        return Stored::now;
    }

    // The rows that ended sessions left in their journals; a unit that began
    // and has no row was running when its gev-fleet was killed.
    void recover() {
        std::vector<Ended> ended = take_ended(journal_folder(path));
        int moved = 0, before = 0, waiting_rows = 0;
        std::string why;
        for (Ended& j : ended) {
            std::vector<Entry> rows;
            std::set<std::string> with_row;
            for (const Entry& e : j.entries)
                if (e.kind == Entry::Kind::row && with_row.insert(e.entry).second)
                    rows.push_back(e);
            std::vector<Entry> unknown;
            for (const Entry& e : j.entries) {
                if (e.kind != Entry::Kind::begin || with_row.count(e.entry) != 0) continue;
                with_row.insert(e.entry);
                Entry r = e;
                r.kind = Entry::Kind::row;
                r.run.seconds = 0;
                r.run.status = -1;
                r.run.message =
                    "gev-fleet: gev-fleet ended while the unit ran (killed or crashed); the "
                    "outcome is unknown";
                rows.push_back(r);
                unknown.push_back(r);
            }
            bool all = true;
            for (const Entry& r : rows) {
                std::string error;
                Stored s = store(r, error);
                if (s == Stored::now) ++moved;
                if (s == Stored::before) ++before;
                if (s != Stored::now && s != Stored::before) {
                    all = false;
                    why = error;
                    break;
                }
            }
            if (j.bad_lines > 0)
                note(j.path + ": " + std::to_string(j.bad_lines) +
                     " lines were not gev-fleet's and were left out");
            if (all) {
                for (const Entry& u : unknown)
                    note(describe(u.run) + ", started " + u.run.started +
                         ", was running when its gev-fleet ended (killed or crashed): recorded "
                         "with status -1, its outcome unknown");
                j.remove();
            } else {
                waiting_rows += static_cast<int>(rows.size());
                j.release();
            }
        }
        if (moved > 0 || before > 0)
            note("moved " + std::to_string(moved) +
                 " rows from the journals of ended gev-fleet runs into " + name +
                 (before > 0 ? " (" + std::to_string(before) + " were in it already)" : ""));
        if (waiting_rows > 0)
            note("rows wait in the journals of ended gev-fleet runs beside " + name +
                 " and could not be moved in now: " + why);
    }

    // The runs of each serial so far (refusals flashed nothing), so that a
    // unit flashed again is its next try.
    void load_tries() {
        std::string error;
        sqlite3_stmt* st = prepare(
            "SELECT serial, COUNT(*) FROM runs WHERE serial != '' AND status != 2 GROUP BY serial",
            error);
        if (st == nullptr) return;
        while (sqlite3_step(st) == SQLITE_ROW) tries[text_at(st, 0)] = sqlite3_column_int(st, 1);
        sqlite3_finalize(st);
    }

    static int on_busy(void* p, int count) {
        auto* s = static_cast<State*>(p);
        if (s->stop.load() || s->queued.load() > 0) return 0;
        if (count * kSleepMs >= s->busy_limit_ms) return 0;
        sqlite3_sleep(kSleepMs);
        return 1;
    }

    bool open(const std::string& given, bool create, std::string& error) {
        name = given;
        if (refused_name(given, error)) return false;
        std::error_code ec;
        path = std::filesystem::absolute(given, ec).string();
        if (ec) {
            error = ec.message();
            return false;
        }
        int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
            return false;
        }
        sqlite3_busy_handler(db, on_busy, this);
        return true;
    }

    // Journals the new lines (and those that could not be written before),
    // then stores the waiting rows in order until one cannot be.
    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            std::vector<Entry> fresh(queue.begin(), queue.end());
            queue.clear();
            lock.unlock();
            if (!fresh.empty() || !unjournalled.empty()) {
                std::vector<Entry> lines = unjournalled;
                lines.insert(lines.end(), fresh.begin(), fresh.end());
                std::vector<std::string> text;
                for (const Entry& e : lines) text.push_back(journal_line(e));
                std::string error;
                if (journal.append(text, error)) {
                    unjournalled.clear();
                    journal_error.clear();
                } else {
                    unjournalled = lines;
                    if (error != journal_error)
                        note(error + "; the rows are kept in memory and tried again");
                    journal_error = error;
                }
                queued -= static_cast<int>(fresh.size());
                for (const Entry& e : fresh)
                    if (e.kind == Entry::Kind::row)
                        waiting.push_back({e, std::chrono::steady_clock::now(), false});
            }
            bool pause = false, busy = false;
            while (!waiting.empty() && !stop.load() && queued.load() == 0) {
                Waiting& w = waiting.front();
                std::string error;
                Stored s = store(w.entry, error);
                if (s == Stored::now || s == Stored::before) {
                    if (w.said)
                        note("the row of " + describe(w.entry.run) + " is in the database now");
                    // Nothing of it needs the journal any more.
                    std::vector<Entry> keep;
                    for (Entry& u : unjournalled)
                        if (u.entry != w.entry.entry) keep.push_back(std::move(u));
                    unjournalled = std::move(keep);
                    waiting.pop_front();
                    stored_one();
                    std::lock_guard<std::mutex> l(mutex);
                    --unstored;
                    continue;
                }
                auto waited = std::chrono::steady_clock::now() - w.since;
                if (!w.said &&
                    (s != Stored::busy || waited >= std::chrono::milliseconds(kBusyMs))) {
                    w.said = true;
                    note("the row of " + describe(w.entry.run) + " is not in the database yet (" +
                         (s == Stored::busy ? "locked by another program: " : "") + error +
                         "); it is kept in the journal " + journal.path() +
                         (gone ? "" : " and tried again"));
                }
                pause = true;
                busy = s == Stored::busy;
                break;
            }
            lock.lock();
            journalled = unjournalled.empty();
            if (unstored == 0 && queue.empty() && journalled) settled.notify_all();
            if (stop.load()) break;
            if (!queue.empty()) continue;
            if (waiting.empty() && unjournalled.empty()) {
                wake.wait(lock, [&] { return stop.load() || !queue.empty(); });
            } else if (pause || !unjournalled.empty()) {
                // A lock was waited for in the busy handler already.
                int ms = busy ? kRetryMs : gone ? kTryMs : kPauseMs;
                wake.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return stop.load() || !queue.empty(); });
            }
        }
        exited = true;
        settled.notify_all();
    }

    void push(Entry e) {
        {
            std::lock_guard<std::mutex> l(mutex);
            if (e.kind == Entry::Kind::row) {
                ++unstored;
                open_units.erase(e.entry);
            } else {
                open_units.insert(e.entry);
            }
            queue.push_back(std::move(e));
            ++queued;
        }
        wake.notify_all();
    }
};

Record::Record() : state_(std::make_unique<State>()) {}

Record::~Record() {
    if (state_->running && !state_->closed) close(0);
    // A thread left behind still uses its state: it ends with the process.
    if (state_->abandoned) (void)state_.release();
}

bool Record::open_for_units(const std::string& path, std::string& error) {
    State& s = *state_;
    s.event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.event < 0) {
        error = std::string("eventfd: ") + strerror(errno);
        return false;
    }
    if (!s.open(path, true, error) || !s.check(error)) return false;
    s.identity = identity_of(s.path);
    if (!s.identity.there) {
        error = std::string("it cannot be found after opening it: ") + strerror(errno);
        return false;
    }
    s.recover();
    s.load_tries();
    if (!s.journal.create(journal_folder(s.path), s.path, error)) return false;
    // The thread takes no signal: they are the loop's.
    s.busy_limit_ms = kTryMs;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    s.thread = std::thread([&s] { s.loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    s.running = true;
    return true;
}

bool Record::open_for_report(const std::string& path, std::string& error) {
    State& s = *state_;
    // A database deleted while its rows waited in the journal is made again
    // for them.
    std::string folder = journal_folder(std::filesystem::absolute(path).string());
    bool journals = has_ended(folder);
    if (!s.open(path, journals, error)) return false;
    std::string why;
    if (!s.schema(why)) {
        sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
        // A newer schema is not read; one that cannot be written now is read
        // as it is.
        if (why.find("newer gev-fleet") != std::string::npos ||
            why.find("another program's") != std::string::npos) {
            error = why;
            return false;
        }
        if (journals)
            s.note("rows wait in the journals beside " + path +
                   " and could not be moved in now: " + why);
        return true;
    }
    if (!journals) return true;
    s.identity = identity_of(s.path);
    s.recover();
    return true;
}

void Record::started(int number, const Run& run) {
    State& s = *state_;
    if (!s.running) return;
    Entry e{Entry::Kind::begin, s.journal.session() + "/" + std::to_string(number), run};
    e.run.session = s.journal.session();
    s.push(std::move(e));
}

std::string Record::session() const {
    return state_->journal.session();
}

const std::map<std::string, int>& Record::tries_by_serial() const {
    return state_->tries;
}

void Record::add(int number, const Run& run) {
    State& s = *state_;
    if (!s.running) {
        std::lock_guard<std::mutex> l(s.mutex);
        ++s.unstored;
        s.notes.push_back("the row of " + describe(run) +
                          " could not be kept: the record is not open");
        return;
    }
    Entry e{Entry::Kind::row, s.journal.session() + "/" + std::to_string(number), run};
    e.run.session = s.journal.session();
    s.push(std::move(e));
}

long Record::stored() const {
    return state_->stored.load();
}

int Record::notify_fd() const {
    return state_->event;
}

std::vector<std::string> Record::take_notes() {
    State& s = *state_;
    if (s.event >= 0) {
        uint64_t count;
        ssize_t ignored = read(s.event, &count, sizeof count);
        (void)ignored;
    }
    std::vector<std::string> notes;
    std::lock_guard<std::mutex> l(s.mutex);
    notes.swap(s.notes);
    return notes;
}

int Record::close(double seconds) {
    State& s = *state_;
    if (s.closed || !s.running) return s.closed ? s.result : s.unstored;
    s.closed = true;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.settled.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return s.unstored == 0 && s.queue.empty() && s.journalled; });
    s.stop = true;
    lock.unlock();
    s.wake.notify_all();
    // A write waiting in SQLite's busy handler sees the stop; one in SQLite
    // otherwise is interrupted (only then: the flag would stay on an idle
    // connection and stop its checkpoint at the close).
    lock.lock();
    bool ended = s.settled.wait_for(lock, std::chrono::milliseconds(kRetryMs * 10),
                                    [&] { return s.exited; });
    if (!ended) {
        sqlite3_interrupt(s.db);
        ended =
            s.settled.wait_for(lock, std::chrono::milliseconds(kStopMs), [&] { return s.exited; });
        // One statement ends the interrupt.
        if (ended) sqlite3_exec(s.db, "SELECT 1", nullptr, nullptr, nullptr);
    }
    lock.unlock();
    if (!ended) {
        s.thread.detach();
        s.abandoned = true;
        s.result = s.unstored;
        s.note(std::to_string(s.result) + " rows are not in the database " + s.name +
               ": its store did not answer in time; those in the journal " + s.journal.path() +
               " are moved in by the next gev-fleet or gev-fleet report on it");
        return s.result;
    }
    s.thread.join();
    // Lines the thread had not written yet, one last time.
    std::vector<Entry> lines = s.unjournalled;
    lines.insert(lines.end(), s.queue.begin(), s.queue.end());
    int lost = 0;
    if (!lines.empty()) {
        std::vector<std::string> text;
        for (const Entry& e : lines) text.push_back(journal_line(e));
        std::string error;
        if (!s.journal.append(text, error)) {
            for (const Entry& e : lines) lost += e.kind == Entry::Kind::row;
            if (lost > 0)
                s.note(std::to_string(lost) + " rows could not be written to the journal either (" +
                       error + ") and end with this gev-fleet");
        }
    }
    s.result = s.unstored;
    if (s.result == 0 && s.open_units.empty()) {
        s.journal.remove();
    } else {
        if (s.result > lost)
            s.note(std::to_string(s.result - lost) + " rows are not in the database " + s.name +
                   " yet: they are kept in the journal " + s.journal.path() +
                   ", moved in by the next gev-fleet or gev-fleet report on it");
        s.journal.keep();
    }
    return s.result;
}

bool Record::read_all(std::vector<Run>& runs, std::string& error) {
    State& s = *state_;
    if (s.db == nullptr) {
        error = "the record is not open";
        return false;
    }
    int which = -1;
    if (!s.columns_ours("runs", {kColumnsV1, kColumns}, error, &which)) return false;
    if (which < 0) return true;  // no table yet: no rows
    // A database of schema 1 that could not be migrated (read-only) is read
    // with the defaults its rows would get.
    const char* sql =
        which == 0
            ? "SELECT id, port, unit, started, seconds, rate, status, message, modem_id, firmware,"
              " trace, '', '', '', '', 1, '', '' FROM runs ORDER BY id"
            : "SELECT id, port, unit, started, seconds, rate, status, message, modem_id, firmware,"
              " trace, serial, station, \"operator\", session, \"try\", script, answers FROM runs"
              " ORDER BY id";
    sqlite3_stmt* st = s.prepare(sql, error);
    if (st == nullptr) return false;
    int r;
    while ((r = sqlite3_step(st)) == SQLITE_ROW) {
        Run run;
        run.id = sqlite3_column_int64(st, 0);
        run.port = text_at(st, 1);
        run.unit = text_at(st, 2);
        run.started = text_at(st, 3);
        run.seconds = sqlite3_column_double(st, 4);
        run.rate = static_cast<long>(sqlite3_column_int64(st, 5));
        run.status = sqlite3_column_int(st, 6);
        run.message = text_at(st, 7);
        run.modem_id = text_at(st, 8);
        run.firmware = text_at(st, 9);
        run.trace = text_at(st, 10);
        run.serial = text_at(st, 11);
        run.station = text_at(st, 12);
        run.operator_name = text_at(st, 13);
        run.session = text_at(st, 14);
        run.attempt = sqlite3_column_int(st, 15);
        run.script = text_at(st, 16);
        run.answers = text_at(st, 17);
        runs.push_back(std::move(run));
    }
    bool ok = r == SQLITE_DONE;
    if (!ok) error = sqlite3_errmsg(s.db);
    sqlite3_finalize(st);
    return ok;
}

}  // namespace fleet
