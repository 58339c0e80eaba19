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
};

const Closed kClosed[] = {
    {"stdin", "0<&-"},
    {"stdout", ">&-"},
    {"stderr", "2>&-"},
    {"all_three", "0<&- >&- 2>&-"},
};

void PrintTo(const Closed& c, std::ostream* os) {
    *os << c.redirect;
}

class ClosedStream : public ::testing::TestWithParam<Closed> {};

// The trace of a run with the stream closed is the trace of one with it open
// (no console text in it), and it replays.
TEST_P(ClosedStream, TheTraceIsTheSameAndReplays) {
    TempDir dir;
    auto env = [&](const std::string& trace) {
        return std::map<std::string, std::string>{{"GEV_CLOCK", "virtual"},
                                                  {"GEV_COM2", "modem:erase=0.5"},
                                                  {"GEV_TRACE", dir.file(trace)}};
    };
    RunResult open_run = run_program(kGev, {"/q", "/b=115200"}, env("open.trace"), "", dir.path);
    ASSERT_EQ(open_run.code, 0) << open_run.out << open_run.err;
    RunResult closed =
        run_closed(GetParam().redirect, {"/q", "/b=115200"}, env("closed.trace"), dir.path);
    EXPECT_EQ(closed.code, 0) << closed.err;
    const std::string trace = dir.read("closed.trace");
    EXPECT_TRUE(trace == dir.read("open.trace")) << "the traces differ";  // no diff of megabytes
    EXPECT_EQ(trace.find("Looking for modem"), std::string::npos);
    RunResult replayed =
        run_program(kGev, {"/q", "/b=115200"},
                    {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "replay:" + dir.file("closed.trace")}},
                    "", dir.path);
    EXPECT_EQ(replayed.code, 0) << replayed.out << replayed.err;
    EXPECT_EQ(replayed.err, "");
}

INSTANTIATE_TEST_SUITE_P(AtStart, ClosedStream, ::testing::ValuesIn(kClosed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
