// The gev binary at the edges: runs that last for hours of virtual time,
// final statuses that must not read as success, and script files that are
// not files.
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

}  // namespace
