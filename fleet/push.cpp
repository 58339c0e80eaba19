// The push and the line's report on libpq; the local side read with SQLite.
#include "fleet/push.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "fleet/view.h"

namespace fleet {

namespace {

// Copies a station's runs from its SQLite database to a shared PostgreSQL table and reads that
// table back for reports and the live page. push compares ids with the server's, then sends the
// rows it may lack in one transaction keyed by station and id, so a repeated push stores nothing
// twice. Pusher runs push on its own thread, woken by kick or a timer, and after a success may
// fetch the line's view. Thread and callers share a State behind one mutex, released during server
// and database work. finish asks for a last round and waits a limited time.
constexpr int kRowsPerStatement = 500;
constexpr size_t kLastRuns = 12;  // the page's
// Two stations making the table at once would race on the catalogue.
constexpr long long kSchemaLock = 0x67657666;  // "gevf"

bool is_password_key(const char* key) {
    return std::string(key) == "password";
}

// libpq's messages run over lines, the next one indented: one line of ours.
std::string one_line(const std::string& text) {
    std::string line;
    for (char ch : text) {
        bool space = ch == '\n' || ch == '\t' || ch == ' ';
        if (space && (line.empty() || line.back() == ' ')) continue;
        line += space ? ' ' : ch;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// libpq with our defaults first, so that the user's connection string wins
// over them: a server that does not answer gives up in seconds, a dead
// link (TCP) is noticed.
PGconn* connect(const std::string& conninfo, std::string& error) {
    // keys and values run in parallel and end with a null. The final 1 lets libpq expand dbname as
    // a whole connection string, and of a keyword met twice the later one counts, so dbname has to
    // stay last. An empty string there leaves libpq to its environment and defaults.
    const char* keys[] = {"connect_timeout",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "fallback_application_name",
                          "dbname",
                          nullptr};
    const char* values[] = {"5", "10", "5", "3", "gev-fleet", conninfo.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (c == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);  // a NOTICE is nobody's business
    if (PQstatus(c) != CONNECTION_OK) {
        error = one_line(PQerrorMessage(c));
        PQfinish(c);
        return nullptr;
    }
    return c;
}

// Runs `sql` with text parameters; the result when it succeeded, else
// nullptr with the reason.
PGresult* run(PGconn* c, const std::string& sql, const std::vector<const char*>& params,
              std::string& error) {
    // Types are left to the server, a null pointer in params is SQL NULL, and results come back as
    // text. The caller owns the result and must PQclear it.
    PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(params.size()), nullptr,
                               params.data(), nullptr, nullptr, 0);
    ExecStatusType s = PQresultStatus(r);
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return r;
    error = one_line(PQerrorMessage(c));
    PQclear(r);
    return nullptr;
}

bool run_ok(PGconn* c, const std::string& sql, std::string& error) {
    PGresult* r = run(c, sql, {}, error);
    PQclear(r);
    return r != nullptr;
}

// Quoting keeps the name's case, which PostgreSQL would otherwise fold to lower. If escaping
// fails, the empty quoted name makes the server refuse the statement instead of touching another
// column.
std::string identifier(PGconn* c, const std::string& name) {
    char* q = PQescapeIdentifier(c, name.c_str(), name.size());
    std::string s = q != nullptr ? q : "\"\"";
    PQfreemem(q);
    return s;
}

// The server's type for a column SQLite declares as `declared` (its affinity rules).
std::string server_type(std::string declared) {
    std::transform(declared.begin(), declared.end(), declared.begin(), ::toupper);
    // INT is looked for first, as in SQLite, so FLOATING POINT counts as an integer type. What
    // matches nothing becomes TEXT: VARCHAR(20), but also NUMERIC and BLOB.
    if (declared.find("INT") != std::string::npos) return "BIGINT";
    if (declared.find("REAL") != std::string::npos || declared.find("FLOA") != std::string::npos ||
        declared.find("DOUB") != std::string::npos)
        return "DOUBLE PRECISION";
    return "TEXT";
}

struct Column {
    std::string name, type;
};

// Owns a read-only handle on the local database. Statements made on it have to be finalized before
// it goes, as sqlite3_close refuses to close with one still open.
class Local {
  public:
    ~Local() {
        if (db_ != nullptr) sqlite3_close(db_);
    }
    bool open(const std::string& path, std::string& error) {
        // Read-only also means that a missing file is an error and not a new empty database.
        // SQLite hands out a handle on most failures too, which carries the message and is closed
        // by the destructor.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
            return false;
        }
        sqlite3_busy_timeout(db_, 10'000);
        return true;
    }
    sqlite3* db() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

bool local_columns(sqlite3* db, std::vector<Column>& columns, std::string& error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(runs)", -1, &s, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(s, 1);
        const unsigned char* type = sqlite3_column_text(s, 2);
        columns.push_back(
            {name != nullptr ? reinterpret_cast<const char*>(name) : "",
             server_type(type != nullptr ? reinterpret_cast<const char*>(type) : "")});
    }
    sqlite3_finalize(s);
    if (columns.empty()) {
        error = "it has no table runs";
        return false;
    }
    return true;
}

std::string quoted_sqlite(const std::string& name) {
    std::string s = "\"";
    for (char c : name) s += c == '"' ? std::string("\"\"") : std::string(1, c);
    return s + "\"";
}

}  // namespace

bool is_server_url(const std::string& text) {
    return text.rfind("postgres://", 0) == 0 || text.rfind("postgresql://", 0) == 0;
}

bool server_conninfo(const std::string& given, const std::string& file, std::string& conninfo,
                     std::string& error) {
    // A file beats given. Its first line alone is used, without trailing spaces or a carriage
    // return, and it may hold a password, as its contents do not show among the arguments.
    if (!file.empty()) {
        std::ifstream f(file);
        if (!f || !std::getline(f, conninfo)) {
            error = "cannot read the server's address from " + file;
            return false;
        }
        while (!conninfo.empty() && (conninfo.back() == '\r' || conninfo.back() == ' '))
            conninfo.pop_back();
        return true;
    }
    conninfo = given;
    if (given.empty()) return true;
    // Parsed for checking; the string itself is passed on unchanged. PQconninfoParse fills in just
    // what the string says, so a password in the environment is not counted.
    char* why = nullptr;
    PQconninfoOption* options = PQconninfoParse(given.c_str(), &why);
    if (options == nullptr) {
        error = "not a server address: " + one_line(why != nullptr ? why : "out of memory");
        PQfreemem(why);
        return false;
    }
    bool password = false;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
        if (is_password_key(o->keyword) && o->val != nullptr && *o->val != '\0') password = true;
    PQconninfoFree(options);
    if (password) {
        error =
            "refused: the server's address holds a password, which would show in ps; give it "
            "in a file (--to-file, --push-file), or the password in ~/.pgpass (PGPASSFILE)";
        return false;
    }
    return true;
}

// Four settings are picked out and the password option is not one of them: host=db1 port=5433
// password=x gives host=db1 port=5433.
std::string server_shown(const std::string& conninfo) {
    if (conninfo.empty()) return "the server of libpq's environment";
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
    if (options == nullptr) return "the server";
    std::string host, port, db, user;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        std::string k = o->keyword;
        if (k == "host" || k == "hostaddr") host = host.empty() ? o->val : host;
        if (k == "port") port = o->val;
        if (k == "dbname") db = o->val;
        if (k == "user") user = o->val;
    }
    PQconninfoFree(options);
    std::string s;
    for (const auto& [k, v] : {std::pair<const char*, std::string&>{"host", host},
                               {"port", port},
                               {"dbname", db},
                               {"user", user}})
        if (!v.empty()) s += (s.empty() ? "" : " ") + std::string(k) + "=" + v;
    return s.empty() ? "the server of libpq's environment" : s;
}

// The local side is read before connecting, so a bad database costs no connection. On the server,
// everything from making the table to the last row is one transaction: a failure on the way leaves
// the server as it was.
bool push(const std::string& db, const std::string& conninfo, const std::string& station,
          PushResult& result, std::string& error) {
    result = PushResult{};
    Local local;
    std::vector<Column> columns;
    if (!local.open(db, error) || !local_columns(local.db(), columns, error)) {
        error = db + ": " + error;
        return false;
    }
    int station_at = -1, id_at = -1;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].name == "station") station_at = static_cast<int>(i);
        if (columns[i].name == "id") id_at = static_cast<int>(i);
    }
    if (id_at < 0) {
        error = db + ": its table runs has no id";
        return false;
    }
    // The stations the local rows are of.
    std::set<std::string> stations;
    // A row with a null or empty station counts as the station passed in. The row loop below
    // applies the same rule, and the two must agree, or the highest id would be asked for under
    // another name than the rows are stored under.
    if (station_at >= 0) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(local.db(), "SELECT DISTINCT station FROM runs", -1, &s, nullptr);
        while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(s, 0);
            stations.insert(t != nullptr && *t != '\0' ? reinterpret_cast<const char*>(t)
                                                       : station);
        }
        sqlite3_finalize(s);
    }
    if (stations.empty()) stations.insert(station);

    PGconn* c = connect(conninfo, error);
    if (c == nullptr) return false;
    auto fail = [&](const std::string& what) {
        error = what;
        PQfinish(c);  // an open transaction is rolled back by the server
        return false;
    };
    if (!run_ok(c, "BEGIN", error)) return fail(error);
    // Held until the transaction ends, so it covers the inserts as well and pushes to one database
    // take turns.
    std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLock) + ")";
    if (!run_ok(c, lock, error) ||
        !run_ok(c,
                "CREATE TABLE IF NOT EXISTS runs (station TEXT NOT NULL, id BIGINT NOT NULL,"
                " UNIQUE (station, id))",
                error))
        return fail(error);
    // Only what is missing: ALTER TABLE locks out the line's readers, even for nothing.
    std::set<std::string> have;
    PGresult* known = run(c,
                          "SELECT column_name FROM information_schema.columns"
                          " WHERE table_name = 'runs' AND table_schema = current_schema()",
                          {}, error);
    if (known == nullptr) return fail(error);
    for (int i = 0; i < PQntuples(known); ++i) have.insert(PQgetvalue(known, i, 0));
    PQclear(known);
    for (const Column& col : columns) {
        // id and station were made by CREATE TABLE. Other columns are added when a local database
        // brings them, and none is dropped here, so stations with different columns can share the
        // table.
        if (col.name == "id" || col.name == "station" || have.count(col.name) != 0) continue;
        if (!run_ok(c,
                    "ALTER TABLE runs ADD COLUMN IF NOT EXISTS " + identifier(c, col.name) + " " +
                        col.type,
                    error))
            return fail(error);
    }
    // What the server has: the lowest of its stations' highest ids, so every
    // row it may lack is sent (and those it has are passed over by the key).
    long long low = -1;
    // If the server's highest is 120 for one station and 80 for another, low is 80 and the first
    // one's rows 81 to 120 go again. A station the server has not seen gives 0, so all the local
    // rows with a positive id are sent. The -1 marks the first pass.
    for (const std::string& st : stations) {
        PGresult* r =
            run(c, "SELECT coalesce(max(id), 0) FROM runs WHERE station = $1", {st.c_str()}, error);
        if (r == nullptr) return fail(error);
        long long high = std::atoll(PQgetvalue(r, 0, 0));
        PQclear(r);
        low = low < 0 ? high : std::min(low, high);
    }

    std::string list;
    for (const Column& col : columns) list += (list.empty() ? "" : ", ") + quoted_sqlite(col.name);
    std::string select = "SELECT " + list + " FROM runs WHERE id > ?1 ORDER BY id";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(local.db(), select.c_str(), -1, &s, nullptr) != SQLITE_OK)
        return fail(db + ": " + sqlite3_errmsg(local.db()));
    sqlite3_bind_int64(s, 1, low);

    // The insert's head and one row's placeholders, cast to the columns' types.
    std::string head = "INSERT INTO runs (station";
    for (const Column& col : columns)
        if (col.name != "station") head += ", " + identifier(c, col.name);
    head += ") VALUES ";
    std::vector<std::string> values;  // a batch's texts, kept while the statement runs
    std::vector<bool> nulls;
    size_t per_row = columns.size() + (station_at >= 0 ? 0 : 1);
    auto flush = [&]() {
        if (values.empty()) return true;
        size_t rows = values.size() / per_row;
        std::string sql = head;
        int n = 1;
        for (size_t r = 0; r < rows; ++r) {
            sql += r == 0 ? "(" : ", (";
            // Numbers run on across rows. With local columns id, station and rate (INTEGER), the
            // first row is ($1::text, $2::BIGINT, $3::BIGINT) and the second starts at $4. The
            // order has to match the insert's head and the order in which the row loop adds
            // values.
            sql += "$" + std::to_string(n++) + "::text";
            for (const Column& col : columns) {
                if (col.name == "station") continue;
                std::string type = col.name == "id" ? "BIGINT" : col.type;
                sql += ", $" + std::to_string(n++) + "::" + type;
            }
            sql += ")";
        }
        sql += " ON CONFLICT (station, id) DO NOTHING";
        // nulls keeps SQL NULL apart from an empty text. The pointers lead into values, so it must
        // not change until run returns.
        std::vector<const char*> params;
        for (size_t i = 0; i < values.size(); ++i)
            params.push_back(nulls[i] ? nullptr : values[i].c_str());
        PGresult* r = run(c, sql, params, error);
        if (r == nullptr) return false;
        // Rows the key passed over are not in the server's count, so stored can be lower than
        // sent.
        result.stored += std::atoll(PQcmdTuples(r));
        PQclear(r);
        values.clear();
        nulls.clear();
        return true;
    };
    int step;
    long long highest = low;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
        // The station first, then the other columns in the local order.
        std::string st = station;
        if (station_at >= 0) {
            const unsigned char* t = sqlite3_column_text(s, station_at);
            if (t != nullptr && *t != '\0') st = reinterpret_cast<const char*>(t);
        }
        values.push_back(st);
        nulls.push_back(false);
        for (size_t i = 0; i < columns.size(); ++i) {
            if (static_cast<int>(i) == station_at) continue;
            int col = static_cast<int>(i);
            // The type has to be asked before sqlite3_column_text, since a conversion can make it
            // undefined.
            if (sqlite3_column_type(s, col) == SQLITE_NULL) {
                values.emplace_back();
                nulls.push_back(true);
            } else {
                const unsigned char* t = sqlite3_column_text(s, col);
                values.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
                nulls.push_back(false);
            }
        }
        highest = std::max(highest, static_cast<long long>(sqlite3_column_int64(s, id_at)));
        ++result.sent;
        // A statement can take at most 65535 parameters, so 500 rows leave room for 131 values a
        // row; a wider table would need a smaller kRowsPerStatement.
        if (values.size() / per_row >= kRowsPerStatement && !flush()) {
            sqlite3_finalize(s);
            return fail(error);
        }
    }
    sqlite3_finalize(s);
    // The loop also ends on a read error; then the batches already sent are rolled back with the
    // rest.
    if (step != SQLITE_DONE) return fail(db + ": " + sqlite3_errmsg(local.db()));
    if (!flush() || !run_ok(c, "COMMIT", error)) return fail(error);
    PQfinish(c);
    result.highest = highest;
    return true;
}

