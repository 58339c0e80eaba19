// gev started with a standard stream closed: the trace, the only file a
// virtual run opens, must not take its number.
#include "e2e/e2e.h"

namespace {

// The shell closes `redirect`'s stream, then becomes gev.
RunResult run_closed(const std::string& redirect, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& cwd) {
    std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" " + redirect, kGev};
    words.insert(words.end(), args.begin(), args.end());
    return run_program("/bin/sh", words, env, "", cwd);
}

struct Closed {
    const char* name;
    const char* redirect;
    const char* modem;  // GEV_COM2
    int code;
};

constexpr const char* kModem = "modem:erase=0.5";
// A verdict 15 is told on standard error ("gev: the modem's verdict was..."),
// once the trace is open: with standard error closed and not put on
// /dev/null, the trace would have taken number 2 and got that line.
constexpr const char* kSaying = "modem:erase=0.5:target=code:fault=verdict=15";

const Closed kClosed[] = {
    {"stdin", "0<&-", kModem, 0},
    {"stdout", ">&-", kModem, 0},
    {"stderr", "2>&-", kModem, 0},
    {"stderr_while_gev_says_something", "2>&-", kSaying, 15},
    {"all_three", "0<&- >&- 2>&-", kModem, 0},
};

void PrintTo(const Closed& c, std::ostream* os) {
    *os << c.redirect;
}

class ClosedStream : public ::testing::TestWithParam<Closed> {};

// The trace of a run with the stream closed is the trace of one with it open
// (no console text and no gev: line in it), and it replays.
TEST_P(ClosedStream, TheTraceIsTheSameAndReplays) {
    TempDir dir;
    auto env = [&](const std::string& trace) {
        return std::map<std::string, std::string>{{"GEV_CLOCK", "virtual"},
                                                  {"GEV_COM2", GetParam().modem},
                                                  {"GEV_TRACE", dir.file(trace)}};
    };
    RunResult open_run = run_program(kGev, {"/q", "/b=115200"}, env("open.trace"), "", dir.path);
    ASSERT_EQ(open_run.code, GetParam().code) << open_run.out << open_run.err;
    RunResult closed =
        run_closed(GetParam().redirect, {"/q", "/b=115200"}, env("closed.trace"), dir.path);
    EXPECT_EQ(closed.code, GetParam().code) << closed.err;
    const std::string trace = dir.read("closed.trace");
    EXPECT_TRUE(trace == dir.read("open.trace")) << "the traces differ";  // no diff of megabytes
    EXPECT_EQ(trace.find("Looking for modem"), std::string::npos);
    EXPECT_EQ(trace.find("gev:"), std::string::npos);
    RunResult replayed =
        run_program(kGev, {"/q", "/b=115200"},
                    {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "replay:" + dir.file("closed.trace")}},
                    "", dir.path);
    EXPECT_EQ(replayed.code, GetParam().code) << replayed.out << replayed.err;
    EXPECT_EQ(replayed.err, open_run.err);
}

INSTANTIATE_TEST_SUITE_P(AtStart, ClosedStream, ::testing::ValuesIn(kClosed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
