// The line's record on a real PostgreSQL server of the test's own (initdb
// and pg_ctl in a temporary folder, its Unix socket there, no TCP): two
// stations pushing to it, a push cut by the server stopping in the middle of
// its transaction, a push repeated, a server down when a run starts and one
// that never answers, and addresses with a password refused.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fleet/fleet.h"
#include "fleet/record.h"

namespace {

using namespace fleet_test;
using support::Outcome;
using support::Process;

constexpr int kRunMs = 60'000;
const std::string kPgBin = "/usr/lib/postgresql/15/bin/";

// A PostgreSQL server in a folder of its own. initdb refuses root, so as
// root the server runs as `nobody`, which owns the folder; the test connects
// over the socket in it, with trust (no password) for the user gev.
class Postgres {
  public:
    static bool available() {
        return access((kPgBin + "initdb").c_str(), X_OK) == 0 &&
               access((kPgBin + "pg_ctl").c_str(), X_OK) == 0;
    }

    Postgres() {
        if (geteuid() == 0) {
            passwd* nobody = getpwnam("nobody");
            if (nobody == nullptr || chown(dir_.path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
                return;
        }
        Outcome o = as_server({kPgBin + "initdb", "-D", data(), "-A", "trust", "-U", "gev", "-E",
                               "UTF8", "--no-sync", "--no-instructions"});
        ready_ = o.code == 0;
        if (!ready_) std::fprintf(stderr, "initdb: %s%s\n", o.out.c_str(), o.err.c_str());
    }
    ~Postgres() { stop(); }
    Postgres(const Postgres&) = delete;
    Postgres& operator=(const Postgres&) = delete;

    bool ready() const { return ready_; }
    std::string data() const { return dir_.file("data"); }
    // The folder the socket is in: libpq's host.
    const std::string& socket_dir() const { return dir_.path; }
    std::string conninfo() const { return "host=" + dir_.path + " user=gev dbname=postgres"; }
    std::string url() const { return "postgresql://gev@/postgres?host=" + dir_.path; }

    bool start() {
        Outcome o =
            as_server({kPgBin + "pg_ctl", "-D", data(), "-l", dir_.file("log"), "-w", "-t", "30",
                       "-o", "-k " + dir_.path + " -c listen_addresses='' -c fsync=off", "start"});
        running_ = o.code == 0;
        if (!running_) std::fprintf(stderr, "pg_ctl start: %s%s\n", o.out.c_str(), o.err.c_str());
        return running_;
    }
    // Immediate: the server goes as if its machine went down; a transaction
    // open at that moment is lost.
    bool stop() {
        if (!running_) return true;
        running_ = false;
        return as_server({kPgBin + "pg_ctl", "-D", data(), "-m", "immediate", "-w", "stop"}).code ==
               0;
    }

    // Rows of `sql`, each column as text ("" for NULL); nothing on an error,
    // which is said.
    std::vector<std::vector<std::string>> query(const std::string& sql) const {
        std::vector<std::vector<std::string>> rows;
        PGconn* c = PQconnectdb(conninfo().c_str());
        PGresult* r = PQexec(c, sql.c_str());
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
            for (int i = 0; i < PQntuples(r); ++i) {
                rows.emplace_back();
                for (int j = 0; j < PQnfields(r); ++j) rows.back().push_back(PQgetvalue(r, i, j));
            }
        } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
            ADD_FAILURE() << sql << ": " << PQerrorMessage(c);
        }
        PQclear(r);
        PQfinish(c);
        return rows;
    }
    std::string value(const std::string& sql) const {
        auto rows = query(sql);
        return rows.empty() || rows[0].empty() ? "" : rows[0][0];
    }

  private:
    Outcome as_server(const std::vector<std::string>& command) const {
        std::vector<std::string> args = command;
        std::string binary = args.front();
        if (geteuid() == 0) {
            args.insert(args.begin(), {"-u", "nobody", "--"});
            binary = "/usr/sbin/runuser";
        } else {
            args.erase(args.begin());
        }
        Process p(binary, args, {{"LC_ALL", "C"}}, "", dir_.path);
        return p.finish(kRunMs);
    }

