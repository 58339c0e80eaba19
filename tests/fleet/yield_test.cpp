// A unit's identity, the yield report, retries and station profiles, with
// the real gev-fleet on real SQLite files: serials given, read from a file
// or scanned (a pipe standing for the scanner) and the mix-ups a line makes;
// a record of today's schema migrated with its rows; a report over thousands
// of rows against a count made here; retries with faults that fail a first
// try; a profile's every key, a bad key and a firmware that differs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "fleet/fleet.h"
#include "fleet/serials.h"
#include "fleet/view.h"
#include "images/identity.h"

namespace {

using namespace fleet_test;
using support::Outcome;
using support::Process;

// The upper limit for one child process to finish, two minutes in milliseconds, and the default
// patience of wait_for. It only bounds a hang: finish and wait_for are expected to return as soon
// as their condition is met.
constexpr int kRunMs = 120'000;

// Reads the schema version through a separate read-only connection, so looking at a missing file
// does not create it. Returns -1 when the open, the prepare or the step fails, which keeps a
// failure apart from 0, the value SQLite gives for a database whose version was not set.
int user_version(const std::string& db) {
    sqlite3* h = nullptr;
    int v = -1;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        v = sqlite3_column_int(s, 0);
    // Reached on success and failure alike. The statement goes before the connection, since
    // sqlite3_close refuses to close while a statement is open; both calls accept null, so a
    // failed open or prepare needs no branch of its own.
    sqlite3_finalize(s);
    sqlite3_close(h);
    return v;
}

// Counts overlapping matches, since each search resumes one character after the last hit: "aa" is
// found twice in "aaa". The words counted in these tests cannot overlap themselves, so there the
// result is the plain number of occurrences.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- serial sources ----

struct SerialCase {
    const char* name;
    // The word "@serials" is a placeholder that the test body replaces with the path of the
    // serials file in its temporary folder, as the path is not known when the table is built.
    std::vector<std::string> args;  // after --db
    std::string input;              // standard input: what was scanned
    std::string file;               // serials.txt, when not empty
    // The exit code. In this table 0 goes with rows that all passed, 1 with a run that recorded a
    // refused unit, and 2 with a command refused as a whole, which leaves no row.
    int code;
    // The order is that of the port names as text, not of the command line: "modem" sorts before
    // "modem:erase=1". It must have as many entries as statuses, because both are read with the
    // same index.
    std::vector<std::string> serials;  // each row's, in the order of their ports; empty: no row
    std::vector<std::string> statuses;
    std::string said;  // on standard error or output
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of SerialCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const SerialCase& c, std::ostream* os) {
    *os << c.name;
}

// In the first case the port itself holds an equals sign: "modem:erase=1=SN000001" must give port
// "modem:erase=1" the serial SN000001, so the last sign is the one that divides them. The ports
// are also given in the reverse of their sorted order, which is why SN000002 is expected first.
// Status "2" marks a row for a unit that was refused for want of a serial.
const SerialCase kSerialCases[] = {
    {"per_port_on_the_command_line",
     {"--serial", "modem:erase=1=SN000001", "--serial", "modem=SN000002", "modem:erase=1", "modem"},
     "",
     "",
     0,
     {"SN000002", "SN000001"},
     {"0", "0"},
     ""},
    {"from_a_file_by_slot",
     {"--serials", "@serials", "modem", "modem:erase=1"},
     "",
     "# tray 1\nmodem SN000010\nmodem:erase=1 SN000011\n",
     0,
     {"SN000010", "SN000011"},
     {"0", "0"},
     ""},
    {"a_file_that_names_a_serial_twice",
     {"--serials", "@serials", "modem"},
     "",
     "modem SN1\nmodem:x SN1\n",
     2,
     {},
     {},
     "line 2: the serial SN1 is named twice"},
    {"a_given_serial_that_fails_the_pattern",
     {"--serial-pattern", "SN[0-9]{6}", "--serial", "modem=XX1", "modem"},
     "",
     "",
     2,
     {},
     {},
     "does not match the station's serial pattern"},
    {"scanned_in_the_order_of_the_ports",
     {"--scan", "modem", "modem:erase=1"},
     "SN000101\nSN000102\n",
     "",
     0,
     {"SN000101", "SN000102"},
     {"0", "0"},
     "scan the serial of the unit on modem"},
    {"a_scan_that_fails_the_pattern_is_scanned_again",
     {"--scan", "--serial-pattern", "SN[0-9]{6}", "modem"},
     "garbage\nSN000201\n",
     "",
     0,
     {"SN000201"},
     {"0"},
     "serial garbage refused: it does not match"},
    {"input_that_ends_before_a_serial",
     {"--scan", "modem", "modem:erase=1"},
     "SN000301\n",
     "",
     1,
     {"SN000301", ""},
     {"0", "2"},
     "standard input ended before its serial was scanned"},
    {"one_serial_on_two_ports",
     {"--serial", "modem=SN7", "--serial", "modem:erase=1=SN7", "modem", "modem:erase=1"},
     "",
     "",
     2,
     {},
     {},
     "the serial SN7 is given for another port"},
    {"a_pattern_and_a_unit_without_a_serial",
     {"--serial-pattern", "SN.*", "modem"},
     "",
     "",
     1,
     {""},
     {"2"},
     "the station takes units by their serial"},
};

class SerialSources : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialSources, EachRowNamesItsUnitOrTheRunStopsSayingWhy) {
    const SerialCase& c = GetParam();
    TempDir work;
    const std::string db = work.file("line.db");
    std::vector<std::string> args = {"--db", db};
    // Only the path is filled in here. The file itself is written on the next line, and only for a
    // case that has text for it, but in either case before the process starts and could read it.
    for (const std::string& a : c.args) args.push_back(a == "@serials" ? work.file("serials") : a);
    if (!c.file.empty()) work.write("serials", c.file);
    Process fleet(kFleet, args, fleet_env(work), c.input);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // An empty text means the case expects no particular message. Both streams are searched, so a
    // case does not depend on whether the words go to standard output or standard error.
    if (!c.said.empty()) {
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    }
    std::vector<Row> rows = read_runs(db);
    // Sorting by port gives each row a fixed place whatever order the units finished in, so the
    // table can list its expectations by index.
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.at("port") < b.at("port"); });
    // Fatal on purpose: the loop below indexes the expected lists by row, and an extra row would
    // read past their end. For the cases refused with code 2 this is also the check that no row
    // was written.
    ASSERT_EQ(rows.size(), c.serials.size()) << r.out << r.err;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].at("serial"), c.serials[i]);
        EXPECT_EQ(rows[i].at("status"), c.statuses[i]);
        // Each case starts with an empty record and gives a serial to at most one unit that gets a
        // row, so even a refused unit counts as its first try.
        EXPECT_EQ(rows[i].at("try"), "1");
    }
}

