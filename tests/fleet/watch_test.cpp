// gev-fleet's watched folder and its signals on the real clock: only
// character devices that stayed a settle time become units, a folder that
// goes and comes back is watched again, and each signal ends the run as a
// line needs it (a lost session lets the flashes finish, SIGQUIT ends them
// in order), every unit recorded and nothing left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "fleet/fleet.h"

namespace {

using namespace fleet_test;
using support::Outcome;
using support::Process;

constexpr int kStartMs = 10'000;
constexpr int kRunMs = 120'000;

// Waits until `what` is in the child's standard output or error `times` times.
bool wait_for(Process& p, const std::string& what, size_t times = 1, int ms = kRunMs) {
    return wait_count(p, what, times, ms, true);
}

// A pseudo-terminal's slave, a character device nobody answers on.
class Pty {
  public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            slave = ptsname(master_);
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    std::string slave;

  private:
    int master_ = -1;
};

// Units on the virtual clock: gev refuses a host device there at once, so
// each unit ends in a moment with its row, and what is counted is which
// entries became units.
TEST(RealLine, WatchTakesSettledCharacterDevicesOnly) {
    TempDir work;
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    mkdir(work.file("by-id").c_str(), 0700);
    work.write("by-id/README", "not an adapter\n");
    work.write("plain", "a regular file\n");
    ASSERT_EQ(symlink("/nonexistent/ttyUSB9", work.file("by-id/usb-dangling").c_str()), 0);
    ASSERT_EQ(symlink(work.file("plain").c_str(), work.file("by-id/usb-file").c_str()), 0);
    // A relative folder, from gev-fleet's own working directory.
    Process fleet(kFleet, {"--db", work.file("line.db"), "--watch", "by-id"}, fleet_env(work), "",
                  work.path);
    ASSERT_TRUE(wait_for(fleet, "ignoring by-id/usb-file")) << fleet.out() << fleet.err();
    ASSERT_TRUE(wait_for(fleet, "ignoring by-id/usb-dangling")) << fleet.err();
    ASSERT_TRUE(wait_for(fleet, "ignoring by-id/README")) << fleet.err();

    // A link that flaps a hundred times and then stays is one unit.
    const std::string flap = work.file("by-id/usb-flap");
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(symlink(pty.slave.c_str(), flap.c_str()), 0);
        ASSERT_EQ(unlink(flap.c_str()), 0);
    }
    ASSERT_EQ(symlink(pty.slave.c_str(), flap.c_str()), 0);
    ASSERT_TRUE(wait_for(fleet, " usb-flap by-id/usb-flap end ")) << fleet.out() << fleet.err();

    // The folder goes with its last entry and comes back.
    std::filesystem::remove_all(work.file("by-id"));
    ASSERT_TRUE(wait_for(fleet, "by-id was removed; watching for it to come back")) << fleet.err();
    mkdir(work.file("by-id").c_str(), 0700);
    ASSERT_TRUE(wait_for(fleet, "watching by-id again")) << fleet.err();
    ASSERT_EQ(symlink(pty.slave.c_str(), work.file("by-id/usb-back").c_str()), 0);
    ASSERT_TRUE(wait_for(fleet, " usb-back by-id/usb-back end ")) << fleet.out() << fleet.err();

    fleet.send_signal(SIGINT);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(count(r.out, " start\n"), 2u) << r.out;
    EXPECT_EQ(count(r.err, "ignoring "), 3u) << r.err;  // each said once
    // Counted apart from the units in the summary.
    EXPECT_NE(r.out.find("not a device (ignored, no row): 3"), std::string::npos) << r.out;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["unit"], "usb-flap");
    EXPECT_EQ(rows[1]["unit"], "usb-back");
    for (Row& row : rows)
        EXPECT_EQ(row["message"].find("unplugged"), std::string::npos) << row["message"];
}

struct SignalCase {
    const char* name;
    int signal;
    const char* modem;     // vmodem's options
    std::string status;    // the unit's row
    const char* stopping;  // gev-fleet's line when it takes the signal
};

std::string PrintSignal(const ::testing::TestParamInfo<SignalCase>& info) {
    return info.param.name;
}

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

// The signal comes while the unit erases; the run's only unit is recorded as
// the signal means it, gev-fleet ends, and no working folder stays.
TEST_P(SignalTest, EachSignalEndsTheRunAsTheLineNeeds) {
    const SignalCase& c = GetParam();
    TempDir work;
    auto vmodem = std::make_unique<Process>(
        kVmodem, std::vector<std::string>{"--pty", work.file("m1"), c.modem},
        std::map<std::string, std::string>{});
    ASSERT_FALSE(vmodem->first_line(kStartMs).empty());
    Process fleet(kFleet, {"--rate", "115200", "--db", work.file("line.db"), work.file("m1")},
                  fleet_env(work, "real"));
    ASSERT_TRUE(wait_for(fleet, " stage erase")) << fleet.out() << fleet.err();
    fleet.send_signal(c.signal);
    ASSERT_TRUE(wait_for(fleet, c.stopping, 1, kStartMs)) << fleet.out() << fleet.err();
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 1u) << r.out << r.err;
    EXPECT_EQ(rows[0]["status"], c.status) << rows[0]["message"];
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(work.path, ec))
        EXPECT_EQ(e.path().filename().string().rfind("gev-fleet.", 0), std::string::npos)
            << e.path();
    vmodem->send_signal(SIGTERM);
    vmodem->finish(kStartMs);
}

const SignalCase kSignals[] = {
    // A lost ssh session is no operator's stop: the flash finishes.
    {"hangup_lets_the_flash_finish", SIGHUP, "erase=2:fault=bad-crc", "25",
     "stopping: 1 unit running, no new ones"},
    {"quit_ends_each_gev_in_order", SIGQUIT, "erase=60", std::to_string(128 + SIGTERM),
     "stopping: ending 1 unit in order"},
};

INSTANTIATE_TEST_SUITE_P(RealLine, SignalTest, ::testing::ValuesIn(kSignals), PrintSignal);

}  // namespace