    TempDir dir_;
    bool ready_ = false, running_ = false;
};

#define NEED_POSTGRES()         \
    if (!Postgres::available()) \
    GTEST_SKIP() << "no PostgreSQL server binaries in " << kPgBin << " (apt-get install postgresql)"

// A station's record of `n` rows made through gev-fleet's own Record, the
// unit names numbered from `first`; every third fails.
void make_record(const std::string& db, int n, int first = 1) {
    fleet::Record record;
    std::string error;
    ASSERT_TRUE(record.open_for_units(db, error)) << error;
    for (int i = 0; i < n; ++i) {
        fleet::Run run;
        run.port = "/dev/ttyUSB" + std::to_string(i % 8);
        run.unit = "unit-" + std::to_string(first + i);
        run.started = "2027-01-02T10:00:00.000Z";
        run.seconds = 31.5;
        run.rate = 115200;
        run.status = i % 3 == 2 ? 25 : 0;
        run.message = run.status == 0 ? "Modem reports successful download!"
                                      : "ERROR(25) Modem reports bad CRC";
        record.add(i + 1, run);
    }
    ASSERT_EQ(record.close(10), 0);
}

void sql_local(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(h);
}

Outcome push(const std::string& db, const std::string& to, const std::string& station) {
    Process p(kFleet, {"push", "--db", db, "--to", to}, {{"GEV_FLEET_STATION", station}});
    return p.finish(kRunMs);
}

// The port of gev-fleet's page, from the line that says where it is; 0 when not said.
int page_port(Process& p) {
    std::smatch m;
    for (long long deadline = support::now_ms() + 20'000; support::now_ms() < deadline;) {
        std::string err = p.err();
        if (std::regex_search(err, m, std::regex(R"(on http://127\.0\.0\.1:(\d+)/)")))
            return std::stoi(m[1]);
        p.wait_for_output(std::string(1, '\0'), 50);
    }
    return 0;
}

TEST(Line, TwoStationsPushTheirRowsOnceAndTheReportSeesTheWholeLine) {
    NEED_POSTGRES();
    Postgres pg;
    ASSERT_TRUE(pg.ready());
    ASSERT_TRUE(pg.start());
    TempDir work;

    // East: a real run of gev-fleet that pushes as it goes.
    Process east(kFleet,
                 {"--db", work.file("east.db"), "--push", pg.conninfo(), "modem",
                  "modem:fault=bad-crc", "modem"},
                 [&] {
                     auto env = fleet_env(work);
                     env["GEV_FLEET_STATION"] = "east";
                     return env;
                 }());
    Outcome e = east.finish(kRunMs);
    EXPECT_EQ(e.code, 1) << e.err;  // one unit failed
    EXPECT_EQ(e.out.find("not yet pushed"), std::string::npos) << e.out;

    // West: rows that carry their own station and serial (as a profile's
    // station and scanned serials give them): both go to the server, the
    // station column over the name the push is given.
    const std::string west = work.file("west.db");
    make_record(west, 7);
    sql_local(west, "UPDATE runs SET station = 'west', serial = 'SN' || id");
    Outcome w = push(west, pg.conninfo(), "not-this-one");
    ASSERT_EQ(w.code, 0) << w.err;
    EXPECT_NE(w.out.find("pushed 7 rows"), std::string::npos) << w.out;

    EXPECT_EQ(pg.value("SELECT count(*) FROM runs WHERE station = 'east'"), "3");
    EXPECT_EQ(pg.value("SELECT count(*) FROM runs WHERE station = 'west'"), "7");
    EXPECT_EQ(pg.value("SELECT count(*) FROM runs WHERE station = 'not-this-one'"), "0");
    EXPECT_EQ(pg.value("SELECT serial FROM runs WHERE station = 'west' AND id = 4"), "SN4");
    EXPECT_EQ(pg.value("SELECT status FROM runs WHERE station = 'east' AND port = "
                       "'modem:fault=bad-crc'"),
              "25");
    EXPECT_EQ(pg.value("SELECT data_type FROM information_schema.columns WHERE table_name = "
                       "'runs' AND column_name = 'seconds'"),
              "double precision");

    // Again, each: nothing new, nothing twice.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Outcome again = push(work.file("east.db"), pg.conninfo(), "east");
        ASSERT_EQ(again.code, 0) << again.err;
        EXPECT_NE(again.out.find(", 0 new"), std::string::npos) << again.out;
        EXPECT_EQ(push(west, pg.conninfo(), "x").code, 0);
    }
    EXPECT_EQ(pg.value("SELECT count(*) FROM runs"), "10");