// Opens its own handle, so both the thread and the callers can use it. An error gives 0, the same
// as no rows.
long long rows_above(const std::string& db, long long highest) {
    Local local;
    std::string error;
    if (!local.open(db, error)) return 0;
    sqlite3_stmt* s = nullptr;
    long long n = 0;
    if (sqlite3_prepare_v2(local.db(), "SELECT count(*) FROM runs WHERE id > ?1", -1, &s,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(s, 1, highest);
        if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return n;
}

bool read_line(const std::string& conninfo, std::vector<StationRuns>& line, std::string& error) {
    line.clear();
    PGconn* c = connect(conninfo, error);
    if (c == nullptr) return false;
    // Every column the server has, by name: a station's later schema (serial,
    // session, try ...) comes along where it was pushed.
    PGresult* r = run(c, "SELECT * FROM runs ORDER BY station, id", {}, error);
    if (r == nullptr) {
        PQfinish(c);
        return false;
    }
    // A column the server lacks or a NULL reads as an empty string, which becomes 0 in most number
    // fields; attempt becomes 1.
    auto text = [&](int row, const char* name) {
        int col = PQfnumber(r, name);
        return col < 0 || PQgetisnull(r, row, col) ? std::string()
                                                   : std::string(PQgetvalue(r, row, col));
    };
    for (int i = 0; i < PQntuples(r); ++i) {
        std::string st = text(i, "station");
        // Works because the query sorts by station: a station's rows are adjacent, so a changed
        // name starts a new group.
        if (line.empty() || line.back().station != st) line.push_back({st, {}});
        Run run;
        run.id = std::atoll(text(i, "id").c_str());
        run.port = text(i, "port");
        run.unit = text(i, "unit");
        run.started = text(i, "started");
        run.seconds = std::atof(text(i, "seconds").c_str());
        run.rate = std::atol(text(i, "rate").c_str());
        run.status = std::atoi(text(i, "status").c_str());
        run.message = text(i, "message");
        run.modem_id = text(i, "modem_id");
        run.firmware = text(i, "firmware");
        run.trace = text(i, "trace");
        run.serial = text(i, "serial");
        run.station = st;
        run.operator_name = text(i, "operator");
        run.session = text(i, "session");
        const std::string attempt = text(i, "try");
        run.attempt = attempt.empty() ? 1 : std::atoi(attempt.c_str());
        run.script = text(i, "script");
        run.answers = text(i, "answers");
        line.back().runs.push_back(std::move(run));
    }
    PQclear(r);
    PQfinish(c);
    return true;
}

std::string line_summary(const std::vector<StationRuns>& line) {
    std::vector<Run> all;
    for (const StationRuns& s : line) all.insert(all.end(), s.runs.begin(), s.runs.end());
    std::string text = summary(all);
    if (line.size() > 1) {
        for (const StationRuns& s : line) {
            // Only the first line of the station's summary is taken; without a line break, find
            // gives npos and substr takes it whole.
            std::string first = summary(s.runs);
            text +=
                "  station " + escaped(s.station) + ": " + first.substr(0, first.find('\n')) + "\n";
        }
    }
    return text;
}

bool read_line_view(const std::string& conninfo, size_t last, LineView& view, std::string& error) {
    view = LineView{};
    PGconn* c = connect(conninfo, error);
    if (c == nullptr) return false;
    // The server does the counting, so the whole table is not transferred. Unlike read_line, both
    // queries name their columns, so the table must have each of them.
    PGresult* r = run(c,
                      "SELECT station, count(*), count(*) FILTER (WHERE status = 0),"
                      " count(*) FILTER (WHERE status = 2) FROM runs GROUP BY station"
                      " ORDER BY station",
                      {}, error);
    for (int i = 0; r != nullptr && i < PQntuples(r); ++i)
        view.stations.push_back({PQgetvalue(r, i, 0), std::atoll(PQgetvalue(r, i, 1)),
                                 std::atoll(PQgetvalue(r, i, 2)), std::atoll(PQgetvalue(r, i, 3))});
    bool ok = r != nullptr;
    PQclear(r);
    const std::string limit = std::to_string(last);
    r = ok ? run(c,
                 "SELECT station, unit, port, status, message, seconds, started FROM runs"
                 " ORDER BY started DESC, id DESC LIMIT $1",
                 {limit.c_str()}, error)
           : nullptr;
    for (int i = 0; r != nullptr && i < PQntuples(r); ++i) {
        Run run;
        run.unit = PQgetvalue(r, i, 1);
        run.port = PQgetvalue(r, i, 2);
        run.status = std::atoi(PQgetvalue(r, i, 3));
        run.message = PQgetvalue(r, i, 4);
        run.seconds = std::atof(PQgetvalue(r, i, 5));
        run.started = PQgetvalue(r, i, 6);
        view.last.emplace_back(PQgetvalue(r, i, 0), std::move(run));
    }
    ok = ok && r != nullptr;
    PQclear(r);
    PQfinish(c);
    return ok;
}

// The thread's state, shared with it so that a thread stuck on a server at
// the end can be let go without anything it uses going away under it.
struct Pusher::State {
    // These and with_line are set before the thread starts and then just read, so they need no
    // lock. m guards the rest.
    std::string db, conninfo, station;
    mutable std::mutex m;
    std::condition_variable wake, done;
    bool kicked = true;  // a first push at once: what an earlier run left
    bool finishing = false, finished = false;
    bool with_line = false;
    long long highest = 0;  // the highest id known to be on the server
    Status status;
};

Pusher::Pusher(std::string db, std::string conninfo, std::string station, bool with_line)
    : state_(std::make_shared<State>()) {
    state_->with_line = with_line;
    state_->db = std::move(db);
    state_->conninfo = std::move(conninfo);
    state_->station = std::move(station);
    state_->status.pending = rows_above(state_->db, 0);
    std::shared_ptr<State> st = state_;
    // Captures the State and not this, so the thread can outlive the Pusher.
    thread_ = std::thread([st]() {
        using namespace std::chrono;
        double retry = 1;
        std::unique_lock<std::mutex> lock(st->m);
        for (;;) {
            if (!st->kicked && !st->finishing)
                st->wake.wait_for(lock, duration<double>(retry),
                                  [&] { return st->kicked || st->finishing; });
            // Read before the push, so a finish that comes during it leads to one more full round,
            // which picks up rows written meanwhile.
            bool last = st->finishing;
            // Cleared before the push, not after: a kick that arrives while it runs stays set and
            // starts another round at once.
            st->kicked = false;
            lock.unlock();
            PushResult result;
            std::string error;
            bool ok = push(st->db, st->conninfo, st->station, result, error);
            LineView line;
            std::string ignored;
            // Its failure is ignored, since the push itself has succeeded; line may then be empty
            // or partly filled.
            if (ok && st->with_line) read_line_view(st->conninfo, kLastRuns, line, ignored);
            lock.lock();
            if (ok) {
                st->highest = std::max(st->highest, result.highest);
                st->status.reached = true;
                st->status.error.clear();
                st->status.line = std::move(line);
                retry = 30;  // nothing waits: the next unit kicks
            } else {
                st->status.error = error;
                // With the server down from the start the waits are 2, 4, 8, 16 and then 30
                // seconds, unless a kick cuts one short. After a success retry is already 30 and
                // stays there.
                retry = std::min(retry * 2, 30.0);
            }
            // Counting reads the database, which may wait for a writer, so it is done without the
            // lock.
            long long highest = st->highest;
            lock.unlock();
            long long pending = rows_above(st->db, highest);
            lock.lock();
            st->status.pending = pending;
            // The last round ends the thread whether or not the push worked, so finish is not held
            // up by retries.
            if (last) {
                st->finished = true;
                st->done.notify_all();
                return;
            }
        }
    });
}

// Without an earlier finish this does not wait: the last round is asked for and the thread is let
// go unless it has already ended.
Pusher::~Pusher() {
    if (thread_.joinable()) {
        finish(0);
    }
}

// Call it after the row is in the database, or the round it starts may miss it. It does not wait
// on the server, as the mutex is not held during a push.
void Pusher::kick() {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->kicked = true;
    state_->wake.notify_all();
}

Pusher::Status Pusher::status() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->status;
}

long long Pusher::finish(double seconds) {
    std::unique_lock<std::mutex> lock(state_->m);
    state_->finishing = true;
    state_->wake.notify_all();
    bool done = state_->done.wait_for(lock, std::chrono::duration<double>(seconds),
                                      [&] { return state_->finished; });
    long long pending = state_->status.pending, highest = state_->highest;
    lock.unlock();
    // The thread has not published its last count, so the rows are counted here from the highest
    // id it had confirmed.
    if (!done) pending = rows_above(state_->db, highest);
    if (thread_.joinable()) {
        if (done) {
            thread_.join();
        } else {
            thread_.detach();  // a server that does not answer: it keeps its own state
            left_running_ = true;
        }
    }
    return pending;
}

}  // namespace fleet
