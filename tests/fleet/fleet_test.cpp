// gev-fleet on the virtual clock with built-in modems: what each unit ends
// with, the record read back with SQLite, the report, the plain lines in a
// pipe, the live table in a real pseudo-terminal, and what is refused before
// any unit starts.
#include "fleet/fleet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <regex>
#include <sstream>

namespace {

using namespace fleet_test;
using support::Outcome;
using support::Process;

// Upper bound in milliseconds given to each wait below; a run that ends sooner is not held up by
// it.
constexpr int kRunMs = 60'000;
// Exactly three digits of milliseconds and a literal Z, so a local time or an offset such as
// +00:00 does not match; 2024-01-02T03:04:05.678Z does.
const std::regex kIsoUtc(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)");

// The firmware identity as gev-fleet --version tells it.
std::string firmware_identity() {
    Process v(kFleet, {"--version"}, {});
    std::string out = v.finish(kRunMs).out;
    // The label is 10 characters long, so the value starts at `at + 10` and runs to the end of
    // that line. Without the label the result is empty, which the caller must check, or two
    // missing identities would compare equal.
    size_t at = out.find("firmware: ");
    return at == std::string::npos ? "" : out.substr(at + 10, out.find('\n', at) - at - 10);
}

// `port` is both the argument given to gev-fleet and the key its row is looked up by. row_of
// returns the first match, so the ports within one case must differ.
struct Expected {
    std::string port;
    // 0 is success; any other value also makes the test expect a kept trace and a "failed:" line.
    int status;
    std::string message;  // gev's last line
    // Empty when the handshake fails, as no identification was received. The first byte follows
    // the country option: country=5 gives 05, and without the option it is 02.
    std::string modem_id;
};

// `exit_code` is gev-fleet's own, not a unit's: 0 when every unit succeeded, 1 as soon as one
// failed, whatever that unit's status was.
struct FleetCase {
    const char* name;
    std::vector<Expected> units;
    int exit_code;
};

// The name becomes part of the test's name, so GoogleTest needs it unique and made of letters,
// digits and underscores only.
std::string PrintCase(const ::testing::TestParamInfo<FleetCase>& info) {
    return info.param.name;
}

// The second case puts a good unit beside four that fail in different ways, so a failure that
// spills over to another unit shows as a wrong status or message there.
const FleetCase kCases[] = {
    {"all_succeed",
     {{"modem", 0, "Modem reports successful download!", "02 0D 00 17"},
      {"modem:country=5", 0, "Modem reports successful download!", "05 0D 00 17"},
      {"modem:erase=0.5", 0, "Modem reports successful download!", "02 0D 00 17"}},
     0},
    {"faults_each_their_own",
     {{"modem", 0, "Modem reports successful download!", "02 0D 00 17"},
      {"modem:fault=bad-crc", 25, "ERROR(25) Modem reports bad CRC", "02 0D 00 17"},
      {"modem:fault=silent", 15, "ERROR(15) Handshake failed", ""},
      {"modem:country=3", 18, "ERROR(18) Modem target country not compatible with GEV",
       "03 0D 00 17"},
      {"modem:target=code:fault=write-error@5", 28, "ERROR(28) Modem reports write error",
       "02 0D 00 17"}},
     1},
};

class Fleet : public ::testing::TestWithParam<FleetCase> {};

// One run is checked from two sides: the text on standard output, then the rows in the database,
// which are read only after the process has ended.
TEST_P(Fleet, EachUnitEndsAsItsGevAndIsRecorded) {
    const FleetCase& c = GetParam();
    TempDir work;
    std::vector<std::string> args = {"--db", work.file("line.db")};
    for (const Expected& u : c.units) args.push_back(u.port);
    Process fleet(kFleet, args, fleet_env(work));
    Outcome r = fleet.finish(kRunMs);
    ASSERT_EQ(r.code, c.exit_code) << r.out << r.err;

    int failed = 0;
    // Each comparison adds 0 or 1. For the second case that makes 4, and the line looked for is
    // "units 5, succeeded 1, failed 4".
    for (const Expected& u : c.units) failed += u.status != 0;
    std::string counts = "units " + std::to_string(c.units.size()) + ", succeeded " +
                         std::to_string(c.units.size() - failed) + ", failed " +
                         std::to_string(failed);
    EXPECT_NE(r.out.find(counts), std::string::npos) << r.out;

    std::vector<Row> rows = read_runs(work.file("line.db"));
    // With as many rows as units and a row found for each distinct port below, no unit can be
    // recorded twice or left out.
    ASSERT_EQ(rows.size(), c.units.size());
    const std::string firmware = firmware_identity();
    ASSERT_FALSE(firmware.empty());
    for (const Expected& u : c.units) {
        SCOPED_TRACE(u.port);
        // Looked up by port, so the test does not depend on the order in which the units' rows
        // were written.
        Row row = row_of(rows, u.port);
        ASSERT_FALSE(row.empty());
        EXPECT_EQ(row["status"], std::to_string(u.status));
        EXPECT_EQ(row["message"], u.message);
        EXPECT_EQ(row["modem_id"], u.modem_id);
        // No --rate is given, so this is the default rate.
        EXPECT_EQ(row["rate"], "57600");
        EXPECT_TRUE(std::regex_match(row["started"], kIsoUtc)) << row["started"];
        EXPECT_GT(std::stod(row["seconds"]), 0.0);
        EXPECT_EQ(row["firmware"], firmware);
        if (u.status == 0) {
            EXPECT_EQ(row["trace"], "");
        } else {
            // Kept beside the database, and it is the trace of that run.
            EXPECT_EQ(row["trace"].rfind(work.file("gev-fleet-traces/"), 0), 0u) << row["trace"];
            // Reading one line proves that the recorded path leads to a file that is there and not
            // empty; a stream that failed to open fails here too.
            std::ifstream trace(row["trace"]);
            std::string first;
            EXPECT_TRUE(std::getline(trace, first)) << row["trace"];
        }
        // The printed line must carry the unit's name as recorded, which ties the output to the
        // same row of the database.
        if (u.status != 0) {
            EXPECT_NE(r.out.find("failed: " + row["unit"] + " (" + u.port +
                                 "): " + std::to_string(u.status)),
                      std::string::npos)
                << r.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Units, Fleet, ::testing::ValuesIn(kCases), PrintCase);

// Not a terminal: one line per event, each with its time, in the order the
// unit went through its stages.
TEST(PlainLines, OneTimedLinePerEventInStageOrder) {
    TempDir work;
    Process fleet(kFleet, {"--db", work.file("line.db"), "modem", "modem:fault=bad-crc"},
                  fleet_env(work));
    Outcome r = fleet.finish(kRunMs);
    ASSERT_EQ(r.code, 1) << r.err;
    // A stage with its phase where gev gives one ("stage erase, loader").
    const std::regex line(
        R"(^(\S+) (modem-\d) (\S+) (start|stage [a-z ]+|end .*?)(, loader|, modem code)?$)");
    std::map<std::string, std::vector<std::string>> events;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("units ", 0) == 0) break;  // the summary
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_TRUE(std::regex_match(m[1].str(), kIsoUtc)) << l;
        events[m[2]].push_back(m[4]);
    }
    EXPECT_EQ(events["modem-1"],
              (std::vector<std::string>{"start", "stage handshake", "stage erase", "stage loader",
                                        "stage verify", "stage reset", "stage handshake",
                                        "stage erase", "stage modem code", "stage verify",
                                        "end 0 " + events["modem-1"].back().substr(6)}));
    ASSERT_EQ(events["modem-2"].size(), 6u);
    EXPECT_EQ(events["modem-2"][4], "stage verify");
    EXPECT_EQ(events["modem-2"][5].rfind("end 25 ", 0), 0u);
    EXPECT_NE(events["modem-2"][5].find("ERROR(25) Modem reports bad CRC trace " + work.path),
              std::string::npos);
}

// The script goes to a unit only when given, never from the current directory.
TEST(Script, SentAfterSuccessOnlyWhenGiven) {
    TempDir work;
    // A decoy: it lies in the directory gev-fleet is started in, and the run without --script must
    // leave it alone.
    work.write("vtl.cfg", "ATZ\n");
    work.write("given.cfg", "ATI\nAT&W\n");
    // No --db is passed, so the record goes to gev-fleet.db in the working directory, and the
    // successive runs add to the same file.
    auto run = [&](const std::vector<std::string>& args) {
        Process p(kFleet, args, fleet_env(work), "", work.path);
        return p.finish(kRunMs);
    };
    Outcome without = run({"modem"});
    EXPECT_EQ(without.code, 0) << without.err;
    EXPECT_EQ(without.out.find("stage script"), std::string::npos) << without.out;
    Outcome with = run({"--script", work.file("given.cfg"), "modem"});
    EXPECT_EQ(with.code, 0) << with.err;
    EXPECT_NE(with.out.find("stage script"), std::string::npos) << with.out;
    Outcome missing = run({"--script", work.file("absent.cfg"), "modem"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.out, "");
    // One row for each of the two runs that started a unit; the one refused for its missing script
    // adds none.
    EXPECT_EQ(read_runs(work.file("gev-fleet.db")).size(), 2u);
}

// A database that cannot be written stops everything before a unit starts.
TEST(Record, UnwritableDatabaseIsRefusedBeforeAnyUnit) {
    TempDir work;
    // Three ways to fail: the path is a directory, the file system takes no new files, and the
    // parent directories do not exist.
    for (const std::string& db :
         {work.path, std::string("/proc/gev-fleet.db"), work.file("no/such/dir/line.db")}) {
        SCOPED_TRACE(db);
        Process fleet(kFleet, {"--db", db, "modem"}, fleet_env(work));
        Outcome r = fleet.finish(kRunMs);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("no unit was started"), std::string::npos) << r.err;
    }
}

// Two gev-fleet processes of one station share one database.
TEST(Record, TwoProcessesShareOneDatabase) {
    TempDir work;
    std::vector<std::string> args = {"--db", work.file("line.db")};
    for (int i = 0; i < 6; ++i) args.push_back("modem");
    // Both processes are started before either is waited for, so that their writes to the database
    // can overlap.
    Process a(kFleet, args, fleet_env(work));
    Process b(kFleet, args, fleet_env(work));
    Outcome ra = a.finish(kRunMs), rb = b.finish(kRunMs);
    EXPECT_EQ(ra.code, 0) << ra.err;
    EXPECT_EQ(rb.code, 0) << rb.err;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    // Two processes of six units each: a write lost while the other process held the database
    // would leave fewer than 12.
    EXPECT_EQ(rows.size(), 12u);
}

// report: the summary of what the database holds, or every row as CSV.
TEST(Report, SummaryAndCsvOfTheRecord) {
    TempDir work;
    const std::string db = work.file("line.db");
    Process run(kFleet, {"--db", db, "modem", "modem:fault=bad-crc", "modem:fault=silent"},
                fleet_env(work));
    Outcome flashed = run.finish(kRunMs);
    ASSERT_EQ(flashed.code, 1);

    Process report(kFleet, {"report", "--db", db}, {});
    Outcome s = report.finish(kRunMs);
    EXPECT_EQ(s.code, 0) << s.err;
    // The same summary as the run's own, in the order the rows were written.
    std::string run_summary = flashed.out.substr(flashed.out.find("units 3"));
    EXPECT_EQ(s.out.substr(0, s.out.find('\n')), run_summary.substr(0, run_summary.find('\n')));
    EXPECT_NE(s.out.find("  status 25: 1 (ERROR(25) Modem reports bad CRC)"), std::string::npos);
    EXPECT_NE(s.out.find("  status 15: 1 (ERROR(15) Handshake failed)"), std::string::npos);

    Process csv(kFleet, {"report", "--db", db, "--csv"}, {});
    Outcome c = csv.finish(kRunMs);
    EXPECT_EQ(c.code, 0);
    std::istringstream in(c.out);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header,
              "id,port,unit,started,seconds,rate,status,message,modem_id,firmware,trace,serial,"
              "station,operator,session,try,script,answers\r");
    std::vector<Row> rows = read_runs(db);
    ASSERT_EQ(rows.size(), 3u);
    int lines = 0;
    for (std::string l; std::getline(in, l);) {
        // The database's own id first.
        EXPECT_EQ(l.substr(0, l.find(',')), rows.at(lines).at("id")) << l;
        ++lines;
        // The firmware identity holds commas: quoted.
        EXPECT_NE(l.find(",\"loader "), std::string::npos) << l;
    }
    EXPECT_EQ(lines, 3);

