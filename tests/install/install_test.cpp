// cmake --install puts the binaries and the manual pages under a prefix,
// and the installed binaries run from there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/texts.h"

namespace {

// Installs the build tree once into a temporary prefix, then checks the files there and runs the
// installed programs as child processes. The suite setup stores the prefix and cmake's outcome in
// statics that every test shares, and the per-test setup stops a test early if that install
// failed. The path helpers turn a bare name into a place under the prefix, and the tests compare
// exit codes and output. Traces, plots and databases go to a directory local to the test.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// stat fails for a missing path, so that gives false, as does a directory or a file without the
// owner's execute bit.
bool executable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

class Installed : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        prefix_ = new TempDir;
        support::Process install(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", prefix_->path},
                                 {});
        // The outcome is kept here and judged in SetUp, where a failure is reported against each
        // test along with cmake's own output.
        outcome_ = new support::Outcome(install.finish(120000));
    }
    static void TearDownTestSuite() {
        delete outcome_;
        delete prefix_;
    }
    // A fatal failure in SetUp keeps the test body from running, so no test looks into a
    // half-filled prefix.
    void SetUp() override { ASSERT_EQ(outcome_->code, 0) << outcome_->out << outcome_->err; }
    static std::string bin(const std::string& name) {
        // INSTALL_BINDIR is joined to its neighbours as adjacent string literals, so the build has
        // to define it as a quoted string.
        return prefix_->path + "/" INSTALL_BINDIR "/" + name;
    }
    static std::string man(const std::string& page) {
        return prefix_->path + "/" INSTALL_MANDIR "/man1/" + page;
    }
    static TempDir* prefix_;
    static support::Outcome* outcome_;
};

TempDir* Installed::prefix_ = nullptr;
support::Outcome* Installed::outcome_ = nullptr;

TEST_F(Installed, BinariesAndPagesAreInPlace) {
    for (const char* name : {"gev", "vmodem", "gev-trace", "gev-fleet"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(executable(bin(name)));
    }
    for (const char* page : {"gev.1", "vmodem.1", "gev-trace.1", "gev-fleet.1"}) {
        SCOPED_TRACE(page);
        std::string installed = read_file(man(page));
        // read_file gives an empty string for a file it cannot open, so without this check two
        // missing pages would compare equal.
        EXPECT_FALSE(installed.empty());
        EXPECT_EQ(installed, read_file(std::string(MAN_DIR) + "/" + page));
    }
}

TEST_F(Installed, GevShowsItsUsage) {
    // Nothing wired and the virtual clock: no host port is ever looked at.
    support::Process gev(bin("gev"), {"/?"}, {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "none"}});
    support::Outcome r = gev.finish(30000);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, kUsage + " OK\n");
}

TEST_F(Installed, VmodemShowsItsUsage) {
    support::Process vmodem(bin("vmodem"), {"--help"}, {});
    support::Outcome r = vmodem.finish(30000);
    EXPECT_EQ(r.code, 0);
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("usage: vmodem ", 0), 0u) << r.out;
}

TEST_F(Installed, GevFlashesTheBuiltInModemAndGevTraceReadsItsTrace) {
    TempDir work;
    support::Process gev(bin("gev"), {"/q", "/b=115200"},
                         {{"GEV_CLOCK", "virtual"},
                          {"GEV_COM2", "modem:fault=bad-crc"},
                          {"GEV_TRACE", work.file("run.trace")}});
    support::Outcome r = gev.finish(60000);
    EXPECT_EQ(r.code, 25) << r.err;
    // The text from the last "  ERROR" to the end must be exactly this line, so nothing may be
    // printed after it.
    EXPECT_EQ(r.out.substr(r.out.rfind("  ERROR")), "  ERROR(25) Modem reports bad CRC\n");
    // gev has finished by now, so the trace is complete before it is read.
    support::Process summary(bin("gev-trace"), {"summary", work.file("run.trace")}, {});
    support::Outcome s = summary.finish(60000);
    EXPECT_EQ(s.code, 0) << s.err;
    EXPECT_NE(s.out.find("final status 25: bad CRC"), std::string::npos) << s.out;
    support::Process plot(bin("gev-trace"),
                          {"plot", work.file("run.trace"), "-o", work.file("run.svg")}, {});
    EXPECT_EQ(plot.finish(60000).code, 0);
    EXPECT_EQ(read_file(work.file("run.svg")).rfind("<?xml", 0), 0u);
}

// The installed gev-fleet finds the installed gev beside itself.
TEST_F(Installed, GevFleetRunsTheGevBesideIt) {
    TempDir work;
    support::Process fleet(bin("gev-fleet"),
                           {"--db", work.file("line.db"), "modem", "modem:fault=bad-crc"},
                           {{"GEV_CLOCK", "virtual"}, {"TMPDIR", work.path}});
    support::Outcome r = fleet.finish(60000);
    // One plain modem succeeds and one with a fault fails, and a single failed unit is enough for
    // exit code 1.
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("units 2, succeeded 1, failed 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status 25: 1 (ERROR(25) Modem reports bad CRC)"), std::string::npos)
        << r.out;
}

}  // namespace