INSTANTIATE_TEST_SUITE_P(Serials, SerialSources, ::testing::ValuesIn(kSerialCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same serial flashed again is a retest of that unit: its next try, in
// this run and in the next one; the station, operator and session are kept.
TEST(SerialSources, ASerialFlashedAgainIsARetestOfThatUnit) {
    TempDir work;
    const std::string db = work.file("line.db");
    // The serial follows the whole port word, fault included, so "modem:fault=bad-crc=SN42" names
    // the port "modem:fault=bad-crc". The fault makes this run fail, which the report at the end
    // needs for its first pass of 0.
    Process first(kFleet,
                  {"--db", db, "--station", "bench 1", "--operator", "ann", "--serial",
                   "modem:fault=bad-crc=SN42", "modem:fault=bad-crc"},
                  fleet_env(work));
    Outcome a = first.finish(kRunMs);
    EXPECT_EQ(a.code, 1) << a.err;
    // The port word differs from the first run's while the serial is the same, so the try number
    // of 2 can only come from matching the serial. The operator is left out to exercise its
    // default.
    Process second(kFleet, {"--db", db, "--station", "bench 1", "--serial", "modem=SN42", "modem"},
                   fleet_env(work));
    Outcome b = second.finish(kRunMs);
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_NE(b.err.find("serial SN42 was flashed before (1 run): a retest, try 2"),
              std::string::npos)
        << b.err;
    std::vector<Row> rows = read_runs(db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("try"), "1");
    EXPECT_EQ(rows[1].at("try"), "2");
    EXPECT_EQ(rows[0].at("station"), "bench 1");
    EXPECT_EQ(rows[0].at("operator"), "ann");
    EXPECT_FALSE(rows[1].at("operator").empty());  // none given: the login
    EXPECT_FALSE(rows[0].at("session").empty());
    // The session belongs to a run, not to a unit: the two runs share a record, a station and a
    // serial, yet must be told apart.
    EXPECT_NE(rows[0].at("session"), rows[1].at("session"));
    // No station given: the host's name.
    Process third(kFleet, {"--db", work.file("other.db"), "modem"}, fleet_env(work));
    ASSERT_EQ(third.finish(kRunMs).code, 0);
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
    // a long one, a case in which POSIX does not promise a terminator.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(read_runs(work.file("other.db")).at(0).at("station"), host);
    Process report(kFleet, {"report", "--db", db, "--serial", "SN42"}, {});
    Outcome t = report.finish(kRunMs);
    // Traced from the two rows of SN42, failed then passed: one unit, its first run failed so
    // first pass is 0 of 1, its last run passed so final is 1 of 1, and two runs less one unit
    // make one retest.
    EXPECT_NE(t.out.find("all sessions: units 1, first pass 0 (0.0%), final 1 (100.0%), retests 1"),
              std::string::npos)
        << t.out;
}

// The pairing rule, step by step: every mix-up is caught and said.
struct PairingStep {
    // Selects which method of fleet::Pairing the step calls: scanned, appeared, vanished or tick.
    enum Kind { scan, appear, vanish, tick } kind;
    // A scan and a vanish use the first element only, so they need exactly one. An appear passes
    // the whole list, which is how two adapters seen in the same moment differ from two seen one
    // after the other. A tick leaves it empty.
    std::vector<std::string> what;  // a serial, entries, an entry
    // Seconds on a clock the test makes up and hands in, so a sixty second limit is tested without
    // waiting. A vanish does not use it.
    double at;
    // Each text is a prefix of the action it stands for, compared in order, and the count must
    // match exactly; an empty list demands that the step does nothing.
    std::vector<std::string> expect;  // "start ENTRY SERIAL", "refuse ENTRY", "say TEXT..."
};

struct PairingCase {
    const char* name;
    std::vector<PairingStep> steps;
};

void PrintTo(const PairingCase& c, std::ostream* os) {
    *os << c.name;
}

// The last step of most cases shows what state the mix-up left behind. After two adapters met one
// scan, adapter c has to wait, so SN1 was dropped with them; after two scans in a row adapter a
// has to wait, so neither serial was kept. The time limit includes its end: a scan at 0 still
// holds at 59 and is dropped at 60.
const PairingCase kPairings[] = {
    {"scan_then_adapter",
     {{PairingStep::scan, {"SN1"}, 0, {"say serial SN1 scanned"}},
      {PairingStep::appear, {"a"}, 1, {"start a SN1"}}}},
    {"adapter_then_scan",
     {{PairingStep::appear, {"a"}, 0, {"say a waits for its serial"}},
      {PairingStep::scan, {"SN1"}, 5, {"start a SN1"}}}},
    {"two_adapters_plugged_before_one_scan",
     {{PairingStep::appear, {"a"}, 0, {"say a waits"}},
      {PairingStep::appear, {"b"}, 1, {"refuse a", "refuse b"}},
      {PairingStep::scan, {"SN1"}, 2, {"say serial SN1 scanned"}}}},
    {"two_adapters_at_once_for_one_scan",
     {{PairingStep::scan, {"SN1"}, 0, {"say serial SN1"}},
      {PairingStep::appear, {"a", "b"}, 1, {"refuse a", "refuse b"}},
      {PairingStep::appear, {"c"}, 2, {"say c waits"}}}},
    {"a_scan_and_no_unit",
     {{PairingStep::scan, {"SN1"}, 0, {"say serial SN1 scanned"}},
      {PairingStep::tick, {}, 59, {}},
      {PairingStep::tick, {}, 60, {"say serial SN1 was scanned and no adapter came"}},
      {PairingStep::appear, {"a"}, 61, {"say a waits"}}}},
    {"two_scans_before_an_adapter",
     {{PairingStep::scan, {"SN1"}, 0, {"say serial SN1"}},
      {PairingStep::scan, {"SN2"}, 1, {"say two serials scanned (SN1, SN2)"}},
      {PairingStep::appear, {"a"}, 2, {"say a waits"}}}},
    {"unplugged_while_it_waits",
     {{PairingStep::appear, {"a"}, 0, {"say a waits"}},
      {PairingStep::vanish, {"a"}, 1, {"say a was unplugged while it waited"}},
      {PairingStep::scan, {"SN1"}, 2, {"say serial SN1 scanned"}},
      {PairingStep::appear, {"b"}, 3, {"start b SN1"}}}},
};

class Pairings : public ::testing::TestWithParam<PairingCase> {};

TEST_P(Pairings, AMixUpNeverPassesSilently) {
    // One object lives through all the steps of a case, since the rule under test is about what it
    // remembers between them. The 60 is the number of seconds a scanned serial waits for an
    // adapter, which the tick steps at 59 and 60 probe.
    fleet::Pairing pairing(60);
    int step = 0;
    for (const PairingStep& s : GetParam().steps) {
        SCOPED_TRACE(step++);
        std::vector<fleet::Pairing::Action> got;
        if (s.kind == PairingStep::scan) got = pairing.scanned(s.what[0], s.at);
        if (s.kind == PairingStep::appear) got = pairing.appeared(s.what, s.at);
        if (s.kind == PairingStep::vanish) got = pairing.vanished(s.what[0]);
        if (s.kind == PairingStep::tick) got = pairing.tick(s.at);
        std::vector<std::string> text;
        for (const auto& a : got) {
            using Kind = fleet::Pairing::Action::Kind;
            // Each action is turned into one line in the wording of the table. The explanation of
            // a refusal is left out of the line and checked below, so the table can say just
            // "refuse a".
            text.push_back(a.kind == Kind::start    ? "start " + a.entry + " " + a.serial
                           : a.kind == Kind::refuse ? "refuse " + a.entry
                                                    : "say " + a.text);
            if (a.kind == Kind::refuse) {
                EXPECT_NE(a.text.find("cannot be told"), std::string::npos);
            }
        }
        // Stops the case before the loop indexes the expected texts, and prints what was really
        // done. It also catches an action too many, which comparing prefixes alone would miss.
        ASSERT_EQ(text.size(), s.expect.size()) << ::testing::PrintToString(text);
        // rfind with position 0 can only match at the very start, so this is a test for a prefix:
        // "say a waits" accepts "say a waits for its serial".
        for (size_t i = 0; i < text.size(); ++i)
            EXPECT_EQ(text[i].rfind(s.expect[i], 0), 0u) << text[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Scans, Pairings, ::testing::ValuesIn(kPairings),
                         [](const auto& info) { return std::string(info.param.name); });

// gev-fleet watching a folder, its standard input a pipe the test writes
// scans into (a scanner is a keyboard). On the virtual clock gev refuses a
// pty at once, so each unit ends in a moment with its row and its serial.
std::vector<std::string> watch_words;
// The body of the child process. It takes no arguments, so its command line comes through
// watch_words, which must be filled before the Process is made. The argv pointers lead into those
// strings and end with the null that execv requires. execv returns only if it fails, and 127 is
// then the shell's customary code for a command that could not be run.
int run_watching() {
    std::vector<char*> argv;
    for (std::string& w : watch_words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(kFleet.c_str(), argv.data());
    return 127;
}

// Waits until the output so far holds the text at least the given number of times. The count runs
// from the start of the process and not from the call, so a later step must ask for the total:
// after two ended units, two more mean 4. Returns false once the time is up.
bool wait_for(Process& p, const std::string& what, size_t times, int ms = kRunMs) {
    long long deadline = support::now_ms() + ms;
    while (count(p.out() + p.err(), what) < times) {
        if (support::now_ms() >= deadline) return false;
        // Serves as a pause of at most 100 ms between two counts: the text sought is a single NUL
        // byte, which lines of text do not hold. It is built with a length because the literal
        // "\0" alone would convert to an empty string.
        p.wait_for_output(std::string(1, '\0'), 100);
    }
    return true;
}

// A pseudo-terminal standing for a serial adapter. The slave path stays empty if any step of the
// setup fails, which is what the test checks before going on. The object owns the master
// descriptor and closes it, so hand it on by reference: a copy would close the same descriptor
// again.
struct Pty {
    Pty() {
        // O_NOCTTY keeps the terminal from becoming this process's controlling one, and O_CLOEXEC
        // keeps the master out of the programs started later, so it closes when this object does.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave cannot be opened until it is unlocked, hence the order. ptsname may return a
        // shared static buffer, so copying it into a string at once lets four of these exist with
        // names of their own.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
    int master = -1;
    std::string slave;
};

TEST(RealLine, ScansPairWithWatchedAdaptersAndMixUpsStopThem) {
    TempDir work;
    // Declared before the fleet process and so destroyed after it: the masters stay open while
    // gev-fleet may still use the slaves.
    Pty a, b, c, d;
    ASSERT_FALSE(a.slave.empty() || b.slave.empty() || c.slave.empty() || d.slave.empty());
    mkdir(work.file("by-id").c_str(), 0700);
    int scans[2];
    // Close-on-exec matters for the write end. Had gev-fleet inherited it, its own copy would keep
    // the pipe open and it could not see its input end.
    ASSERT_EQ(pipe2(scans, O_CLOEXEC), 0);
    // The two second limit lets the last step, a scan that no adapter follows, finish quickly; the
    // pattern accepts SN1 to SN3 and refuses "garbage".
    watch_words = {
        kFleet,           "--db", work.file("line.db"), "--watch", work.file("by-id"), "--scan",
        "--scan-seconds", "2",    "--serial-pattern",   "SN[0-9]+"};
    support::ChildSetup setup{fleet_env(work), "", scans[0], ""};
    Process fleet(setup, run_watching);
    // The child has its own copy of the read end by now. Closing this one leaves the child as the
    // pipe's only reader.
    close(scans[0]);
    // Sends a serial and a newline in one write, as a scanner types it. The ASSERT leaves only
    // this lambda, not the test; a lost scan then shows up in the wait_for that follows.
    auto scan = [&](const std::string& serial) {
        std::string line = serial + "\n";
        ASSERT_EQ(write(scans[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };
    // Plugging in is a symlink appearing in the watched folder, as udev does under
    // /dev/serial/by-id. The link's name becomes the unit's name in the record, which is how the
    // rows are found below.
    auto plug = [&](const Pty& pty, const std::string& name) {
        ASSERT_EQ(symlink(pty.slave.c_str(), work.file("by-id/" + name).c_str()), 0);
    };
    // A scan, then its adapter: paired.
    scan("SN1");
    // The pipe and the folder are two channels with no order between them. Waiting until the scan
    // is acknowledged makes sure it comes before the adapter, as this step means it to.
    ASSERT_TRUE(wait_for(fleet, "serial SN1 scanned", 1)) << fleet.err();
    plug(a, "usb-a");
    ASSERT_TRUE(wait_for(fleet, " end ", 1)) << fleet.out() << fleet.err();
    // An adapter, then its scan; one that fails the pattern first.
    plug(b, "usb-b");
    ASSERT_TRUE(wait_for(fleet, "usb-b waits for its serial", 1)) << fleet.err();
    scan("garbage");
    ASSERT_TRUE(wait_for(fleet, "serial garbage refused", 1)) << fleet.err();
    scan("SN2");
    ASSERT_TRUE(wait_for(fleet, " end ", 2)) << fleet.out() << fleet.err();
    // Two adapters before one scan: both stopped.
    plug(c, "usb-c");
    plug(d, "usb-d");
    // Two earlier ends plus one for each refused unit make 4. It does not matter whether the
    // watcher sees the two links in one look or in two, since the pairing rule refuses both units
    // either way.
    ASSERT_TRUE(wait_for(fleet, " end ", 4)) << fleet.out() << fleet.err();
    // A scan and no adapter: dropped, said.
    scan("SN3");
    // Given 20 seconds in place of the two minutes, ample for a scan limit of 2 seconds.
    ASSERT_TRUE(wait_for(fleet, "serial SN3 was scanned and no adapter came", 1, 20'000))
        << fleet.err();
    // Watching goes on for as long as adapters may come, so the run is ended by a signal before
    // its result is collected.
    fleet.send_signal(SIGINT);
    close(scans[1]);
    Outcome r = fleet.finish(kRunMs);
    std::vector<Row> rows = read_runs(work.file("line.db"));
    std::map<std::string, Row> by_unit;
    // Keyed by unit because the order of rows depends on timing. The size check below uses the
    // list and not this map, where two rows of one unit would collapse into one and hide a
    // duplicate.
    for (const Row& row : rows) by_unit[row.at("unit")] = row;
    ASSERT_EQ(rows.size(), 4u) << r.out << r.err;
    EXPECT_EQ(by_unit["usb-a"].at("serial"), "SN1");
    EXPECT_EQ(by_unit["usb-b"].at("serial"), "SN2");
    for (const char* mixed : {"usb-c", "usb-d"}) {
        SCOPED_TRACE(mixed);
        EXPECT_EQ(by_unit[mixed].at("serial"), "");
        EXPECT_EQ(by_unit[mixed].at("status"), "2");
        EXPECT_NE(by_unit[mixed].at("message").find("which is whose cannot be told"),
                  std::string::npos);
    }
    // One mention from the scan and one from the drop, over both streams. A third would mean the
    // serial had been carried over to some unit.
    EXPECT_EQ(count(r.err + r.out, "SN3"), 1u + 1u);  // scanned, then dropped: never a row
}

// ---- the schema ----

const char kSchemaV1[] =
    "CREATE TABLE runs (id INTEGER PRIMARY KEY, port TEXT NOT NULL, unit TEXT NOT NULL,"
    " started TEXT NOT NULL, seconds REAL NOT NULL, rate INTEGER NOT NULL,"
    " status INTEGER NOT NULL, message TEXT NOT NULL, modem_id TEXT NOT NULL,"
    " firmware TEXT NOT NULL, trace TEXT NOT NULL);"
    "CREATE TABLE gev_fleet_journal (entry TEXT PRIMARY KEY, run INTEGER NOT NULL);";

// A database of today's schema with rows in it: migrated in place at the
// open, its rows kept with the defaults, the version set; by a run and by
// report alike.
TEST(Schema, AnOlderRecordIsMigratedWithItsRows) {
    // Runs the whole migration twice, each time on a fresh old database, because either command
    // may be the first to open a record after an upgrade.
    for (bool by_report : {false, true}) {
        SCOPED_TRACE(by_report ? "report" : "a run");
        TempDir work;
        const std::string db = work.file("old.db");
        std::string rows = std::string(kSchemaV1) + "BEGIN;";
        // Fifty rows with the messages m1 to m50, so their order can be checked after the
        // migration. Every fifth has status 25, which gives the 10 failures and 40 successes the
        // report must show; all share one unit name and lack a serial, so they count as one unit.
        for (int i = 1; i <= 50; ++i)
            rows +=
                "INSERT INTO runs (port, unit, started, seconds, rate, status, message,"
                " modem_id, firmware, trace) VALUES ('/dev/ttyUSB0', 'usb-A', "
                "'2026-12-01T10:00:00.000Z', " +
                std::to_string(30 + i % 3) + ", 115200, " + (i % 5 == 0 ? "25" : "0") + ", 'm" +
                std::to_string(i) + "', '02 0D 00 17', 'fw', '');";
        ASSERT_TRUE(sql(db, rows + "COMMIT;"));
        // Confirms the premise: the old schema set no version, so the database reads 0, and
        // gev-fleet must still recognise it and call it version 1 in its message.
        ASSERT_EQ(user_version(db), 0);
        Outcome r;
        if (by_report) {
            Process p(kFleet, {"report", "--db", db}, {});
            r = p.finish(kRunMs);
        } else {
            Process p(kFleet, {"--db", db, "--serial", "modem=SN1", "modem"}, fleet_env(work));
            r = p.finish(kRunMs);
        }
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("was brought from schema version 1 to 2, its rows kept"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(user_version(db), 2);
        std::vector<Row> after = read_runs(db);
        // The report adds nothing, while the flashing run appends its own row after the 50 it
        // migrated.
        ASSERT_EQ(after.size(), by_report ? 50u : 51u);
        // Position i must hold message m(i+1), so a migration that lost, doubled or reordered rows
        // fails here. The three new columns get their defaults: no serial, try 1, no session.
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(after[i].at("message"), "m" + std::to_string(i + 1));
            EXPECT_EQ(after[i].at("serial"), "");
            EXPECT_EQ(after[i].at("try"), "1");
            EXPECT_EQ(after[i].at("session"), "");
        }
        if (!by_report) {
            EXPECT_EQ(after[50].at("serial"), "SN1");
            EXPECT_FALSE(after[50].at("session").empty());
        } else {
            EXPECT_NE(r.out.find("units 1 in 50 runs, succeeded 40, failed 10"), std::string::npos)
                << r.out;
        }
        // Once is enough: the next open says nothing of it.
        Process again(kFleet, {"report", "--db", db}, {});
        Outcome a = again.finish(kRunMs);
        EXPECT_EQ(a.err.find("brought from"), std::string::npos) << a.err;
    }
}

// A journal an older gev-fleet left (its lines without the new fields) is
// moved into a migrated record with their defaults.
TEST(Schema, AnOlderJournalIsMovedInWithTheDefaults) {
    TempDir work;
    const std::string db = work.file("old.db");
    ASSERT_TRUE(sql(db, kSchemaV1));
    // The journal folder sits beside the database and is named after it with ".journal" added, so
    // it has to exist before the file can be written into it.
    mkdir((db + ".journal").c_str(), 0755);
    // Two JSON lines: the session line naming the database it belongs to, then one row without
    // serial, try or session. The part of the entry before the slash is the session's name, the
    // same as the file's, and is what the moved row must end up with.
    work.write("old.db.journal/20261201T100000Z-1-00000001.journal",
               "{\"kind\":\"session\",\"database\":\"" + db +
                   "\",\"pid\":1}\n"
                   "{\"entry\":\"20261201T100000Z-1-00000001/1\",\"kind\":\"row\",\"port\":\"p\","
                   "\"unit\":\"u\",\"started\":\"2026-12-01T10:00:00.000Z\",\"rate\":57600,"
                   "\"seconds\":31.5,\"status\":0,\"message\":\"ok\",\"modem_id\":\"\","
                   "\"firmware\":\"fw\",\"trace\":\"\"}\n");
    // A report alone is enough to set off both steps, the migration of the empty old table and the
    // move of the journal's row into it.
    Process report(kFleet, {"report", "--db", db}, {});
    Outcome r = report.finish(kRunMs);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("moved 1 rows"), std::string::npos) << r.err;
    std::vector<Row> rows = read_runs(db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("message"), "ok");
    EXPECT_EQ(rows[0].at("serial"), "");
    EXPECT_EQ(rows[0].at("try"), "1");
    EXPECT_EQ(rows[0].at("session"), "20261201T100000Z-1-00000001");  // from its entry
    EXPECT_EQ(user_version(db), 2);
}

// A record of a newer gev-fleet is refused with both versions, untouched.
TEST(Schema, ANewerRecordIsRefused) {
    TempDir work;
    const std::string db = work.file("new.db");
    // Version 3 is one above what this gev-fleet knows. The table also lacks the usual columns, so
    // a command that went on regardless would have nothing it could work with.
    ASSERT_TRUE(sql(db,
                    "CREATE TABLE runs (id INTEGER PRIMARY KEY, what TEXT);"
                    "PRAGMA user_version = 3;"));
    for (bool by_report : {false, true}) {
        std::vector<std::string> args = by_report ? std::vector<std::string>{"report", "--db", db}
                                                  : std::vector<std::string>{"--db", db, "modem"};
        Process p(kFleet, args, fleet_env(work));
        Outcome r = p.finish(kRunMs);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("newer gev-fleet (schema version 3; this gev-fleet"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("knows up to 2"), std::string::npos) << r.err;
    }
    // Still 3 after a report and a flashing attempt on the same file: a refusal must not stamp the
    // record with the older version.
    EXPECT_EQ(user_version(db), 3);
}

// ---- the report ----

// Thousands of rows made here, the figures counted here, and the report's
// JSON checked against them group by group; the filters choose rows.
TEST(Report, YieldAndParetoAgreeWithACountMadeHere) {
    TempDir work;
    const std::string db = work.file("line.db");
    // Made by gev-fleet first, so the schema is its own.
    Process make(kFleet, {"--db", db, "modem"}, fleet_env(work));
    ASSERT_EQ(make.finish(kRunMs).code, 0);
    // Removes the row of the run that created the database, so that only the rows generated below
    // are counted.
    ASSERT_TRUE(sql(db, "DELETE FROM runs"));

    // The test's own copy of each row, holding just the fields that the expected figures and the
    // filters need.
    struct Made {
        std::string firmware, session, serial;
        int status;
        double seconds;
        std::string started;
    };
    // A fixed seed, so a failure can be repeated. The C++ standard fixes this generator's sequence
    // but not that of its distributions, which is why plain remainders are used below.
    std::mt19937 random(7);
    const std::vector<std::string> firmwares = {"fw A", "fw B"};
    const std::vector<std::string> sessions = {"s1", "s2", "s3"};
    const std::vector<int> failing = {13, 15, 24, 25, 26, 28};
    std::vector<Made> made;
    std::string text = "BEGIN;";
    for (int i = 0; i < 3000; ++i) {
        Made m;
        m.firmware = firmwares[random() % 2];
        m.session = sessions[random() % 3];
        // 3000 runs over 900 serials give a unit a little over three runs on average, so retests
        // and units that fail first and pass later are common.
        m.serial = "SN" + std::to_string(random() % 900);
        // Of 100 equally likely rolls, 0 to 69 pass, 70 to 74 are refused with status 2, and the
        // rest pick a failing status by remainder: 75 leaves 3 when divided by 6, which selects
        // status 25.
        int roll = static_cast<int>(random() % 100);
        m.status = roll < 70 ? 0 : roll < 75 ? 2 : failing[roll % failing.size()];
        // A refused unit took no time; the others get 20.00 to 39.99 seconds in steps of a
        // hundredth, which the two decimals written to the database keep in full.
        m.seconds = m.status == 2 ? 0 : 20 + static_cast<double>(random() % 2000) / 100;
        // A thousand rows a day, 2027-01-01 to 2027-01-03, so the date filter below has a day to
        // leave out on either side.
        m.started = "2027-01-0" + std::to_string(1 + i / 1000) + "T10:00:00.000Z";
        made.push_back(m);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", m.seconds);
        // The message is derived from the status, which lets the check tell that the report pairs
        // each failing status with its own message. Rows go in as they are made, so id order is
        // the order of the list.
        text +=
            "INSERT INTO runs (port, unit, started, seconds, rate, status, message, modem_id,"
            " firmware, trace, serial, station, session) VALUES ('p', 'u', '" +
            m.started + "', " + seconds + ", 115200, " + std::to_string(m.status) + ", 'ERROR(" +
            std::to_string(m.status) + ")', '', '" + m.firmware + "', '', '" + m.serial +
            "', 'bench', '" + m.session + "');";
    }
    // One transaction for all the rows; without it each of the 3000 inserts would be committed on
    // its own.
    ASSERT_TRUE(sql(db, text + "COMMIT;"));

    // The count, made here: over the runs kept, in id order.
    auto expected = [&](auto keep) {
        nlohmann::json g;
        std::map<std::string, std::vector<int>> by_serial;
        std::map<std::string, int> failures;
        std::vector<double> times;
        int refused = 0, runs = 0, failed = 0;
        for (const Made& m : made) {
            if (!keep(m)) continue;
            // Refused runs are counted and then left out of all else: they make no unit, no run,
            // no first try and no failure.
            if (m.status == 2) {
                ++refused;
                continue;
            }
            ++runs;
            by_serial[m.serial].push_back(m.status);
            if (m.status == 0) {
                // Rounded to hundredths so the time equals the one the database got as text,
                // without the trace of floating-point error from the division.
                times.push_back(std::round(m.seconds * 100) / 100);
            } else {
                ++failed;
                ++failures[std::to_string(m.status)];
            }
        }
        int first = 0, last = 0, retests = 0;
        for (const auto& [s, list] : by_serial) {
            // A comparison adds 0 or 1. A unit whose statuses were 24, 0, 0 adds nothing to first,
            // one to last and two to retests.
            first += list.front() == 0;
            last += list.back() == 0;
            retests += static_cast<int>(list.size()) - 1;
        }
        std::sort(times.begin(), times.end());
        g["units"] = by_serial.size();
        g["first_pass"] = first;
        g["final"] = last;
        g["retests"] = retests;
        g["runs"] = runs;
        g["refused"] = refused;
        g["failed"] = failed;
        size_t n = times.size();
        // With an even number of times the median is the mean of the middle two: for four sorted
        // times, those at index 1 and 2. This line and the next need at least one passing run
        // among the rows kept.
        g["median"] = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
        // The nearest-rank percentile, always one of the measured times: for 10 of them 0.95 times
        // 10 is 9.5, rounded up to rank 10, which is index 9.
        g["p95"] = times[static_cast<size_t>(std::ceil(0.95 * n)) - 1];
        g["failures"] = failures;
        return g;
    };
    auto check = [&](const nlohmann::json& got, const nlohmann::json& want) {
        for (const char* key :
             {"units", "first_pass", "final", "retests", "runs", "refused", "failed"})
            EXPECT_EQ(got.at(key), want.at(key)) << key;
        EXPECT_NEAR(got.at("median_seconds").get<double>(), want.at("median").get<double>(), 1e-6);
        EXPECT_NEAR(got.at("p95_seconds").get<double>(), want.at("p95").get<double>(), 1e-6);
        EXPECT_NEAR(got.at("final_yield").get<double>(),
                    want.at("final").get<double>() / want.at("units").get<double>(), 1e-9);
        // The Pareto: every failing status with its count and share, most first.
        const nlohmann::json& pareto = got.at("failures");
        ASSERT_EQ(pareto.size(), want.at("failures").size());
        // Starts at the largest value so the first entry passes the order check whatever its
        // count.
        int before = INT32_MAX, total = 0;
        for (const auto& f : pareto) {
            int status = f.at("status");
            int n = f.at("count");
            // Equal counts may follow each other in either order; only a rise is wrong.
            EXPECT_LE(n, before);
            before = n;
            total += n;
            EXPECT_EQ(n, want.at("failures").at(std::to_string(status)).get<int>()) << status;
            // The share is of the failed runs, not of all runs, so refused and passed units do not
            // dilute it.
            EXPECT_NEAR(f.at("share").get<double>(),
                        static_cast<double>(n) / want.at("failed").get<int>(), 1e-9);
            EXPECT_EQ(f.at("message"), "ERROR(" + std::to_string(status) + ")");
        }
        EXPECT_EQ(total, want.at("failed").get<int>());
    };

    Process report(kFleet, {"report", "--db", db, "--json"}, {});
    Outcome r = report.finish(kRunMs);
    ASSERT_EQ(r.code, 0) << r.err;
    nlohmann::json got = nlohmann::json::parse(r.out);
    // Per firmware (all sessions, then each), one station.
    ASSERT_EQ(got.at("groups").size(), 2u * (1 + sessions.size()));
    for (const nlohmann::json& g : got.at("groups")) {
        // A null session marks the group over all sessions. It is turned into an empty string,
        // which the filter below reads as no restriction.
        std::string fw = g.at("firmware"),
                    session = g.at("session").is_null() ? "" : g.at("session");
        SCOPED_TRACE(fw + " / " + session);
        // All rows come from the station "bench", yet the group names none: with a single station
        // the report does not split by it. The rows changed further down show the other case.
        EXPECT_EQ(g.at("station"), "");
        check(g, expected([&](const Made& m) {
                  return m.firmware == fw && (session.empty() || m.session == session);
              }));
    }

    // The filters.
    Process filtered(kFleet,
                     {"report", "--db", db, "--json", "--session", "s2", "--firmware", "fw A",
                      "--since", "2027-01-02", "--until", "2027-01-02"},
                     {});
    Outcome f = filtered.finish(kRunMs);
    ASSERT_EQ(f.code, 0) << f.err;
    nlohmann::json one = nlohmann::json::parse(f.out).at("groups");
    ASSERT_EQ(one.size(), 2u);  // all sessions and s2, the same rows
    // The same day given as --since and --until has to cover that whole day, as its rows are
    // stamped 10:00, so the expected count keeps every row whose start begins with that date.
    check(one[0], expected([](const Made& m) {
              return m.session == "s2" && m.firmware == "fw A" &&
                     m.started.rfind("2027-01-02", 0) == 0;
          }));

    // Rows of two stations: each its own.
    ASSERT_TRUE(sql(db, "UPDATE runs SET station = 'other' WHERE id % 2 = 0"));
    Process stations(kFleet, {"report", "--db", db}, {});
    Outcome s = stations.finish(kRunMs);
    // Found exactly once each: with two stations in the record the plain report has one heading
    // for each pair of station and firmware.
    EXPECT_EQ(count(s.out, "station bench, firmware fw A"), 1u) << s.out;
    EXPECT_EQ(count(s.out, "station other, firmware fw B"), 1u) << s.out;
    Process csv(kFleet, {"report", "--db", db, "--csv", "--station", "other"}, {});
    Outcome c = csv.finish(kRunMs);
    // One header line and one line per row, each ended by CR LF. Every second id was moved to
    // "other", and 3000 consecutive ids hold 1500 even ones wherever they begin. Refused rows are
    // among them, so the CSV lists rows and not only counted runs.
    EXPECT_EQ(count(c.out, "\r\n"), 1u + 1500u);
}

// ---- retries ----

struct RetryCase {
    const char* name;
    // The port must be the last word, because the test builds its --serial argument from it.
    // "@profile" is replaced by the path of the profile written for the case.
    std::vector<std::string> args;
    std::string profile;  // profile.toml, when not empty
    int code;
    // Its length is the number of tries expected: --retry 2 allows two more after the first, hence
    // three entries. Empty means the command was refused and no row was made.
    std::vector<std::string> statuses;  // each try's, in order
};

void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.name;
}

// The cases follow one decision: a failure is tried again only if its status is in force as
// retryable. Giving --retry-on 13 replaces the usual list, so status 15 stops after one try.
// Status 28 is a modem fault; naming it in a list is refused with code 2 unless the profile also
// sets retry_modem_faults. The delay of 0 keeps the retrying cases short.
const RetryCase kRetries[] = {
    {"no_answer_tried_up_to_n_times",
     {"--retry", "2", "--retry-delay", "0", "modem:fault=no-sync"},
     "",
     1,
     {"15", "15", "15"}},
    {"a_bad_line_checksum_is_retried",
     {"--retry", "1", "--retry-delay", "0", "modem:fault=bad-checksum@3"},
     "",
     1,
     {"24", "24"}},
    {"a_write_error_is_never_retried",
     {"--retry", "3", "--retry-delay", "0", "modem:fault=write-error@3"},
     "",
     1,
     {"28"}},
    {"a_success_is_not_retried", {"--retry", "3", "modem"}, "", 0, {"0"}},
    {"a_list_without_it_is_not_retried",
     {"--retry", "2", "--retry-on", "13", "--retry-delay", "0", "modem:fault=no-sync"},
     "",
     1,
     {"15"}},
    {"a_modem_fault_listed_without_the_profile_refused",
     {"--retry", "2", "--retry-on", "15,28", "modem:fault=write-error@3"},
     "",
     2,
     {}},
    {"a_modem_fault_retried_where_the_profile_says_so",
     {"--profile", "@profile", "modem:fault=write-error@3"},
     "retry = 1\nretry_on = [28]\nretry_modem_faults = true\nretry_delay = 0\n",
     1,
     {"28", "28"}},
};

class Retries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(Retries, EachTryIsItsOwnRow) {
    const RetryCase& c = GetParam();
    TempDir work;
    const std::string db = work.file("line.db");
    if (!c.profile.empty()) work.write("profile.toml", c.profile);
    // The serial makes the tries countable as one unit; each row must carry it with a try one
    // higher than the row before.
    std::vector<std::string> args = {"--db", db, "--serial", c.args.back() + "=SN9"};
    for (const std::string& a : c.args)
        args.push_back(a == "@profile" ? work.file("profile.toml") : a);
    Process fleet(kFleet, args, fleet_env(work));
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    std::vector<Row> rows = read_runs(db);
    ASSERT_EQ(rows.size(), c.statuses.size()) << r.out << r.err;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].at("status"), c.statuses[i]);
        EXPECT_EQ(rows[i].at("try"), std::to_string(i + 1));
        EXPECT_EQ(rows[i].at("serial"), "SN9");
        EXPECT_EQ(rows[i].at("unit"), "modem-1");  // the same unit each time
    }
    // The lines show the try.
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_NE(r.out.find("start try " + std::to_string(i + 1)), std::string::npos) << r.out;
    // A refusal must tell the operator which profile key would allow it, not merely that the list
    // is wrong.
    if (c.code == 2) {
        EXPECT_NE(r.err.find("retry_modem_faults = true"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Policy, Retries, ::testing::ValuesIn(kRetries),
                         [](const auto& info) { return std::string(info.param.name); });

// The live table and the lines show the try, and a unit that waits for its
// serial says so.
TEST(Retries, TheTableAndTheLinesShowTheTry) {
    // The try appears from the second on, in both texts. Waiting for a serial replaces the stage
    // in the table's state but leaves the plain line as it is.
    struct Case {
        int attempt;
        bool waiting;
        const char* state;
        const char* line;
    };
    for (const Case& c :
         {Case{1, false, "erase, loader", "modem-1 modem start serial SN1\n"},
          Case{2, false, "try 2: erase, loader", "modem-1 modem start try 2 serial SN1\n"},
          Case{3, true, "try 3: waiting for its serial",
               "modem-1 modem start try 3 serial SN1\n"}}) {
        SCOPED_TRACE(c.state);
        fleet::Unit u;
        u.name = "modem-1";
        u.port = "modem";
        u.stage = "erase";
        u.phase = 1;
        u.state = fleet::Unit::State::running;
        u.run.attempt = c.attempt;
        u.run.serial = "SN1";
        u.waiting_serial = c.waiting;
        EXPECT_EQ(fleet::state_text(u), c.state);
        EXPECT_EQ(fleet::plain_line(u, "start", "T"), std::string("T ") + c.line);
        // The table takes pointers, so the unit has to outlive the call; here both live in the
        // loop body.
        std::vector<fleet::Unit*> units = {&u};
        std::string table = fleet::table(units, 120, 10, 0, false)[0];
        EXPECT_NE(table.find(c.state), std::string::npos) << table;
    }
}

// On the real clock: vmodem's first run fails with a bad line checksum, the
// second (a fresh modem without the fault) passes; two rows, tries 1 and 2.
TEST(RealLine, RetryFailsTheFirstTryAndPassesTheSecond) {
    TempDir work;
    Process vmodem(kVmodem,
                   {"--pty", work.file("m1"), "--again", "--faulty-runs", "1", "erase=0.2",
                    "fault=bad-checksum@3"},
                   {});
    // Waits for vmodem's first line before gev-fleet is started, and stops the test if it does not
    // come within ten seconds.
    ASSERT_FALSE(vmodem.first_line(10'000).empty());
    Process fleet(kFleet,
                  {"--rate", "115200", "--retry", "2", "--db", work.file("line.db"), "--serial",
                   work.file("m1") + "=SN5", work.file("m1")},
                  fleet_env(work, "real"));
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.out << r.err;  // a try failed: the summary says so
    // The try number is followed by the status, and the space after the 0 makes sure the whole
    // status is 0.
    EXPECT_NE(r.out.find("end try 2 0 "), std::string::npos) << r.out;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 2u) << r.out << r.err;
    EXPECT_EQ(rows[0].at("status"), "24");
    EXPECT_EQ(rows[0].at("try"), "1");
    EXPECT_EQ(rows[1].at("status"), "0");
    EXPECT_EQ(rows[1].at("try"), "2");
    Process report(kFleet, {"report", "--db", work.file("line.db")}, {});
    Outcome t = report.finish(kRunMs);
    EXPECT_NE(t.out.find("units 1, first pass 0 (0.0%), final 1 (100.0%), retests 1"),
              std::string::npos)
        << t.out;
    vmodem.send_signal(SIGTERM);
    EXPECT_EQ(vmodem.finish(10'000).code, 0);
}

// ---- profiles ----

// Every key read and in force; the command line overrides one, and both the
// summary and --show-profile say so.
TEST(Profile, EveryKeyIsInForceAndTheCommandLineOverridesOne) {
    TempDir work;
    work.write("vtl.cfg", "ATZ\r\n");
    work.write("serials", "modem SN000777\n");
    mkdir(work.file("by-id").c_str(), 0700);
    // Sets all the keys at once, with relative paths on purpose. The firmware line is put together
    // from the identity built into this test, since a fixed text would be refused as soon as the
    // images changed.
    const std::string keys = std::string(
                                 "station = \"line 2 bench 1\"\n"
                                 "rate = 115200\n"
                                 "batch = 8\n"
                                 "script = \"vtl.cfg\"\n"
                                 "db = \"line.db\"\n"
                                 "traces = \"kept\"\n"
                                 "watch = \"by-id\"\n"
                                 "serials = \"serials\"\n"
                                 "scan = false\n"
                                 "serial_pattern = \"SN[0-9]{6}\"\n"
                                 "scan_seconds = 30\n"
                                 "retry = 2\n"
                                 "retry_on = [13, 15]\n"
                                 "retry_modem_faults = false\n"
                                 "retry_delay = 0.5\n"
                                 "firmware = \"") +
                             firmware_identity + "\"\n";
    work.write("station.toml", keys);
    // The same without the watched folder, for a run that ends.
    std::string ending = keys;
    // Cuts out exactly one line: the length is taken from the same text as the one written above,
    // newline included, so the two must be kept alike.
    ending.erase(ending.find("watch = "), std::string("watch = \"by-id\"\n").size());
    work.write("run.toml", ending);
    Process show(kFleet,
                 {"--profile", work.file("station.toml"), "--rate", "57600", "--show-profile"},
                 fleet_env(work));
    Outcome s = show.finish(kRunMs);
    ASSERT_EQ(s.code, 0) << s.err;
    // The paths are expected in full: a relative path in a profile is taken from the folder the
    // profile lies in. Only the rate shows a changed value, 57600 for the profile's 115200.
    for (const std::string& line :
         {std::string("station = \"line 2 bench 1\""), std::string("rate = 57600"),
          std::string("batch = 8"), "script = \"" + work.file("vtl.cfg") + "\"",
          "db = \"" + work.file("line.db") + "\"", "traces = \"" + work.file("kept") + "\"",
          "watch = \"" + work.file("by-id") + "\"", "serials = \"" + work.file("serials") + "\"",
          std::string("scan = false"), std::string("serial_pattern = \"SN[0-9]{6}\""),
          std::string("scan_seconds = 30"), std::string("retry = 2"),
          std::string("retry_on = [13,15]"), std::string("retry_modem_faults = false"),
          std::string("retry_delay = 0.5"),
          std::string("firmware = \"") + firmware_identity + "\""}) {
        size_t at = s.out.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << s.out;
        // The rest of the line from the key onwards, so that the origin found below is the one
        // given for this key and not for another.
        std::string rest = s.out.substr(at, s.out.find('\n', at) - at);
        EXPECT_NE(rest.find(line.rfind("rate", 0) == 0 ? "(command line)" : "(profile)"),
                  std::string::npos)
            << rest;
    }
    EXPECT_NE(s.out.find("the command line overrides the profile: rate 115200 (profile) by --rate "
                         "57600"),
              std::string::npos)
        << s.out;

    // A run with it: the ports of the command line, the rest the profile's.
    Process run(kFleet, {"--profile", work.file("run.toml"), "--rate", "57600", "modem"},
                fleet_env(work));
    Outcome r = run.finish(kRunMs);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("the command line overrides the profile: rate 115200 (profile) by --rate"),
              std::string::npos)
        << r.out;
    // No --db was given, so finding the record here shows that the profile's own path was used for
    // the run.
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("station"), "line 2 bench 1");
    EXPECT_EQ(rows[0].at("serial"), "SN000777");
    EXPECT_EQ(rows[0].at("rate"), "57600");
    // A SHA-256 written in hexadecimal: 32 bytes of two digits each.
    EXPECT_EQ(rows[0].at("script").size(), 64u);
    EXPECT_EQ(rows[0].at("answers"), "OK");
}

struct BadProfile {
    const char* name;
    // Written to the profile as it stands, except for "@folder", which makes the test pass its
    // temporary folder as the profile.
    std::string text;
    std::string said;
};

void PrintTo(const BadProfile& b, std::ostream* os) {
    *os << b.name;
}

const BadProfile kBadProfiles[] = {
    {"an_unknown_key", "rate = 115200\n\nrtae = 9600\n", "line 3: unknown key rtae"},
    {"a_rate_gev_has_not", "rate = 1200\n", "line 1: rate must be 9600"},
    {"a_string_for_a_number", "batch = \"8\"\n", "line 1: batch must be a whole number"},
    {"a_retry_list_of_words", "retry_on = [\"no answer\"]\n", "line 1: retry_on must be a list"},
    {"a_pattern_that_is_none", "serial_pattern = \"SN[\"\n",
     "line 1: serial_pattern must be a regular expression"},
    {"not_toml", "rate = = 3\n", "line 1:"},
    {"a_folder", "@folder", "is not a file that can be read"},
    {"a_firmware_that_differs", "firmware = \"loader 1 bytes CRC 0000\"\n", "\", but the profile "},
};

class BadProfiles : public ::testing::TestWithParam<BadProfile> {};

TEST_P(BadProfiles, RefusedBeforeAnyUnitWithItsLine) {
    const BadProfile& b = GetParam();
    TempDir work;
    std::string profile = work.file("p.toml");
    if (b.text == "@folder") {
        profile = work.path;
    } else {
        work.write("p.toml", b.text);
    }
    Process fleet(kFleet, {"--profile", profile, "--db", work.file("line.db"), "modem"},
                  fleet_env(work));
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(b.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no unit was started"), std::string::npos) << r.err;
    struct stat st;
    // stat must fail, which shows that the profile is checked before the record is opened and thus
    // created.
    EXPECT_NE(stat(work.file("line.db").c_str(), &st), 0) << "the record was made";
    // Compared as a string, because == on two char pointers would compare addresses.
    if (std::string(b.name) == "a_firmware_that_differs") {
        // Both named.
        EXPECT_NE(r.err.find(std::string("carries the firmware \"") + firmware_identity),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("set up for \"loader 1 bytes CRC 0000\""), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Profile, BadProfiles, ::testing::ValuesIn(kBadProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

// The script's hash is its SHA-256 (as sha256sum has it), the same for the
// same script and another for another.
TEST(Profile, TheScriptIsNamedByItsHash) {
    TempDir work;
    work.write("a.cfg", "ATZ\r\n");
    work.write("b.cfg", "AT&F\r\n");
    for (const char* name : {"a.cfg", "b.cfg"}) {
        Process fleet(kFleet, {"--db", work.file("line.db"), "--script", work.file(name), "modem"},
                      fleet_env(work));
        // Each run is finished before the next starts, so the rows stand in a known order: a.cfg,
        // b.cfg, then the run without a script.
        ASSERT_EQ(fleet.finish(kRunMs).code, 0);
    }
    Process plain(kFleet, {"--db", work.file("line.db"), "modem"}, fleet_env(work));
    ASSERT_EQ(plain.finish(kRunMs).code, 0);
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 3u);
    Process sum("/usr/bin/sha256sum", {work.file("a.cfg"), work.file("b.cfg")}, {});
    Outcome s = sum.finish(kRunMs);
    ASSERT_EQ(s.code, 0);
    // sha256sum prints a line for each file that begins with 64 hexadecimal digits. The first hash
    // is at the start of the output and the second just after the first newline.
    EXPECT_EQ(s.out.substr(0, 64), rows[0].at("script"));
    EXPECT_EQ(s.out.substr(s.out.find('\n') + 1, 64), rows[1].at("script"));
    EXPECT_EQ(rows[2].at("script"), "");
    EXPECT_EQ(rows[0].at("answers"), "OK");
    EXPECT_EQ(rows[2].at("answers"), "");
}

}  // namespace