    // The same three ports again: three units, six runs.
    Process again(kFleet, {"--db", db, "modem", "modem:fault=bad-crc", "modem:fault=silent"},
                  fleet_env(work));
    ASSERT_EQ(again.finish(kRunMs).code, 1);
    Process twice(kFleet, {"report", "--db", db}, {});
    Outcome t = twice.finish(kRunMs);
    EXPECT_EQ(t.out.rfind("units 3 in 6 runs, succeeded 2, failed 4, refused 0, median time ", 0),
              0u)
        << t.out;

    Process absent(kFleet, {"report", "--db", work.file("absent.db")}, {});
    Outcome a = absent.finish(kRunMs);
    EXPECT_EQ(a.code, 2);
    EXPECT_NE(a.err.find("cannot read"), std::string::npos) << a.err;
}

// On a terminal: the table redrawn in place, one row per unit and the counts.
TEST(LiveTable, DrawnInPlaceOnARealTerminal) {
    TempDir work;
    Screen terminal;
    ASSERT_TRUE(terminal.ok());
    Process fleet = terminal.run({"--db", work.file("line.db"), "modem", "modem:fault=bad-crc"},
                                 fleet_env(work));
    terminal.read_until("median time", kRunMs);
    Outcome r = fleet.finish(kRunMs);
    const std::string& screen = terminal.text;
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(screen.find("\x1b[?25l"), std::string::npos);    // cursor hidden while drawing
    EXPECT_NE(screen.find("\x1b[?25h\a"), std::string::npos);  // and back, and a bell at the end
    EXPECT_NE(screen.find("running 0, succeeded 1, failed 1, refused 0"), std::string::npos)
        << screen;
    // Pass and fail in colour.
    EXPECT_NE(screen.find("\x1b[32mdone"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\x1b[31mfailed: verify"), std::string::npos) << screen;
    // Each unit's last row: its name, port, how it ended (for a failure the
    // stage it ended in), its time and its message.
    const std::string plain = std::regex_replace(screen, std::regex("\x1b\\[[0-9;]*m"), "");
    const std::regex done(
        R"(modem-1\s+modem\s+done\s+[0-9.]+s\s+Modem reports successful download!)");
    EXPECT_TRUE(std::regex_search(plain, done)) << plain;
    const std::regex failed(
        R"(modem-2\s+modem:fault=bad-crc\s+failed: verify(, loader)?\s+[0-9.]+s\s+ERROR\(25\) Modem reports bad CRC)");
    EXPECT_TRUE(std::regex_search(plain, failed)) << plain;
    // No plain event lines on a terminal.
    EXPECT_EQ(screen.find(" start\r\n"), std::string::npos) << screen;

    // NO_COLOR: the same table without colour.
    Screen grey;
    ASSERT_TRUE(grey.ok());
    auto env = fleet_env(work);
    env["NO_COLOR"] = "1";
    Process without = grey.run({"--db", work.file("line.db"), "modem:fault=bad-crc"}, env);
    EXPECT_TRUE(grey.read_until("median time", kRunMs)) << grey.text;
    EXPECT_EQ(without.finish(kRunMs).code, 1);
    EXPECT_NE(grey.text.find("failed: verify"), std::string::npos) << grey.text;
    EXPECT_FALSE(std::regex_search(grey.text, std::regex("\x1b\\[[0-9;]*m"))) << grey.text;
}

// Refused with the reason and the usage text; the values at each edge of
// what is allowed run.
TEST(Usage, BadArgumentsAreRefused) {
    TempDir work;
    for (std::vector<std::string> args : {std::vector<std::string>{"--batch", "64", "modem"},
                                          {"--batch", "1", "modem"},
                                          {"--rate", "9600", "modem"},
                                          {"--rate", "115200", "modem"},
                                          {"--rate=19200", "--batch=64", "modem"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Process fleet(kFleet, args, fleet_env(work));
        Outcome r = fleet.finish(kRunMs);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("usage: gev-fleet"), std::string::npos) << r.err;
    }
    for (std::vector<std::string> args : {std::vector<std::string>{},
                                          {"--rate", "1200", "modem"},
                                          {"--frobnicate", "modem"},
                                          {"--db"},
                                          {"--batch", "0", "modem"},
                                          {"--batch", "65", "modem"},
                                          {"--batch", "8x", "modem"},
                                          {"report", "--rate", "9600"},
                                          {"--rate=1200", "modem"},
                                          {"--watch=", "--rate", "9600", "--csv"}}) {
        Process fleet(kFleet, args, fleet_env(work));
        Outcome r = fleet.finish(kRunMs);
        EXPECT_EQ(r.code, 2) << args.size();
        EXPECT_NE(r.err.find("gev-fleet: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: gev-fleet"), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// The first line of `binary --version` and the firmware line after it.
std::pair<std::string, std::string> version_of(const std::string& binary) {
    Process v(binary, {"--version"}, {});
    Outcome r = v.finish(kRunMs);
    // EXPECT rather than ASSERT: GoogleTest's ASSERT macros return without a value, which a
    // function with a result cannot do.
    EXPECT_EQ(r.code, 0) << binary;
    std::istringstream in(r.out);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    // Cut after the first ": ", so the label may differ between tools and a later colon stays part
    // of the identity.
    return {first, second.substr(second.find(": ") + 2)};
}

// The three tools tell one version, gev's own (its banner's), and one firmware,
// the one gev itself reports on its progress channel.
TEST(Version, EveryToolTellsGevsVersionAndFirmware) {
    TempDir work;
    // Run only for its banner; the exit code is not checked.
    Process gev(kGev, {"/p"},
                {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "none"}, {"GEV_KEYS", "0.5=N"}});
    Outcome banner = gev.finish(kRunMs);
    std::smatch m;
    // The match points into `banner.out`, so that string must outlive `m`; the version is copied
    // out below.
    ASSERT_TRUE(std::regex_search(banner.out, m, std::regex(R"(Version (\d+\.\d+))")))
        << banner.out;
    const std::string version = m[1];

    // A whole successful run is needed here, because the identity is taken from the row it
    // records.
    Process fleet(kFleet, {"--db", work.file("line.db"), "modem"}, fleet_env(work));
    ASSERT_EQ(fleet.finish(kRunMs).code, 0);
    const std::string firmware = read_runs(work.file("line.db")).at(0).at("firmware");

    for (const auto& [binary, name] : {std::pair{kFleet, "gev-fleet"},
                                       {kVmodem, "vmodem"},
                                       {std::string(TRACE_BINARY), "gev-trace"}}) {
        SCOPED_TRACE(name);
        auto [line, told] = version_of(binary);
        // The whole line must match, so anything after the version number fails too.
        EXPECT_EQ(line, std::string(name) + " " + version);
        EXPECT_EQ(told, firmware);
    }
}

}  // namespace
