// gev-trace's command line: each mistake gets one line that says what is
// wrong and its own exit code; plot writes the same picture to a file or to
// standard output.
#include <sys/stat.h>

#include "trace/runs.h"

namespace {

// One wrong command line and what it must give. "FIFO" in the arguments stands for a named pipe,
// and the error text uses "BAD" and "FIFO" the same way, because the real paths exist only once
// the test has made its directory.
struct Misuse {
    const char* name;
    std::vector<std::string> args;  // "TRACE" is a good trace, "BAD" a bad one
    int code;
    std::string error;  // the start of standard error
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const Misuse& m, std::ostream* os) {
    *os << m.name;
}

// A wrong command line ends with 2; a trace that cannot be used or an output that cannot be
// written ends with 1. Each name becomes part of a test's name, so it must be unique and hold only
// letters, digits and underscores.
const Misuse kMisuses[] = {
    {"nothing", {}, 2, "gev-trace: give a command and a trace"},
    {"no_trace", {"plot"}, 2, "gev-trace: give a command and a trace"},
    {"unknown_command", {"draw", "TRACE"}, 2, "gev-trace: unknown command 'draw'"},
    {"two_traces", {"summary", "TRACE", "TRACE"}, 2, "gev-trace: one trace at a time"},
    {"o_without_file", {"plot", "TRACE", "-o"}, 2, "gev-trace: -o needs a file name"},
    {"o_with_summary", {"summary", "TRACE", "-o", "x"}, 2, "gev-trace: unknown option '-o'"},
    {"only_o", {"plot", "-o", "x.svg"}, 2, "gev-trace: give a trace"},
    {"missing_trace",
     {"summary", "/nonexistent/run.trace"},
     1,
     "gev-trace: cannot read /nonexistent/run.trace: No such file or directory"},
    {"bad_trace", {"plot", "BAD"}, 1, "gev-trace: BAD: line 3: 'tx' after the byte"},
    // What is not a regular file is never read: /dev/zero never ends, a FIFO
    // without a writer would block.
    {"device",
     {"summary", "/dev/zero"},
     1,
     "gev-trace: /dev/zero is a character device, not a regular file\n"},
    {"fifo", {"summary", "FIFO"}, 1, "gev-trace: FIFO is a FIFO, not a regular file\n"},
    {"directory", {"plot", "/"}, 1, "gev-trace: / is a directory, not a regular file\n"},
    {"unwritable_output",
     {"plot", "TRACE", "-o", "/nonexistent/run.svg"},
     1,
     "gev-trace: cannot write /nonexistent/run.svg: "},
};

class Cli : public ::testing::TestWithParam<Misuse> {};

TEST_P(Cli, SaysWhatIsWrong) {
    TempDir dir;
    dir.write("good.trace", "0.000000000 COM2 rate 115200\n0.000100000 COM2 tx 1B 115200\n");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The first two lines are good; the extra "tx" at the end of the third is what the "bad_trace"
    // row expects to see reported, with its line number.
    dir.write("bad.trace",
              "0.000000000 COM2 rate 115200\n0.000100000 COM2 tx 1B 115200\n"
              "0.000200000 COM2 rx 1B 115200 tx\n");
    std::vector<std::string> args;
    std::string error = GetParam().error;
    // Only an argument that is exactly a placeholder is replaced; options, commands and literal
    // paths pass through unchanged.
    for (const std::string& a : GetParam().args) {
        args.push_back(a == "TRACE"  ? dir.file("good.trace")
                       : a == "BAD"  ? dir.file("bad.trace")
                       : a == "FIFO" ? dir.file("fifo")
                                     : a);
    }
    size_t bad = error.find("BAD");
    if (bad != std::string::npos) error.replace(bad, 3, dir.file("bad.trace"));
    // "FIFO is" finds the placeholder and not the file type named later in the message. Four
    // characters are replaced, so "FIFO is a FIFO" becomes the pipe's path followed by " is a
    // FIFO".
    size_t fifo = error.find("FIFO is");
    if (fifo != std::string::npos) error.replace(fifo, 4, dir.file("fifo"));
    support::Outcome r = gev_trace(args);
    EXPECT_EQ(r.code, GetParam().code);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 matches only at the very start, so this is a prefix test. A row that
    // ends in ": " leaves the system's reason open, while one that ends in a line break fixes its
    // whole first line.
    EXPECT_EQ(r.err.rfind(error, 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Misuses, Cli, ::testing::ValuesIn(kMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliOutput, HelpGoesToStandardOutput) {
    support::Outcome r = gev_trace({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("usage: gev-trace plot TRACE [-o FILE.svg]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(CliOutput, PlotWritesTheSamePictureToAFileAndToStandardOutput) {
    TempDir dir;
    // The recorded run is meant to fail: the modem's erase error ends it with 27, and the trace it
    // leaves is what gets drawn.
    ASSERT_EQ(record(dir, "run.trace", "fault=erase-error").code, 27);
    support::Outcome to_stdout = gev_trace({"plot", dir.file("run.trace")});
    support::Outcome to_file = gev_trace({"plot", dir.file("run.trace"), "-o", dir.file("a.svg")});
    ASSERT_EQ(to_stdout.code, 0) << to_stdout.err;
    ASSERT_EQ(to_file.code, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    // Without this check, two empty pictures would pass as equal below.
    EXPECT_FALSE(to_stdout.out.empty());
    EXPECT_EQ(to_stdout.out, read_text(dir.file("a.svg")));
}

}  // namespace
