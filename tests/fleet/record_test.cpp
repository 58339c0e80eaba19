// gev-fleet's record on real SQLite files, with the real binary: databases
// that cannot keep a row refused before any unit, many processes making one
// new database at once, and rows that the database cannot take when the unit
// ends (locked past the busy timeout, deleted, a full disk, gev-fleet killed)
// kept in the journal, said, and moved in once by the next run or report.
// The suites named RealRecord run units on the real clock (a slow erase, so
// that the store can be taken away mid-run) and are labelled real-time.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>

#include "fleet/fleet.h"

namespace {

using namespace fleet_test;
using support::Outcome;
using support::Process;

constexpr int kRunMs = 120'000;
constexpr int kBusyMs = 10'000;  // gev-fleet's busy timeout
const std::regex kIsoUtc(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)");

std::vector<std::string> journals(const std::string& db) {
    std::vector<std::string> names;
    DIR* d = opendir((db + ".journal").c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(db + ".journal/" + e->d_name);
    closedir(d);
    return names;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A real database of gev-fleet's own, with one row.
void make_db(const TempDir& work, const std::string& db) {
    Process p(kFleet, {"--db", db, "modem"}, fleet_env(work));
    Outcome r = p.finish(kRunMs);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(read_runs(db).size(), 1u);
}

// A second writer on the database, holding its write lock until released.
class Lock {
  public:
    explicit Lock(const std::string& db) {
        if (sqlite3_open(db.c_str(), &h_) != SQLITE_OK) return;
        sqlite3_busy_timeout(h_, 5'000);
        held_ = sqlite3_exec(h_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Lock() { release(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool held() const { return held_; }
    void release() {
        if (held_) sqlite3_exec(h_, "COMMIT", nullptr, nullptr, nullptr);
        held_ = false;
        if (h_ != nullptr) sqlite3_close(h_);
        h_ = nullptr;
    }

  private:
    sqlite3* h_ = nullptr;
    bool held_ = false;
};

// Something done to the file system for one case, undone at its end; `skip`
// says why it could not be done here.
struct Undo {
    std::function<void()> undo;
    ~Undo() {
        if (undo) undo();
    }
};

std::unique_ptr<Undo> read_only_mount(const std::string& from, const std::string& to,
                                      std::string& skip) {
    mkdir(to.c_str(), 0755);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        skip = std::string("no bind mount here: ") + strerror(errno);
        return nullptr;
    }
    auto u = std::make_unique<Undo>();
    u->undo = [to] { umount2(to.c_str(), MNT_DETACH); };
    if (mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        skip = std::string("no read-only remount here: ") + strerror(errno);
        return nullptr;
    }
    return u;
}

bool set_immutable(const std::string& path, bool on) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

// What makes a database unusable, set up in `work`; the database's name.
struct Unusable {
    const char* name;
    std::function<std::string(const TempDir&, std::unique_ptr<Undo>&, std::string& skip)> make;
    const char* says;  // in the reason given
};

std::string PrintUnusable(const ::testing::TestParamInfo<Unusable>& info) {
    return info.param.name;
}

const Unusable kUnusable[] = {
    {"read_only_as_root",
     [](const TempDir& work, std::unique_ptr<Undo>& undo, std::string& skip) {
         // Root passes file modes by: a read-only bind mount of the folder.
         mkdir(work.file("src").c_str(), 0755);
         make_db(work, work.file("src/line.db"));
         undo = read_only_mount(work.file("src"), work.file("ro"), skip);
         return work.file("ro/line.db");
     },
     "readonly"},
    {"immutable",
     [](const TempDir& work, std::unique_ptr<Undo>& undo, std::string& skip) {
         std::string db = work.file("line.db");
         make_db(work, db);
         if (!set_immutable(db, true)) {
             skip = std::string("no immutable files on this file system: ") + strerror(errno);
             return db;
         }
         undo = std::make_unique<Undo>();
         undo->undo = [db] { set_immutable(db, false); };
         return db;
     },
     "readonly"},
    {"foreign_runs_table",
     [](const TempDir& work, std::unique_ptr<Undo>&, std::string&) {
         std::string db = work.file("other.db");
         sql(db,
             "CREATE TABLE runs (id INTEGER PRIMARY KEY, name TEXT, ok INTEGER);"
             "INSERT INTO runs (name, ok) VALUES ('theirs', 1)");
         return db;
     },
     "another program's (columns id, name, ok)"},
    {"damaged_pages",
     [](const TempDir& work, std::unique_ptr<Undo>&, std::string&) {
         std::string db = work.file("line.db");
         make_db(work, db);
         // Enough rows for many pages, then garbage over one in the middle.
         std::string grow =
             "INSERT INTO runs (port, unit, started, seconds, rate, status, message, modem_id,"
             " firmware, trace) SELECT port, unit, started, seconds, rate, status,"
             " hex(randomblob(400)), modem_id, firmware, trace FROM runs;";
         std::string all;
         for (int i = 0; i < 7; ++i) all += grow;
         sql(db, all);
         struct stat st;
         stat(db.c_str(), &st);
         std::string garbage(4096, '\0');
         for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 37 + 11);
         int fd = open(db.c_str(), O_WRONLY);
         ssize_t n = pwrite(fd, garbage.data(), garbage.size(), (st.st_size / 4096 / 2) * 4096);
         close(fd);
         EXPECT_EQ(n, 4096);
         return db;
     },
     "damaged"},
    {"locked_past_the_busy_timeout",
     [](const TempDir& work, std::unique_ptr<Undo>& undo, std::string&) {
         // Another writer that holds its lock for longer than the start waits:
         // refused after the busy timeout, not waited for as long as it lasts.
         std::string db = work.file("line.db");
         make_db(work, db);
         sqlite3* h = nullptr;
         EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
         undo = std::make_unique<Undo>();
         undo->undo = [h] {
             sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
             sqlite3_close(h);
         };
         return db;
     },
     "locked"},
    {"empty_name",
     [](const TempDir&, std::unique_ptr<Undo>&, std::string&) { return std::string(); },
     "in-memory"},
    {"memory",
     [](const TempDir&, std::unique_ptr<Undo>&, std::string&) { return std::string(":memory:"); },
     "in-memory"},
    {"memory_uri",
     [](const TempDir&, std::unique_ptr<Undo>&, std::string&) {
         return std::string("file:x.db?mode=memory");
     },
     "URI"},
};

class UnusableDatabase : public ::testing::TestWithParam<Unusable> {};

// Refused with exit 2 before any unit: nothing flashed, no row, the reason said.
TEST_P(UnusableDatabase, IsRefusedBeforeAnyUnit) {
    const Unusable& c = GetParam();
    TempDir work;
    std::unique_ptr<Undo> undo;
    std::string skip;
    const std::string db = c.make(work, undo, skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    const size_t rows_before = db.empty() || db[0] != '/'
                                   ? 0
                                   : read_runs(exists(db) ? db : work.file("src/line.db")).size();
    const std::string flash = work.file("flash.bin");
    // The traces go elsewhere: the database alone is what is refused.
    Process fleet(kFleet, {"--db", db, "--traces", work.file("traces"), "modem:flash=" + flash},
                  fleet_env(work), "", work.path);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no unit was started"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(exists(flash)) << "the modem was flashed";
    if (!db.empty() && db[0] == '/') {
        undo.reset();
        // The read-only mount's rows are its folder's.
        std::string rows_at = exists(db) ? db : work.file("src/line.db");
        EXPECT_EQ(read_runs(rows_at).size(), rows_before);
    }
    EXPECT_FALSE(exists(work.file("x.db")));
}

INSTANTIATE_TEST_SUITE_P(Record, UnusableDatabase, ::testing::ValuesIn(kUnusable), PrintUnusable);

// How many lock requests wait on the file with inode `ino` (/proc/locks
// shows them with "->").
int blocked_on(ino_t ino) {
    std::ifstream locks("/proc/locks");
    int n = 0;
    const std::string file = ":" + std::to_string(ino) + " ";
    for (std::string line; std::getline(locks, line);)
        n += line.find("-> FLOCK") != std::string::npos && line.find(file) != std::string::npos;
    return n;
}

// Several gev-fleet processes let go at one instant on a new database: each
// one's start (which switches the new file to WAL, a lock SQLite does not
// wait for) is tried again, and every unit is recorded.
TEST(Record, ManyProcessesMakeOneNewDatabaseAtOnce) {
    constexpr int kProcesses = 8;
    TempDir work;
    const std::string db = work.file("line.db"), barrier = work.file("barrier");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (const std::string& f : {db, db + "-wal", db + "-shm"}) unlink(f.c_str());
        int gate = open(barrier.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(gate, 0);
        ASSERT_EQ(flock(gate, LOCK_EX), 0);
        std::vector<std::unique_ptr<Process>> fleets;
        for (int i = 0; i < kProcesses; ++i)
            fleets.push_back(std::make_unique<Process>(
                "/usr/bin/flock",
                std::vector<std::string>{"-s", barrier, kFleet, "--db", db, "modem"},
                fleet_env(work)));
        // Every one waits at the gate (flock -s) before gev-fleet starts.
        struct stat st;
        ASSERT_EQ(fstat(gate, &st), 0);
        long long deadline = support::now_ms() + kRunMs;
        while (blocked_on(st.st_ino) < kProcesses && support::now_ms() < deadline) usleep(10'000);
        EXPECT_EQ(blocked_on(st.st_ino), kProcesses);
        close(gate);
        for (auto& f : fleets) {
            Outcome r = f->finish(kRunMs);
            EXPECT_EQ(r.code, 0) << r.out << r.err;
        }
        EXPECT_EQ(read_runs(db).size(), static_cast<size_t>(kProcesses));
        EXPECT_TRUE(journals(db).empty());
    }
}

// A run whose rows are all stored leaves no journal; each row is there once.
TEST(Record, StoredRowsLeaveNoJournal) {
    TempDir work;
    const std::string db = work.file("line.db");
    Process fleet(kFleet, {"--db", db, "modem", "modem:fault=bad-crc", "modem:country=5"},
                  fleet_env(work));
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(read_runs(db).size(), 3u);
    EXPECT_TRUE(journals(db).empty());
    EXPECT_FALSE(exists(db + ".journal"));
    EXPECT_EQ(r.out.find("not yet in the database"), std::string::npos) << r.out;
}

// Real-clock units: a handshake, an erase of `seconds`, and its error.
std::string slow_unit(int seconds) {
    return "modem:erase=" + std::to_string(seconds) + ":fault=erase-error";
}

double seconds_of(const std::vector<Row>& rows, const std::string& port) {
    Row r = row_of(rows, port);
    return r.empty() ? -1 : std::stod(r["seconds"]);
}

// How long the lock is kept.
enum class Held { past_the_busy_timeout, past_the_end, through_a_sigterm };

struct LockCase {
    const char* name;
    Held held;
    int first, second;  // the units' erase seconds
};

std::string PrintLock(const ::testing::TestParamInfo<LockCase>& info) {
    return info.param.name;
}

const LockCase kLocks[] = {
    {"released_during_the_run", Held::past_the_busy_timeout, 1, 16},
    {"held_past_the_end", Held::past_the_end, 1, 3},
    {"held_through_a_sigterm", Held::through_a_sigterm, 8, 8},
};

class RealRecordLock : public ::testing::TestWithParam<LockCase> {};

// Another writer holds the database longer than the busy timeout while units
// end: no unit's time grows by it, gev-fleet ends on time, and every row ends
// in the database once, during the run or moved in afterwards.
TEST_P(RealRecordLock, LockedDatabaseCostsNoRowAndNoTime) {
    const LockCase& c = GetParam();
    TempDir work;
    const std::string db = work.file("line.db");
    make_db(work, db);
    const std::string a = slow_unit(c.first), b = slow_unit(c.second);
    Process fleet(kFleet, {"--db", db, a, b}, fleet_env(work, "real"));
    ASSERT_TRUE(wait_count(fleet, " stage erase", 2, kRunMs)) << fleet.out();
    auto lock = std::make_unique<Lock>(db);
    ASSERT_TRUE(lock->held());
    long long signalled = 0;
    if (c.held == Held::past_the_busy_timeout) {
        ASSERT_TRUE(wait_count(fleet, a + " end 27", 1, kRunMs)) << fleet.out();
        long long until = support::now_ms() + kBusyMs + 2'000;
        while (support::now_ms() < until) fleet.wait_for_output(std::string(1, '\0'), 100);
        lock.reset();
    } else if (c.held == Held::through_a_sigterm) {
        fleet.send_signal(SIGTERM);
        signalled = support::now_ms();
    }
    Outcome r = fleet.finish(kRunMs);
    const long long ended = support::now_ms();
    std::vector<Row> during = read_runs(db);
    lock.reset();

    if (c.held == Held::past_the_busy_timeout) {
        // Said while it waited, stored when the lock went: all in, exit 1 (the units failed).
        EXPECT_EQ(r.code, 1) << r.err << r.out;
        EXPECT_NE(r.err.find("the row of modem-1 (" + a + ") is not in the database yet (locked"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("the row of modem-1 (" + a + ") is in the database now"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(during.size(), 3u);
    } else {
        EXPECT_EQ(r.code, 3) << r.err << r.out;
        EXPECT_NE(r.out.find("not yet in the database: 2"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("2 rows are not in the database"), std::string::npos) << r.err;
        EXPECT_EQ(during.size(), 1u);
        EXPECT_EQ(journals(db).size(), 1u);
        if (c.held == Held::through_a_sigterm) {
            // The old store held the exit 18 s after the signal.
            EXPECT_LT(ended - signalled, kBusyMs) << r.err;
        }
        Process report(kFleet, {"report", "--db", db}, {});
        Outcome moved = report.finish(kRunMs);
        EXPECT_EQ(moved.code, 0) << moved.err;
        EXPECT_NE(moved.err.find("moved 2 rows"), std::string::npos) << moved.err;
        EXPECT_NE(moved.out.find(" in 3 runs,"), std::string::npos) << moved.out;
        EXPECT_TRUE(journals(db).empty());
    }
    std::vector<Row> rows = read_runs(db);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(row_of(rows, a).empty());
    EXPECT_FALSE(row_of(rows, b).empty());
    if (c.held != Held::through_a_sigterm) {
        EXPECT_EQ(row_of(rows, a)["status"], "27");
        EXPECT_EQ(row_of(rows, b)["status"], "27");
        // Each unit's time is its handshake and erase, not the lock's: under
        // the old store the second one took the first's busy timeout too.
        for (const auto& [port, erase] : {std::pair{a, c.first}, {b, c.second}}) {
            SCOPED_TRACE(port);
            EXPECT_GT(seconds_of(rows, port), erase);
            EXPECT_LT(seconds_of(rows, port), erase + 4.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lock, RealRecordLock, ::testing::ValuesIn(kLocks), PrintLock);

struct GoneCase {
    const char* name;
    bool replaced;  // by another database of gev-fleet's, renamed over it
};

std::string PrintGone(const ::testing::TestParamInfo<GoneCase>& info) {
    return info.param.name;
}

const GoneCase kGone[] = {{"deleted", false}, {"replaced", true}};

class RealRecordGone : public ::testing::TestWithParam<GoneCase> {};

// The database deleted or replaced while units run: their rows stay in the
// journal (none goes into the deleted file or the new one), are said, and
// gev-fleet ends with 3; report moves them into what the name holds now
// (making it again when deleted), and the same journal moved in a second
// time (as after a crash between the commit and its removal) adds nothing.
TEST_P(RealRecordGone, RowsKeptInTheJournalAndMovedInOnce) {
    const GoneCase& c = GetParam();
    TempDir work;
    const std::string db = work.file("line.db"), other = work.file("other.db");
    const size_t before = c.replaced ? 1 : 0;
    if (c.replaced) make_db(work, other);
    const std::string a = slow_unit(1), b = slow_unit(2);
    Process fleet(kFleet, {"--db", db, a, b}, fleet_env(work, "real"));
    ASSERT_TRUE(wait_count(fleet, " stage erase", 2, kRunMs)) << fleet.out();
    for (const std::string& f : {db, db + "-wal", db + "-shm"}) unlink(f.c_str());
    if (c.replaced) {
        ASSERT_EQ(rename(other.c_str(), db.c_str()), 0);
    }
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 3) << r.err << r.out;
    EXPECT_NE(r.err.find("gev-fleet: the database " + db + " was deleted or replaced"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("not yet in the database: 2"), std::string::npos) << r.out;
    EXPECT_EQ(exists(db), c.replaced);
    EXPECT_EQ(read_runs(db).size(), before);
    std::vector<std::string> kept = journals(db);
    ASSERT_EQ(kept.size(), 1u);
    const std::string copy = work.file("journal.copy");
    ASSERT_EQ(std::system(("cp '" + kept[0] + "' '" + copy + "'").c_str()), 0);

    for (int time = 1; time <= 2; ++time) {
        SCOPED_TRACE(time);
        Process report(kFleet, {"report", "--db", db}, {});
        Outcome moved = report.finish(kRunMs);
        EXPECT_EQ(moved.code, 0) << moved.err;
        EXPECT_NE(moved.err.find(time == 1 ? "moved 2 rows" : "moved 0 rows"), std::string::npos)
            << moved.err;
        if (time == 2) {
            EXPECT_NE(moved.err.find("(2 were in it already)"), std::string::npos) << moved.err;
        }
        // "units U in R runs", or "units R" when each ran once.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(moved.out, m,
                                      std::regex(R"(units (\d+)(?: in (\d+) runs)?, succeeded )" +
                                                 std::to_string(before) + ", failed 2")))
            << moved.out;
        EXPECT_EQ(m[2].matched ? m[2].str() : m[1].str(), std::to_string(2 + before)) << moved.out;
        std::vector<Row> rows = read_runs(db);
        ASSERT_EQ(rows.size(), 2 + before);
        EXPECT_EQ(row_of(rows, a)["status"], "27");
        EXPECT_EQ(row_of(rows, b)["status"], "27");
        EXPECT_NE(row_of(rows, b)["message"].find("ERROR(27)"), std::string::npos);
        EXPECT_TRUE(journals(db).empty());
        // Put back, as a crash before its removal would have left it.
        ASSERT_EQ(
            std::system(
                ("mkdir -p '" + db + ".journal' && cp '" + copy + "' '" + kept[0] + "'").c_str()),
            0);
    }
    // And the next run takes it once too.
    Process next(kFleet, {"--db", db, "modem"}, fleet_env(work));
    Outcome n = next.finish(kRunMs);
    EXPECT_EQ(n.code, 0) << n.err;
    EXPECT_EQ(read_runs(db).size(), 3 + before);
    EXPECT_TRUE(journals(db).empty());
}

INSTANTIATE_TEST_SUITE_P(File, RealRecordGone, ::testing::ValuesIn(kGone), PrintGone);

// Another gev-fleet (or report) on the database while a run goes on leaves
// that run's journal alone: its units are running, not lost.
TEST(RealRecord, RunningSessionsJournalIsLeftAlone) {
    TempDir work;
    const std::string db = work.file("line.db");
    const std::string a = slow_unit(2);
    Process running(kFleet, {"--db", db, a}, fleet_env(work, "real"));
    ASSERT_TRUE(wait_count(running, " stage erase", 1, kRunMs)) << running.out();
    ASSERT_EQ(journals(db).size(), 1u);
    const std::string held = journals(db)[0];
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--db", db, "modem"}, {"report", "--db", db}}) {
        SCOPED_TRACE(args[0]);
        Process other(kFleet, args, fleet_env(work));
        Outcome o = other.finish(kRunMs);
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.err.find("was running when"), std::string::npos) << o.err;
        EXPECT_TRUE(exists(held));
    }
    std::vector<Row> rows = read_runs(db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["port"], "modem");
    Outcome r = running.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.err;
    rows = read_runs(db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(row_of(rows, a)["status"], "27");
    EXPECT_TRUE(journals(db).empty());
}

// gev-fleet killed (SIGKILL) while units run: the next gev-fleet finds each
// unit that began and has no row, and records it with status -1, and with
// who it was (its serial, station, operator, session and try) from its
// begin line.
TEST(RealRecord, KilledRunIsFoundByTheNextOne) {
    TempDir work;
    const std::string db = work.file("line.db");
    const std::string a = slow_unit(3), b = slow_unit(3);
    work.write("serials", "modem-1 SN-A\nmodem-2 SN-B\n");
    Process fleet(kFleet,
                  {"--rate", "115200", "--db", db, "--serials", work.file("serials"), "--station",
                   "bench 7", "--operator", "kim", a, b},
                  fleet_env(work, "real"));
    ASSERT_TRUE(wait_count(fleet, " stage erase", 2, kRunMs)) << fleet.out();
    fleet.send_signal(SIGKILL);
    Outcome killed = fleet.finish(kRunMs);
    ASSERT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(read_runs(db).size(), 0u);
    ASSERT_EQ(journals(db).size(), 1u);

    Process next(kFleet, {"--db", db, "modem"}, fleet_env(work));
    Outcome n = next.finish(kRunMs);
    EXPECT_EQ(n.code, 0) << n.err;
    EXPECT_EQ(count(n.err, "was running when its gev-fleet ended"), 2u) << n.err;
    std::vector<Row> rows = read_runs(db);
    ASSERT_EQ(rows.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Row& r = rows[static_cast<size_t>(i)];
        EXPECT_EQ(r.at("port"), a);
        EXPECT_EQ(r.at("unit"), "modem-" + std::to_string(i + 1));
        EXPECT_EQ(r.at("status"), "-1");
        EXPECT_EQ(r.at("rate"), "115200");
        EXPECT_TRUE(std::regex_match(r.at("started"), kIsoUtc)) << r.at("started");
        EXPECT_EQ(r.at("message").rfind("gev-fleet: ", 0), 0u) << r.at("message");
        EXPECT_NE(r.at("message").find("gev-fleet ended while the unit ran"), std::string::npos);
        EXPECT_EQ(r.at("serial"), i == 0 ? "SN-A" : "SN-B");
        EXPECT_EQ(r.at("station"), "bench 7");
        EXPECT_EQ(r.at("operator"), "kim");
        EXPECT_EQ(r.at("try"), "1");
        EXPECT_FALSE(r.at("session").empty());
    }
    EXPECT_EQ(rows[2].at("status"), "0");
    EXPECT_TRUE(journals(db).empty());
    Process again(kFleet, {"report", "--db", db}, {});
    EXPECT_EQ(again.finish(kRunMs).code, 0);
    EXPECT_EQ(read_runs(db).size(), 3u);
}

// The disk under the database fills after the start (a small tmpfs): no row
// is lost, and none that is not stored passes as stored.
TEST(RealRecord, FullDiskLosesNoRow) {
    TempDir work;
    const std::string disk = work.file("disk");
    mkdir(disk.c_str(), 0755);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "no tmpfs mount here: " << strerror(errno);
    Undo unmount{[disk] { umount2(disk.c_str(), MNT_DETACH); }};
    const std::string db = disk + "/line.db";
    const std::string a = slow_unit(1), b = slow_unit(2);
    Process fleet(kFleet, {"--db", db, "--traces", work.file("traces"), a, b},
                  fleet_env(work, "real"));
    ASSERT_TRUE(wait_count(fleet, " stage erase", 2, kRunMs)) << fleet.out();
    const std::string filler = disk + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string block(65536, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    for (int i = 0; i < 64 && write(fd, block.data(), 512) > 0; ++i) {
    }
    close(fd);
    Outcome r = fleet.finish(kRunMs);
    const size_t stored = read_runs(db).size();
    EXPECT_EQ(r.code, stored == 2 ? 1 : 3) << r.err << r.out;
    if (stored < 2) {
        EXPECT_NE(r.out.find("not yet in the database: " + std::to_string(2 - stored)),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.err.find("is not in the database yet"), std::string::npos) << r.err;
    }
    unlink(filler.c_str());
    Process report(kFleet, {"report", "--db", db}, {});
    Outcome moved = report.finish(kRunMs);
    EXPECT_EQ(moved.code, 0) << moved.err;
    std::vector<Row> rows = read_runs(db);
    ASSERT_EQ(rows.size(), 2u) << r.err;
    EXPECT_EQ(row_of(rows, a)["status"], "27");
    EXPECT_EQ(row_of(rows, b)["status"], "27");
    EXPECT_TRUE(journals(db).empty());
    std::cerr << "stored during the run: " << stored << " of 2\n";
}

}  // namespace
