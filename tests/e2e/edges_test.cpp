// The gev binary at the edges: runs that last for hours of virtual time,
// final statuses that must not read as success, and script files that are
// not files.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace {

constexpr char kSuccess[] = "  Modem reports successful download!\n";

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Seconds of the last line of the trace.
double last_trace_time(const std::string& trace) {
    auto lines = lines_of(trace);
    return lines.empty() ? 0 : std::stod(lines.back());
}

// A 64-bit tick time overflowed after 2 h 9 min (7,730 s) of virtual time,
// and the machine stood still from there: a download started later, or a
// script still running then, never ended.
struct LongRun {
    const char* name;
    std::vector<std::string> args;
    std::string keys;  // GEV_KEYS, empty for none
    int script_lines;  // lines of "AT" in vtl.cfg, 0 for none
    double past;       // the trace goes on beyond this many seconds
};

void PrintTo(const LongRun& r, std::ostream* os) {
    *os << r.name;
}

class LongRuns : public ::testing::TestWithParam<LongRun> {};

TEST_P(LongRuns, EndWithTheDownloadDone) {
    const LongRun& c = GetParam();
    TempDir dir;
    std::string script;
    for (int i = 0; i < c.script_lines; ++i) script += "AT\n";
    if (c.script_lines > 0) dir.write("vtl.cfg", script);
    std::map<std::string, std::string> env = {
        {"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem"}, {"GEV_TRACE", dir.file("trace")}};
    if (!c.keys.empty()) env["GEV_KEYS"] = c.keys;
    RunResult r = run_program(kGev, c.args, env, "", dir.path);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string answers;
    for (int i = 0; i < c.script_lines; ++i) answers += "\r\nOK\r\n";
    EXPECT_TRUE(ends_with(r.out, answers + kSuccess))
        << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
    EXPECT_GT(last_trace_time(dir.read("trace")), c.past);
}

INSTANTIATE_TEST_SUITE_P(
    VirtualClock, LongRuns,
    ::testing::Values(
        // The settings screen answered after 7,800 s: the whole download after it.
        LongRun{"answer_after_7800_s", {"/b=115200"}, "7800=Y", 0, 7800},
        // About a second per line: the script runs on past 7,730 s.
        LongRun{"script_of_8000_lines", {"/q", "/b=115200"}, "", 8000, 7800}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a final status of 20 exits with 0. A verdict byte 0 made the status 0,
// which a batch file took for a good flash: it exits with 32, as other
// unexpected modem bytes do, and the message stays the fallback. Verdicts of
// 128 and up are sign-extended; their exit code is the byte.
struct Verdict {
    std::string modem;
    int code;
};

void PrintTo(const Verdict& v, std::ostream* os) {
    *os << v.modem;
}

class FinalStatus : public ::testing::TestWithParam<Verdict> {};

TEST_P(FinalStatus, ExitsWithItsCodeAndNeverZero) {
    TempDir dir;
    dir.write("vtl.cfg", "ATZ\n");
    RunResult r =
        run_program(kGev, {"/q", "/b=115200"},
                    {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem:erase=1:" + GetParam().modem}},
                    "", dir.path);
    EXPECT_EQ(r.code, GetParam().code) << r.err;
    EXPECT_TRUE(ends_with(r.out, "  ERROR(31) Unknown message encountered\n\n")) << r.out;
    EXPECT_EQ(r.out.find("WAITING FOR MODEM"), std::string::npos) << "no script after a failure";
}

INSTANTIATE_TEST_SUITE_P(Verdicts, FinalStatus,
                         ::testing::Values(Verdict{"target=loader:fault=verdict=0", 32},
                                           Verdict{"target=code:fault=verdict=0", 32},
                                           Verdict{"target=code:fault=status=0@2000", 32},
                                           Verdict{"target=code:fault=verdict=128", 128},
                                           Verdict{"target=loader:fault=verdict=255", 255},
                                           Verdict{"target=code:fault=verdict=31", 31}),
                         [](const auto& info) {
                             std::string n = info.param.modem;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// A vtl.cfg that is not a regular file is a script that cannot be opened:
// the download ends as without one, with one line on standard error. A FIFO
// without a writer once hung the open with the keyboard locked; /dev/zero
// was a script without end.
struct ScriptKind {
    const char* name;
    const char* kind;
    void (*make)(const std::string& path);
};

void PrintTo(const ScriptKind& k, std::ostream* os) {
    *os << k.name;
}

class ScriptNotAFile : public ::testing::TestWithParam<ScriptKind> {};

TEST_P(ScriptNotAFile, DownloadEndsWithoutTheScript) {
    TempDir dir;
    GetParam().make(dir.file("vtl.cfg"));
    RunResult r = run_program(kGev, {"/q", "/b=115200"},
                              {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem"}}, "", dir.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "  Looking for modem...\n  Waiting for modem to reset...\n  Looking for modem...\n" +
                  std::string(kSuccess));
    EXPECT_EQ(r.err, std::string("gev: vtl.cfg is ") + GetParam().kind +
                         ", not a regular file; it is not read as the script\n");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ScriptNotAFile,
    ::testing::Values(
        ScriptKind{"fifo", "a FIFO",
                   [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        ScriptKind{"dev_zero", "a character device",
                   [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
        ScriptKind{"directory", "a directory",
                   [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
