// One unit as gev-fleet runs it: what counts as a success, the cause of a
// unit that could not start, the trace it keeps, the port it hands gev, and
// what becomes of its gev when gev-fleet itself dies or the device goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "fleet/fleet.h"

namespace {

using namespace fleet_test;
using support::Outcome;
using support::Process;

constexpr int kRunMs = 60'000;
constexpr int kStartMs = 10'000;

// An executable /bin/sh script `name` in `work`; GEV in `body` is the real gev.
std::string script(const TempDir& work, const std::string& name, const std::string& body) {
    std::string text = body;
    for (size_t at = text.find("GEV"); at != std::string::npos; at = text.find("GEV", at))
        text.replace(at, 3, kGev);
    const std::string path = work.file(name);
    work.write(name, "#!/bin/sh\n" + text + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    return names;
}

off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string contents(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// What a unit's gev is, and the row gev-fleet makes of it.
struct Success {
    const char* name;
    std::string gev;  // a script body; empty: the real gev
    std::string port;
    int status;
    std::string message;  // the row's message holds this
    int bad_lines;        // as the message counts them; 0: no count said
};

std::string PrintSuccess(const ::testing::TestParamInfo<Success>& info) {
    return info.param.name;
}

// Lines on gev's progress channel (descriptor 3) before the real gev runs.
std::string first(const std::vector<std::string>& lines) {
    std::string body;
    for (const std::string& l : lines) body += "printf '%s\\n' '" + l + "' >&3\n";
    return body + "exec GEV \"$@\"";
}

const Success kSuccesses[] = {
    {"real_gev", "", "modem", 0, "Modem reports successful download!", 0},
    {"exit_0_says_nothing", "exit 0", "modem", 125,
     "gev-fleet: gev exited 0 without reporting a download", 0},
    {"exit_0_no_firmware",
     "GEV \"$@\" 3>/dev/null\necho '{\"event\":\"end\",\"status\":0,\"exit\":0}' >&3", "modem", 125,
     "gev-fleet: gev exited 0 without naming the firmware it carried", 0},
    {"exit_0_but_end_says_3",
     "GEV \"$@\" 3>/dev/null\necho '{\"event\":\"start\",\"firmware\":\"x\"}' >&3\n"
     "echo '{\"event\":\"end\",\"status\":3,\"exit\":3}' >&3",
     "modem", 125, "gev-fleet: gev exited 0 but reported exit 3", 0},
    {"stage_not_a_string", first({R"({"event":"stage","stage":5})"}), "modem", 0,
     "Modem reports successful download! [1 progress line not understood]", 1},
    {"every_kind_of_bad_line",
     first({"not json", "[1,2]", R"({"event":5})", R"({"event":"bytes","sent":"x","total":3})",
            R"({"event":"bytes","sent":9,"total":3})",
            R"({"event":"stage","stage":"erase","phase":7})",
            R"({"event":"end","status":"0","exit":0})", R"({"event":"identification"})"}),
     "modem", 0, "Modem reports successful download! [8 progress lines not understood]", 8},
    {"a_line_too_long", "head -c 100000 /dev/zero | tr '\\0' x >&3\necho >&3\nexec GEV \"$@\"",
     "modem", 0, "Modem reports successful download! [1 progress line not understood]", 1},
    {"an_event_not_yet_known", first({R"({"event":"weather","sky":"blue"})"}), "modem", 0,
     "Modem reports successful download!", 0},
    {"a_line_after_the_end",
     "GEV \"$@\"\nrc=$?\necho '{\"event\":\"start\",\"firmware\":\"again\"}' >&3\nexit $rc",
     "modem:fault=bad-crc", 25, "ERROR(25) Modem reports bad CRC [1 progress line not understood]",
     1},
};

class Successes : public ::testing::TestWithParam<Success> {};

// gev's exit code alone is not a success, and no line on its channel stops
// gev-fleet: the other unit gets its row and the working directory goes.
TEST_P(Successes, AreGevsExitAndItsChannelsWord) {
    const Success& c = GetParam();
    TempDir work;
    auto env = fleet_env(work);
    if (!c.gev.empty()) env["GEV_FLEET_GEV"] = script(work, "gev.sh", c.gev);
    Process fleet(kFleet, {"--db", work.file("line.db"), c.port, "modem:fault=silent"}, env);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.out << r.err;  // the silent one fails in every case
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 2u) << r.out << r.err;
    Row row = row_of(rows, c.port);
    EXPECT_EQ(row["status"], std::to_string(c.status));
    EXPECT_NE(row["message"].find(c.message), std::string::npos) << row["message"];
    if (c.bad_lines == 0) {
        EXPECT_EQ(row["message"].find("not understood"), std::string::npos);
    }
    if (c.status == 0) {
        EXPECT_FALSE(row["firmware"].empty());
    }
    EXPECT_NE(row_of(rows, "modem:fault=silent")["status"], "0");  // it never answers
    for (const std::string& e : entries(work.path))
        EXPECT_EQ(e.rfind("gev-fleet.", 0), std::string::npos) << e << " left behind";
}

INSTANTIATE_TEST_SUITE_P(Units, Successes, ::testing::ValuesIn(kSuccesses), PrintSuccess);

// A unit whose gev cannot run says why, as the child found it.
struct Cause {
    const char* name;
    std::string gev;      // what GEV_FLEET_GEV names: "script", "garbage", "dir"
    int open_files;       // > 0: gev-fleet runs under ulimit -n this
    std::string because;  // every refused row says this
};

std::string PrintCause(const ::testing::TestParamInfo<Cause>& info) {
    return info.param.name;
}

const Cause kCauses[] = {
    {"not_a_program", "garbage", 0, "cannot run gev: execv: Exec format error"},
    {"interpreter_missing", "script", 0, "cannot run gev: execv: No such file or directory"},
    {"a_directory", "dir", 0, "cannot run gev: execv: Permission denied"},
    {"too_few_descriptors", "", 30, "Too many open files"},
    {"fewer_still", "", 24, "Too many open files"},
};

class Causes : public ::testing::TestWithParam<Cause> {};

TEST_P(Causes, AreSaidAsTheChildFoundThem) {
    const Cause& c = GetParam();
    TempDir work;
    auto env = fleet_env(work);
    if (c.gev == "garbage") {
        work.write("gev", "not a program\n");
        chmod(work.file("gev").c_str(), 0755);
        env["GEV_FLEET_GEV"] = work.file("gev");
    } else if (c.gev == "script") {
        work.write("gev", "#!/no/such/interpreter\n");
        chmod(work.file("gev").c_str(), 0755);
        env["GEV_FLEET_GEV"] = work.file("gev");
    } else if (c.gev == "dir") {
        mkdir(work.file("gev").c_str(), 0755);
        env["GEV_FLEET_GEV"] = work.file("gev");
    }
    const int units = c.open_files > 0 ? 20 : 2;
    std::vector<std::string> args = {
        "-c", "ulimit -n " + std::to_string(c.open_files) + " 2>/dev/null; exec \"$0\" \"$@\"",
        kFleet, "--db", work.file("line.db")};
    if (c.open_files == 0) args[1] = "exec \"$0\" \"$@\"";
    for (int i = 0; i < units; ++i) args.push_back("modem");
    Process fleet("/bin/sh", args, env);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), static_cast<size_t>(units)) << r.err;
    int refused = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.at("unit"));
        if (row.at("status") == "0") continue;
        ++refused;
        EXPECT_EQ(row.at("status"), "2") << row.at("message");
        EXPECT_NE(row.at("message").find(c.because), std::string::npos) << row.at("message");
    }
    EXPECT_GT(refused, 0);
    if (c.open_files == 0) {
        EXPECT_EQ(refused, units);
    }
}

