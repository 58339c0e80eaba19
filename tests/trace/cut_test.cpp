// A trace that ends mid-line (a crash, a full disk, a file size limit) is
// read up to its last whole line, and the reader says where it was cut: the
// parser, gev-trace and a replay of it. A gev killed outright mid-download
// leaves a trace that ends with a whole line and holds what went out.
#include <signal.h>
#include <sys/stat.h>

#include "trace/runs.h"
#include "trace/trace.h"

namespace {

struct Cut {
    const char* name;
    std::string text;
    size_t events;  // read from it
    int cut;        // the line named as cut, 0 for none
};

void PrintTo(const Cut& c, std::ostream* os) {
    *os << c.name;
}

const std::string kWhole = "1.000000000 COM2 rate 9600\n1.000000000 COM2 tx 00 9600\n";

const Cut kCuts[] = {
    {"whole", kWhole, 2, 0},
    {"empty", "", 0, 0},
    {"one_byte", "1", 0, 1},
    {"in_the_time", kWhole + "1.0000", 2, 3},
    {"after_the_port", kWhole + "1.000000000 COM2", 2, 3},
    // Still a good line, but its rate may have lost digits: it is not read.
    {"in_the_rate", kWhole + "1.000000000 COM2 tx 00 96", 2, 3},
    {"before_the_newline", kWhole + "1.000000000 COM2 tx 00 9600", 2, 3},
    {"binary_tail", kWhole + std::string("\x00\xff\x1b", 3), 2, 3},
};

class TraceCut : public ::testing::TestWithParam<Cut> {};

TEST_P(TraceCut, ALastLineWithoutItsNewlineIsLeftOutAndNamed) {
    std::istringstream in(GetParam().text);
    std::vector<gevtrace::Event> events;
    std::string error;
    int cut = -1;
    ASSERT_TRUE(gevtrace::parse(in, events, error, &cut)) << error;
    EXPECT_EQ(events.size(), GetParam().events);
    EXPECT_EQ(cut, GetParam().cut);
}

INSTANTIATE_TEST_SUITE_P(Ends, TraceCut, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

// A line in the middle without its newline cannot be: the next one is part of it.
TEST(TraceCutLines, OnlyTheLastLineCanBeCut) {
    std::istringstream in(kWhole + "1.000000000 COM2 tx 00 96001.000000000 COM2 tx 00 9600\n");
    std::vector<gevtrace::Event> events;
    std::string error;
    EXPECT_FALSE(gevtrace::parse(in, events, error));
    EXPECT_EQ(error.rfind("line 3: a byte line", 0), 0u) << error;
}

// The trace up to and including its last newline.
std::string whole_part(const std::string& text) {
    return text.substr(0, text.rfind('\n') + 1);
}

int lines_in(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class CutRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(record(dir_, "recorded.trace", "fault=erase-error").code, 27);
        const std::string full = read_text(dir_.file("recorded.trace"));
        ASSERT_GT(full.size(), 1000u);
        // Mid-line, a few bytes into the line that starts past the middle.
        size_t at = full.find('\n', full.size() / 2) + 5;
        ASSERT_NE(full[at - 1], '\n');
        cut_ = full.substr(0, at);
        ASSERT_EQ(mkdir(dir_.file("cut").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir_.file("whole").c_str(), 0700), 0);
        dir_.write("cut/run.trace", cut_);
        dir_.write("whole/run.trace", whole_part(cut_));
    }
    TempDir dir_;
    std::string cut_;
};

TEST_F(CutRun, GevTraceSumsUpTheWholeLinesAndSaysWhereItWasCut) {
    const int cut_line = lines_in(cut_) + 1;
    for (const char* command : {"summary", "plot"}) {
        SCOPED_TRACE(command);
        support::Outcome cut = gev_trace({command, dir_.file("cut/run.trace")});
        support::Outcome whole = gev_trace({command, dir_.file("whole/run.trace")});
        ASSERT_EQ(whole.code, 0) << whole.err;
        EXPECT_EQ(cut.code, 0);
        EXPECT_EQ(cut.err, "gev-trace: " + dir_.file("cut/run.trace") + " is cut at line " +
                               std::to_string(cut_line) + " (the run ended mid-line); the " +
                               std::to_string(cut_line - 1) + " whole lines before it are read\n");
        EXPECT_EQ(cut.out, whole.out);
    }
}

TEST_F(CutRun, AReplayRunsToTheCutAndSaysSo) {
    const std::string trace = dir_.file("cut/run.trace");
    const int cut_line = lines_in(cut_) + 1;
    const int sent = count_lines(whole_part(cut_), " COM2 tx ");
    support::Process gev(kGev, {"/p", "/b=115200"},
                         {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "replay:" + trace}});
    support::Outcome r = gev.finish(120000);
    EXPECT_EQ(r.code, 2);
    const std::string said = "gev: replay: " + trace + " is cut at line " +
                             std::to_string(cut_line) + " (the run ended mid-line); the " +
                             std::to_string(cut_line - 1) + " whole lines before it are read\n";
    EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("is past the end of the recording (" + std::to_string(sent) + " bytes)"),
              std::string::npos)
        << r.err;
}

// On the real clock, killed with nothing put back once the modem code is
// streaming (its first progress cell is out, long after the second erase
// completed): the trace ends with a whole line and holds both erases, and
// both readers take it as it is.
TEST(KilledRun, LeavesATraceOfWholeLinesUpToDate) {
    TempDir dir;
    const std::string trace = dir.file("killed.trace");
    support::Process gev(
        kGev, {"/p", "/b=38400"},
        {{"GEV_CLOCK", "real"}, {"GEV_COM2", "modem:erase=0.5"}, {"GEV_TRACE", trace}});
    ASSERT_TRUE(gev.wait_for_output("\xE2\x96\x88", 60000)) << gev.out() << gev.err();
    kill(gev.pid(), SIGKILL);
    support::Outcome killed = gev.finish(10000);
    ASSERT_EQ(killed.signal, SIGKILL);
    const std::string text = read_text(trace);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(count_lines(text, " COM2 rx 16 "), 2) << "the second erase is not in the trace";

    support::Outcome summary = gev_trace({"summary", trace});
    EXPECT_EQ(summary.code, 0);
    EXPECT_EQ(summary.err, "");
    EXPECT_NE(summary.out.find("14 good"), std::string::npos) << summary.out;

    support::Process replay(kGev, {"/p", "/b=38400"},
                            {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "replay:" + trace}});
    support::Outcome r = replay.finish(120000);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.out.find("  Transmitting Modem Code..."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("is past the end of the recording (" +
                         std::to_string(count_lines(text, " COM2 tx ")) + " bytes)"),
              std::string::npos)
        << r.err;
}

}  // namespace