    // The report over the line: the whole, then each station.
    Process report(kFleet, {"report", "--db", pg.url()}, {});
    Outcome r = report.finish(kRunMs);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("units 10, succeeded 7, failed 3, refused 0"), 0u) << r.out;
    EXPECT_NE(r.out.find("\n  station east: units 3, succeeded 2, failed 1"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n  station west: units 7, succeeded 5, failed 2"), std::string::npos)
        << r.out;
    // From libpq's environment alone, and as CSV.
    Process env_report(
        kFleet, {"report", "--db", "postgresql://", "--csv"},
        {{"PGHOST", pg.socket_dir()}, {"PGUSER", "gev"}, {"PGDATABASE", "postgres"}});
    Outcome er = env_report.finish(kRunMs);
    ASSERT_EQ(er.code, 0) << er.err;
    EXPECT_EQ(std::count(er.out.begin(), er.out.end(), '\n'), 11) << er.out;

    // The page over the line: each station and its yield, the newest runs.
    Process serve(kFleet, {"serve", "--db", pg.url(), "--web", "127.0.0.1:0"}, {});
    int port = page_port(serve);
    ASSERT_NE(port, 0) << serve.err();
    httplib::Client c("127.0.0.1", port);
    httplib::Result got = c.Get("/snapshot.json");
    ASSERT_TRUE(got);
    nlohmann::json page = nlohmann::json::parse(got->body);
    EXPECT_EQ(page["counts"]["runs"], 10);
    EXPECT_EQ(page["counts"]["passed"], 7);
    ASSERT_EQ(page["stations"].size(), 2u) << page.dump();
    EXPECT_EQ(page["stations"][0]["station"], "east");
    EXPECT_EQ(page["stations"][0]["yield"], 66.7);
    EXPECT_EQ(page["stations"][1]["station"], "west");
    EXPECT_EQ(page["stations"][1]["yield"], 71.4);
    EXPECT_EQ(page["last"].size(), 10u);
    serve.send_signal(SIGTERM);
    EXPECT_EQ(serve.finish(kRunMs).code, 0);
}

TEST(Line, APushCutByTheServerGoingDownLeavesNothingHalfAndTheNextPushAll) {
    NEED_POSTGRES();
    Postgres pg;
    ASSERT_TRUE(pg.ready());
    ASSERT_TRUE(pg.start());
    TempDir work;
    const std::string db = work.file("station.db");
    make_record(db, 5);
    ASSERT_EQ(push(db, pg.conninfo(), "s1").code, 0);
    make_record(db, 1195, 6);

    // The push stops inside its transaction, at the row with id 700, rows
    // before it inserted and not committed; there the server goes down.
    pg.query(
        "CREATE FUNCTION hold() RETURNS trigger AS $$ BEGIN IF NEW.id = 700 THEN "
        "PERFORM pg_sleep(60); END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
        "CREATE TRIGGER hold BEFORE INSERT ON runs FOR EACH ROW EXECUTE FUNCTION hold()");
    Process cut(kFleet, {"push", "--db", db, "--to", pg.conninfo()}, {{"GEV_FLEET_STATION", "s1"}});
    bool held = false;
    for (long long deadline = support::now_ms() + 20'000; support::now_ms() < deadline && !held;
         usleep(50'000))
        held =
            pg.value("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'") == "1";
    ASSERT_TRUE(held) << "the push never reached the row held";
    ASSERT_TRUE(pg.stop());
    Outcome c = cut.finish(kRunMs);
    EXPECT_EQ(c.code, 1) << c.out << c.err;
    EXPECT_NE(c.err.find("nothing is lost"), std::string::npos) << c.err;

    ASSERT_TRUE(pg.start());
    EXPECT_EQ(pg.value("SELECT count(*) FROM runs"), "5");  // the cut transaction left nothing
    pg.query("DROP TRIGGER hold ON runs");
    Outcome again = push(db, pg.conninfo(), "s1");
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("1195 new"), std::string::npos) << again.out;
    EXPECT_EQ(pg.value("SELECT count(*) || ' ' || count(DISTINCT id) || ' ' || min(id) || ' ' || "
                       "max(id) FROM runs WHERE station = 's1'"),
              "1200 1200 1 1200");
    EXPECT_EQ(pg.value("SELECT count(*) FROM runs WHERE unit = 'unit-1000' AND status = 0"), "1");
}

// A port that takes connections and never answers: a server that hangs.
class Silent {
  public:
    Silent() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~Silent() { close(fd_); }
    Silent(const Silent&) = delete;
    Silent& operator=(const Silent&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(Line, AServerDownOrHangingNeverHoldsUpARunAndItsRowsGoWithTheNextPush) {
    NEED_POSTGRES();
    Postgres pg;
    ASSERT_TRUE(pg.ready());  // made, not started
    Silent silent;
    ASSERT_NE(silent.port(), 0);
    struct Case {
        const char* name;
        std::string to;
    };
    for (const Case& k : {Case{"down", pg.conninfo()},
                          Case{"hanging", "host=127.0.0.1 port=" + std::to_string(silent.port()) +
                                              " user=gev dbname=postgres"}}) {
        SCOPED_TRACE(k.name);
        TempDir work;
        const std::string db = work.file("station.db");
        long long begun = support::now_ms();
        Process run(kFleet, {"--db", db, "--push", k.to, "modem", "modem"}, fleet_env(work));
        Outcome o = run.finish(kRunMs);
        long long took = support::now_ms() - begun;
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        ASSERT_EQ(read_runs(db).size(), 2u);
        for (const Row& r : read_runs(db)) EXPECT_EQ(r.at("status"), "0");
        EXPECT_NE(o.out.find("not yet pushed to"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find(": 2 (they go with the next push"), std::string::npos) << o.out;
        // The end waits 3 s at most for the last push, whatever the server does.
        EXPECT_LT(took, 15'000);
    }
    // The rows of a run whose server was down, once it is up.
    TempDir work;
    const std::string db = work.file("station.db");
    std::map<std::string, std::string> env = fleet_env(work);
    env["GEV_FLEET_STATION"] = "late";  // the station each row records
    Process run(kFleet, {"--db", db, "--push", pg.conninfo(), "modem", "modem:fault=bad-crc"}, env);
    EXPECT_EQ(run.finish(kRunMs).code, 1);
    ASSERT_TRUE(pg.start());
    Outcome p = push(db, pg.conninfo(), "late");
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(pg.value("SELECT count(*) FROM runs WHERE station = 'late'"), "2");
    EXPECT_EQ(pg.value("SELECT count(*) FROM runs WHERE status = 25"), "1");
}

TEST(Line, ThePageOfARunSaysWhatIsNotPushedUntilTheServerIsBack) {
    NEED_POSTGRES();
    Postgres pg;
    ASSERT_TRUE(pg.ready());  // down at the start
    TempDir work;
    auto env = fleet_env(work, "real");
    env["GEV_FLEET_STATION"] = "north";
    Process run(kFleet,
                {"--db", work.file("north.db"), "--rate", "115200", "--push", pg.conninfo(),
                 "--web", "127.0.0.1:0", "modem:fault=bad-crc", "modem:erase=8:fault=bad-crc"},
                env);
    int port = page_port(run);
    ASSERT_NE(port, 0) << run.err();
    // A page watching, as a browser's EventSource would: every snapshot kept.
    std::mutex m;
    std::string stream;
    std::thread watcher([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        c.Get("/events", [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> lock(m);
            stream.append(data, n);
            return true;
        });
    });
    auto snapshots = [&]() {
        std::vector<nlohmann::json> all;
        std::lock_guard<std::mutex> lock(m);
        for (size_t at = stream.find("data: "); at != std::string::npos;
             at = stream.find("data: ", at + 1)) {
            size_t end = stream.find("\n\n", at);
            if (end == std::string::npos) break;
            all.push_back(nlohmann::json::parse(stream.substr(at + 6, end - at - 6)));
        }
        return all;
    };
    auto kept_unpushed = [](const nlohmann::json& p) {
        return p["push"]["pending"] == 1 && p["counts"]["runs"] == 1 && p["stations"].empty();
    };
    auto pushed = [](const nlohmann::json& p) {
        return p["push"]["pending"] == 0 && p["push"]["error"] == "" && p["stations"].size() == 1 &&
               p["stations"][0]["station"] == "north";
    };
    // The first unit's row is kept, not pushed: the page says so, and why.
    bool seen = false;
    for (long long deadline = support::now_ms() + 30'000; !seen && support::now_ms() < deadline;
         usleep(100'000)) {
        for (const nlohmann::json& p : snapshots()) {
            if (!kept_unpushed(p)) continue;
            seen = true;
            EXPECT_NE(p["push"]["error"].get<std::string>().find(pg.socket_dir()),
                      std::string::npos)
                << p.dump();
        }
    }
    ASSERT_TRUE(seen) << stream;
    // The server comes back while the second unit runs: the next push takes both.
    ASSERT_TRUE(pg.start());
    Outcome o = run.finish(kRunMs);
    watcher.join();
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out.find("not yet pushed"), std::string::npos) << o.out;
    EXPECT_EQ(pg.value("SELECT count(*) FROM runs WHERE station = 'north'"), "2");
    std::vector<nlohmann::json> all = snapshots();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(pushed(all.back())) << all.back().dump();
    EXPECT_EQ(all.back()["state"], "ended");
}

TEST(Line, APasswordOnTheCommandLineIsRefusedAndNeverSaid) {
    NEED_POSTGRES();
    Postgres pg;
    ASSERT_TRUE(pg.ready());
    ASSERT_TRUE(pg.start());
    TempDir work;
    const std::string db = work.file("station.db");
    make_record(db, 2);
    const std::string url = "postgresql://gev:hunter2@/postgres?host=" + pg.socket_dir();
    const std::string keywords = pg.conninfo() + " password=hunter2";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"push", "--db", db, "--to", url},
                                               {"push", "--db", db, "--to", keywords},
                                               {"report", "--db", url},
                                               {"serve", "--db", url, "--web", "127.0.0.1:0"},
                                               {"--db", db, "--push", url, "modem"}}) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 2]);
        Process p(kFleet, args, fleet_env(work));
        Outcome o = p.finish(kRunMs);
        EXPECT_EQ(o.code, 2);
        EXPECT_NE(o.err.find("refused: the server's address holds a password"), std::string::npos)
            << o.err;
        EXPECT_EQ((o.out + o.err).find("hunter2"), std::string::npos) << o.out << o.err;
    }
    EXPECT_EQ(read_runs(db).size(), 2u);  // the run with one was never started
    EXPECT_EQ(pg.value("SELECT count(*) FROM pg_tables WHERE tablename = 'runs'"), "0");

    // In a file it is taken, and not said either.
    work.write("line.conf", keywords + "\n");
    Process p(kFleet, {"push", "--db", db, "--to-file", work.file("line.conf")}, {});
    Outcome o = p.finish(kRunMs);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ((o.out + o.err).find("hunter2"), std::string::npos) << o.out << o.err;
    EXPECT_EQ(pg.value("SELECT count(*) FROM runs"), "2");
}

}  // namespace
