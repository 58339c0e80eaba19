// The modem's verdict byte on the loader, as the real gev on the virtual
// clock takes it: standard output and the exit code are the byte read as a
// status, as ever; where that byte is also one of gev's own codes, one line
// on standard error says the modem said it, and nowhere else is there one.
#include <algorithm>

#include "e2e/e2e.h"

namespace {

struct Verdict {
    const char* name;
    int byte;
    std::string line;  // the status line on standard output
    int code;
    bool told;  // the gev: line on standard error
};

void PrintTo(const Verdict& v, std::ostream* os) {
    *os << v.name;
}

const Verdict kVerdicts[] = {
    {"aborted_1", 1, "Download Aborted by User", 1, true},  // and the usage text before it
    {"host_problem_2", 2, "  ERROR(31) Unknown message encountered", 2, true},
    {"usage_3", 3, " OK", 3, true},
    {"unknown_parameter_4", 4, "  ERROR(04) Unknown parameter in command line", 4, true},
    {"irq_syntax_12", 12, "  ERROR(12) Syntax error in /I", 12, true},
    {"not_responding_13", 13, "  ERROR(13) Modem not responding", 13, true},
    {"handshake_complete_14", 14, "  Handshake complete", 14, true},
    {"handshake_failed_15", 15, "  ERROR(15) Handshake failed", 15, true},
    {"platform_16", 16, "  ERROR(16) Modem platform not compatible with GEV", 16, true},
    {"country_18", 18, "  ERROR(18) Modem target country not compatible with GEV", 18, true},
    {"erase_started_21", 21, "  Erasing *FLASH* memory", 21, true},
    {"looking_23", 23, "  Looking for modem", 23, true},
    {"corrupted_30", 30, "Program terminated", 30, true},
    // The modem's own words, and bytes that are no code of gev's.
    {"good_20", 20, "  Modem reports successful download!", 0, false},
    {"bad_crc_25", 25, "  ERROR(25) Modem reports bad CRC", 25, false},
    {"bad_voltage_29", 29, "  ERROR(29) Modem reports bad programming voltage", 29, false},
    {"no_code_33", 33, "  ERROR(31) Unknown message encountered", 33, false},
    {"no_code_31", 31, "  ERROR(31) Unknown message encountered", 31, false},
    {"zero", 0, "  ERROR(31) Unknown message encountered", 32, false},
    {"high_200", 200, "  ERROR(31) Unknown message encountered", 200, false},
};

class ModemVerdict : public ::testing::TestWithParam<Verdict> {};

TEST_P(ModemVerdict, KeepsOutputAndCodeAndSaysWhenItIsGevsOwnCode) {
    const Verdict& v = GetParam();
    RunResult r = run_program(
        kGev, {"/q", "/b=115200"},
        {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem:fault=verdict=" + std::to_string(v.byte)}},
        "");
    EXPECT_EQ(r.code, v.code) << r.out;
    const std::vector<std::string> lines = lines_of(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), v.line), lines.end()) << r.out;
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", v.byte);
    const std::string told = std::string("gev: the modem's verdict was the byte ") + hex +
                             ": the message and exit code " + std::to_string(v.code) +
                             " are that byte read as gev's own code, not gev's outcome\n";
    EXPECT_EQ(r.err, v.told ? told : "");
}

INSTANTIATE_TEST_SUITE_P(Bytes, ModemVerdict, ::testing::ValuesIn(kVerdicts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