INSTANTIATE_TEST_SUITE_P(Start, Causes, ::testing::ValuesIn(kCauses), PrintCause);

// The descriptors gev-fleet holds, and whether one is its inotify watch.
int open_descriptors(pid_t pid, bool& watching) {
    int n = 0;
    watching = false;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        ++n;
        std::error_code link;
        if (std::filesystem::read_symlink(e.path(), link).string() == "anon_inode:inotify")
            watching = true;
    }
    return n;
}

// A unit whose pipes cannot all be made is refused, and the ones that were
// made are closed: gev-fleet holds as many descriptors as before it.
TEST(Start, PipesThatCannotBeMadeLeaveNoDescriptorOpen) {
    TempDir work;
    mkdir(work.file("by-id").c_str(), 0700);
    Process fleet(kFleet, {"--db", work.file("line.db"), "--watch", work.file("by-id")},
                  fleet_env(work));
    bool watching = false;
    int before = 0;
    const long long deadline = support::now_ms() + kRunMs;
    while (!watching && support::now_ms() < deadline) {
        before = open_descriptors(fleet.pid(), watching);
        if (!watching) usleep(10'000);
    }
    ASSERT_TRUE(watching);
    // Room for two pipes of a unit's four: the third cannot be made.
    rlimit limit{};
    ASSERT_EQ(prlimit(fleet.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = static_cast<rlim_t>(before + 5);
    if (prlimit(fleet.pid(), RLIMIT_NOFILE, &limit, nullptr) != 0 && errno == EPERM)
        GTEST_SKIP() << "not allowed to lower another process's limit of open files";
    ASSERT_EQ(prlimit(fleet.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    ASSERT_EQ(limit.rlim_cur, static_cast<rlim_t>(before + 5));
    for (const char* entry : {"usb-A", "usb-B", "usb-C"}) {
        SCOPED_TRACE(entry);
        const std::string link = work.file(std::string("by-id/") + entry);
        ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
        ASSERT_TRUE(fleet.wait_for_output(std::string(entry) + " " + link + " end 2 ", kRunMs))
            << fleet.out();
        bool still = false;
        EXPECT_EQ(open_descriptors(fleet.pid(), still), before);
    }
    fleet.send_signal(SIGINT);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.err;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 3u);
    for (const Row& row : rows)
        EXPECT_EQ(row.at("message"), "gev-fleet: pipe: Too many open files") << row.at("unit");
}

// The kept trace's name as a person reads it: when, which unit, how it ended.
std::string trace_name(long long ms, const std::string& unit, int status) {
    time_t s = static_cast<time_t>(ms / 1000);
    struct tm u;
    gmtime_r(&s, &u);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d-%02d-%02d.%03lldZ", u.tm_year + 1900,
                  u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, ms % 1000);
    return std::string(text) + "_" + unit + "_status-" + std::to_string(status) + ".trace";
}

long long wall_ms() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Two runs of one unit name that fail into one traces directory where every
// name they could take is already a file: each trace gets a name of its
// own, and no file there is written over.
TEST(Traces, KeptUnderANameOfTheirOwnAndNeverOverAnother) {
    TempDir work;
    const std::string traces = work.file("traces");
    ASSERT_EQ(mkdir(traces.c_str(), 0755), 0);
    std::set<std::string> taken;
    const long long now = wall_ms();
    for (long long ms = now - 1000; ms < now + 20'000; ++ms) {
        const std::string name = trace_name(ms, "modem-1", 25);
        taken.insert(name);
        close(open((traces + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    }
    std::vector<std::string> args = {"--traces", traces, "modem:fault=bad-crc"};
    auto a_args = args, b_args = args;
    a_args.insert(a_args.begin(), {"--db", work.file("a.db")});
    b_args.insert(b_args.begin(), {"--db", work.file("b.db")});
    Process a(kFleet, a_args, fleet_env(work)), b(kFleet, b_args, fleet_env(work));
    Outcome ra = a.finish(kRunMs), rb = b.finish(kRunMs);
    ASSERT_EQ(ra.code, 1) << ra.err;
    ASSERT_EQ(rb.code, 1) << rb.err;
    const std::string kept_a = read_runs(work.file("a.db")).at(0).at("trace");
    const std::string kept_b = read_runs(work.file("b.db")).at(0).at("trace");
    EXPECT_NE(kept_a, kept_b);
    const std::regex readable(
        R"(^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}Z_modem-1_status-25-\d+\.trace$)");
    for (const std::string& kept : {kept_a, kept_b}) {
        SCOPED_TRACE(kept);
        const std::string name = std::filesystem::path(kept).filename().string();
        EXPECT_EQ(kept, traces + "/" + name);
        EXPECT_TRUE(std::regex_match(name, readable));
        EXPECT_EQ(taken.count(name), 0u);
        EXPECT_GT(size_of(kept), 0);
    }
    for (const std::string& name : entries(traces)) {
        if (taken.count(name) != 0) {
            ASSERT_EQ(size_of(traces + "/" + name), 0) << name;
        }
    }
    EXPECT_EQ(entries(traces).size(), taken.size() + 2);
}

// Traces on another file system than the working directories: copied, and
// the copy is the whole trace (a virtual-clock trace is the same run after
// run, so the one kept by a rename is the reference).
TEST(Traces, OnAnotherFileSystemAreCopiedWhole) {
    TempDir work;
    char other[] = "/dev/shm/gev-test-XXXXXX";
    if (mkdtemp(other) == nullptr) GTEST_SKIP() << "no /dev/shm to keep traces on";
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{other};
    struct stat here, there;
    ASSERT_EQ(stat(work.path.c_str(), &here), 0);
    ASSERT_EQ(stat(other, &there), 0);
    if (here.st_dev == there.st_dev)
        GTEST_SKIP() << work.path << " and " << other << " are on one file system";

    std::string kept[2];
    const std::string dirs[2] = {work.file("traces"), other};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(dirs[i]);
        const std::string db = work.file("line" + std::to_string(i) + ".db");
        Process fleet(kFleet, {"--db", db, "--traces", dirs[i], "modem:fault=bad-crc"},
                      fleet_env(work));
        Outcome r = fleet.finish(kRunMs);
        ASSERT_EQ(r.code, 1) << r.err;
        kept[i] = read_runs(db).at(0).at("trace");
        ASSERT_EQ(kept[i].rfind(dirs[i] + "/", 0), 0u) << kept[i];
    }
    const std::string reference = contents(kept[0]);
    EXPECT_GT(reference.size(), 0u);
    EXPECT_EQ(contents(kept[1]), reference);
    EXPECT_EQ(entries(other).size(), 1u);  // no probe, no half copy
}

// A traces directory that cannot be written is refused before any unit
// starts; one that is missing is made.
// Another gev-fleet's working folder that is still being made (no mark that
// its lock is held yet), or whose lock is held, is never taken back: only a
// marked folder whose lock is free is an orphan.
TEST(Start, AnotherFleetsWorkingFolderIsLeftAlone) {
    TempDir work, record;
    const std::string making = work.file("gev-fleet.making"), held = work.file("gev-fleet.held");
    ASSERT_EQ(mkdir(making.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((making + "/unit-1").c_str(), 0700), 0);
    std::ofstream(making + "/unit-1/trace") << "0.000000000 COM2 rate 57600\n";
    ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
    std::ofstream(held + "/.held");
    int lock = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    Process fleet(kFleet, {"--db", record.file("line.db"), "modem"}, fleet_env(work));
    Outcome r = fleet.finish(kRunMs);
    close(lock);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("took back"), std::string::npos) << r.err;
    EXPECT_GT(size_of(making + "/unit-1/trace"), 0);
    EXPECT_EQ(access((held + "/.held").c_str(), F_OK), 0);
}

TEST(Traces, UnwritableDirectoryIsRefusedBeforeAnyUnit) {
    TempDir work;
    work.write("a-file", "");
    for (const std::string& dir : {work.file("a-file"), work.file("no/such/dir"),
                                   std::string("/proc/gev-fleet-traces"), std::string("/sys")}) {
        SCOPED_TRACE(dir);
        Process fleet(kFleet, {"--db", work.file("line.db"), "--traces", dir, "modem"},
                      fleet_env(work));
        Outcome r = fleet.finish(kRunMs);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(dir), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("no unit was started"), std::string::npos) << r.err;
        EXPECT_TRUE(read_runs(work.file("line.db")).empty());
    }
    Process fleet(kFleet, {"--db", work.file("line.db"), "--traces", work.file("made"), "modem"},
                  fleet_env(work));
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(work.file("made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(entries(work.file("made")).empty());  // the proof of writing is gone
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = contents("/proc/" + name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        if (rest >> state >> ppid && ppid == parent) found.push_back(std::stoi(name));
    }
    return found;
}

// gev-fleet killed outright mid-run: each gev is told to end (SIGTERM) and
// ends by it in order, within seconds; what is left is gev-fleet's working
// directory with each unit's trace in it.
TEST(RealLine, KilledFleetLeavesNoGevRunning) {
    TempDir work, record;
    // The orphans come to this test, which can then see how each one ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Process fleet(kFleet, {"--db", record.file("line.db"), "modem:erase=60", "modem:erase=60"},
                  fleet_env(work, "real"));
    ASSERT_TRUE(wait_count(fleet, " stage erase", 2, kRunMs)) << fleet.out() << fleet.err();
    std::vector<pid_t> gevs = children_of(fleet.pid());
    ASSERT_EQ(gevs.size(), 2u);
    fleet.send_signal(SIGKILL);
    fleet.finish(kStartMs);
    const long long deadline = support::now_ms() + 30'000;
    for (pid_t gev : gevs) {
        SCOPED_TRACE(gev);
        int status = 0;
        pid_t r = 0;
        while ((r = waitpid(gev, &status, WNOHANG)) == 0 && support::now_ms() < deadline)
            usleep(20'000);
        if (r == 0) {
            kill(gev, SIGKILL);
            waitpid(gev, &status, 0);
            ADD_FAILURE() << "gev still running 30 s after gev-fleet died";
            continue;
        }
        ASSERT_EQ(r, gev);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::vector<std::string> left = entries(work.path);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("gev-fleet.", 0), 0u) << left[0];
    for (const char* unit : {"unit-1", "unit-2"}) {
        const std::string trace = work.file(left[0] + "/" + unit + "/trace");
        EXPECT_GT(size_of(trace), 0) << trace;
    }

    // The next gev-fleet takes the folder back and keeps both traces.
    Process next(kFleet, {"--db", record.file("line.db"), "modem"}, fleet_env(work));
    Outcome r = next.finish(kRunMs);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("took back " + work.file(left[0]) +
                         ", left by a gev-fleet that ended "
                         "while its units ran; 2 trace(s) kept"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(entries(work.path).empty()) << entries(work.path).size();
    std::vector<std::string> kept = entries(record.file("gev-fleet-traces"));
    int orphans = 0;
    for (const std::string& name : kept) orphans += name.rfind("orphan_" + left[0], 0) == 0;
    EXPECT_EQ(orphans, 2) << kept.size();
}

// The device gone mid-run: said as gev says it, before the unit ends, and
// the row says when and in what stage.
TEST(RealLine, LostDeviceIsSaidAsItGoes) {
    TempDir work;
    Vmodem slow = start_vmodem({"--pty", work.file("m"), "erase=0.5", "program=10000"});
    ASSERT_FALSE(slow.slave.empty());
    Process fleet(kFleet, {"--rate", "115200", "--db", work.file("line.db"), work.file("m")},
                  fleet_env(work, "real"));
    ASSERT_TRUE(wait_count(fleet, " stage loader", 1, kRunMs)) << fleet.out();
    slow.process->send_signal(SIGKILL);
    slow.process->finish(kStartMs);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.err;
    const size_t lost = r.out.find(" lost during loader\n");
    ASSERT_NE(lost, std::string::npos) << r.out;
    EXPECT_LT(lost, r.out.find(" end ")) << r.out;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0]["status"], "0");
    EXPECT_TRUE(std::regex_search(
        rows[0]["message"],
        std::regex(R"(\(lost its device \d+\.\d s in, during loader \(phase 1\)\)$)")))
        << rows[0]["message"];
}

// A unit's time ends when its gev is reaped, not when the last one holding
// its pipes lets go.
TEST(RealLine, SecondsEndAtTheReaping) {
    TempDir work;
    auto env = fleet_env(work);
    env["GEV_FLEET_GEV"] = script(work, "gev.sh", "GEV \"$@\"\nrc=$?\nsleep 4 &\nexit $rc");
    const long long began = support::now_ms();
    Process fleet(kFleet, {"--db", work.file("line.db"), "modem"}, env);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_GE(support::now_ms() - began, 4000) << "the pipes were not held";
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_LT(std::stod(rows[0]["seconds"]), 3.0);
}

// Ports as gev cannot take them: relative to gev-fleet's directory (gev runs
// in the unit's own), or with a comma (gev's wiring splits on it).
struct PortCase {
    const char* name;
    std::string link;  // a vmodem pty's link made in the run's directory; empty: none
    std::string port;  // as given to gev-fleet, run in that directory
    std::string status;
    std::string message;  // the row's message holds this
};

std::string PrintPort(const ::testing::TestParamInfo<PortCase>& info) {
    return info.param.name;
}

const PortCase kPorts[] = {
    {"relative", "m1", "m1", "25", "ERROR(25) Modem reports bad CRC"},
    {"dot_relative", "m2", "./sub/../m2", "25", "ERROR(25) Modem reports bad CRC"},
    {"comma_resolved", "tray,1", "tray,1", "25", "ERROR(25) Modem reports bad CRC"},
    {"comma_in_the_device", "", "plain,file", "2",
     "has a comma, which gev takes for a setting, and so has its device"},
    {"comma_missing", "", "no,such", "2",
     "has a comma, which gev takes for a setting, and cannot be resolved"},
};

class Ports : public ::testing::TestWithParam<PortCase> {};

TEST_P(Ports, RealLineReachTheirDevice) {
    const PortCase& c = GetParam();
    TempDir work;
    mkdir(work.file("sub").c_str(), 0755);
    work.write("plain,file", "");
    Vmodem modem;
    if (!c.link.empty()) {
        modem = start_vmodem({"--pty", work.file(c.link), "fault=bad-crc"});
        ASSERT_FALSE(modem.slave.empty());
    }
    Process fleet(kFleet, {"--rate", "115200", "--db", work.file("line.db"), c.port},
                  fleet_env(work, "real"), "", work.path);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 1u) << r.err;
    EXPECT_EQ(rows[0]["port"], c.port);
    EXPECT_EQ(rows[0]["status"], c.status) << rows[0]["message"];
    EXPECT_NE(rows[0]["message"].find(c.message), std::string::npos) << rows[0]["message"];
    EXPECT_TRUE(entries(work.file("gev-fleet-traces")).size() == (c.status == "2" ? 0u : 1u));
    if (modem.process) modem.process->finish(kStartMs);
}

INSTANTIATE_TEST_SUITE_P(RealLine, Ports, ::testing::ValuesIn(kPorts), PrintPort);

// A port gev refuses: its empty trace is not kept.
TEST(RealLine, RefusedPortKeepsNoEmptyTrace) {
    TempDir work;
    Process fleet(kFleet, {"--db", work.file("line.db"), work.file("absent")},
                  fleet_env(work, "real"));
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.err;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 1u);
    Row refused = row_of(rows, work.file("absent"));
    EXPECT_EQ(refused["status"], "2");
    EXPECT_EQ(refused["trace"], "");
    EXPECT_TRUE(entries(work.file("gev-fleet-traces")).empty());
}

}  // namespace
