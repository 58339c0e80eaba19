// What the trace reader's fuzz target found, through the real gev-trace: a
// picture of a trace of one instant drew a million time ticks (137 MB); one
// that reaches the clock's last nanosecond stepped its ticks past it and
// never ended; one spanning most of the clock overflowed the flow curve's
// bins (found after 44 million runs), and one near its end overflowed the
// picture's width.
#include "trace/runs.h"

namespace {

struct Span {
    const char* name;
    std::string trace;
};

void PrintTo(const Span& s, std::ostream* os) {
    *os << s.name;
}

const Span kSpans[] = {
    {"empty", ""},
    {"cut_first_line", "37.0000"},
    {"one_instant", "0.000000000 COM2 tx 00 9600\n0.000000000 COM2 rx 00 9600\n"},
    {"a_nanosecond", "5.000000000 COM2 tx 00 9600\n5.000000001 COM2 rx 00 9600\n"},
    {"to_the_last_nanosecond",
     "0.000000000 COM2 tx 00 9600\n9223372036.854775807 COM2 rx 00 9600\n"},
    {"most_of_the_clock",
     "4313790.000000000 COM2 rate 3\n09204313790.000000000 COM2 rate 329\n0000e"},
    {"an_instant_at_the_clock_end", "9223372036.854775807 COM2 tx 00 9600\n"},
};

class PictureSpan : public ::testing::TestWithParam<Span> {};

TEST_P(PictureSpan, HasAFewTimeTicksAndEnds) {
    TempDir dir;
    dir.write("run.trace", GetParam().trace);
    support::Outcome r = gev_trace({"plot", dir.file("run.trace")});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_LT(r.out.size(), 100'000u);
    int ticks = 0;
    for (size_t at = 0; (at = r.out.find("text-anchor=\"middle\">", at)) != std::string::npos; ++at)
        ++ticks;
    EXPECT_GE(ticks, 2);
    EXPECT_LE(ticks, 12);
}

INSTANTIATE_TEST_SUITE_P(Findings, PictureSpan, ::testing::ValuesIn(kSpans),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
