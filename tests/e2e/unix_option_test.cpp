// A Unix-looking option is still ERROR(04) with exit code 4 and the same
// standard output; standard error gets one gev: line that says where to look.
#include <gtest/gtest.h>

#include "e2e/e2e.h"
#include "support/process.h"

namespace {

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    // True where standard error must carry the gev: line, false where it must stay empty.
    bool hint;
};

// Gives each case its test name, so names must be unique and hold only letters, digits and
// underscores.
std::string PrintCase(const ::testing::TestParamInfo<OptionCase>& info) {
    return info.param.name;
}

// The last two cases are unknown parameters as well, but have no leading dash and so get no hint.
const OptionCase kCases[] = {
    {"help", {"--help"}, true},       {"h", {"-h"}, true},
    {"version", {"--version"}, true}, {"after_dos_options", {"/q", "/b=115200", "--version"}, true},
    {"dos_unknown", {"/x"}, false},   {"word", {"help"}, false},
};

class UnixOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(UnixOption, StaysErrorFourAndPointsTheWay) {
    const OptionCase& c = GetParam();
    support::Process gev(kGev, c.args, {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "none"}});
    support::Outcome r = gev.finish(30000);
    EXPECT_EQ(r.code, 4);
    // Compares from the last "  ERROR" to the end: text before it is ignored, text after it fails.
    // With no such text, substr throws and the test fails.
    EXPECT_EQ(r.out.substr(r.out.rfind("  ERROR")),
              "  ERROR(04) Unknown parameter in command line\n");
    if (c.hint) {
        EXPECT_EQ(r.err,
                  "gev: options are DOS-style: /? shows them, man gev tells the rest; the version "
                  "is in the banner of a run without /Q, and gev-fleet --version names the "
                  "firmware\n");
    } else {
        EXPECT_EQ(r.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Options, UnixOption, ::testing::ValuesIn(kCases), PrintCase);

}  // namespace
