// A byte from the modem in the middle of an image stream: gev ends with the
// modem's own error (24 to 29) or with 32 for anything else, and gev-trace,
// reading the trace of that run, gives the same final status. Both read the
// byte by one rule; a slip in either shows here.
#include "trace/runs.h"

namespace {

struct MidStream {
    const char* name;
    std::string modem;  // the built-in modem's options
    int code;           // gev's exit code and the final status the summary gives
};

void PrintTo(const MidStream& m, std::ostream* os) {
    *os << m.name;
}

const MidStream kBytes[] = {
    {"bad_line_checksum_24", "fault=status=24@300", 24},
    {"bad_crc_25", "fault=status=25@300", 25},
    {"inter_gap_timeout_26", "fault=status=26@300", 26},
    {"block_erase_error_27", "fault=status=27@300", 27},
    {"write_error_28", "fault=status=28@300", 28},
    {"bad_voltage_29", "fault=status=29@300", 29},
    {"in_the_modem_code", "target=code:fault=status=29@3000", 29},
    // The neighbours of the range, and bytes no report uses.
    {"erase_complete_22", "fault=status=22@300", 32},
    {"looking_23", "fault=status=23@300", 32},
    {"image_corrupted_30", "fault=status=30@300", 32},
    {"zero", "fault=status=0@300", 32},
    {"verdict_ok_20", "fault=status=20@300", 32},
    {"high_byte", "fault=status=128@300", 32},
};

class StreamStatus : public ::testing::TestWithParam<MidStream> {};

TEST_P(StreamStatus, GevAndGevTraceReadItAlike) {
    TempDir dir;
    support::Outcome run = record(dir, "run.trace", GetParam().modem);
    EXPECT_EQ(run.code, GetParam().code) << run.out << run.err;
    support::Outcome summary = gev_trace({"summary", dir.file("run.trace")});
    ASSERT_EQ(summary.code, 0) << summary.err;
    const std::string expected = "final status " + std::to_string(GetParam().code) + ": ";
    EXPECT_NE(summary.out.find("\n" + expected), std::string::npos) << summary.out;
}

INSTANTIATE_TEST_SUITE_P(Bytes, StreamStatus, ::testing::ValuesIn(kBytes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
