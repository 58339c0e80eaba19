// gev-fleet on the real clock against vmodem on pseudo-terminals: vmodem
// serving one run after another, units refused for their port, and a watched
// directory where links to ptys come and go. The faults end each download
// within seconds; a whole download is the benchmark's (bench/fleet_bench.sh).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "fleet/fleet.h"
#include "support/vmodem_log.h"

namespace {

using namespace fleet_test;
using support::Outcome;
using support::Process;

constexpr int kStartMs = 10'000;
constexpr int kRunMs = 120'000;

// gev-fleet watching the directory by-id of `work`, made here, at 115,200 bit/s.
std::unique_ptr<Process> watch(const TempDir& work) {
    mkdir(work.file("by-id").c_str(), 0700);
    return std::make_unique<Process>(
        kFleet,
        std::vector<std::string>{"--rate", "115200", "--db", work.file("line.db"), "--watch",
                                 work.file("by-id")},
        fleet_env(work, "real"));
}

// vmodem --again: the same ptys serve a second gev-fleet run with fresh modems.
TEST(RealLine, VmodemServesOneRunAfterAnother) {
    TempDir work;
    Vmodem crc = start_vmodem({"--pty", work.file("crc"), "--again", "fault=bad-crc"});
    Vmodem write = start_vmodem({"--pty", work.file("write"), "--again", "fault=write-error@3"});
    ASSERT_FALSE(crc.slave.empty());
    ASSERT_FALSE(write.slave.empty());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Process fleet(kFleet,
                      {"--rate", "115200", "--db", work.file("line.db"), work.file("crc"),
                       work.file("write")},
                      fleet_env(work, "real"));
        Outcome r = fleet.finish(kRunMs);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("units 2, succeeded 0, failed 2"), std::string::npos) << r.out;
    }
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 4u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.at("port"));
        bool is_crc = row.at("port") == work.file("crc");
        EXPECT_EQ(row.at("status"), is_crc ? "25" : "28");
        EXPECT_EQ(row.at("modem_id"), "02 0D 00 17");
        EXPECT_EQ(row.at("rate"), "115200");
        EXPECT_EQ(row.at("unit"), is_crc ? "crc" : "write");
        EXPECT_EQ(access(row.at("trace").c_str(), R_OK), 0) << row.at("trace");
    }
    crc.process->send_signal(SIGTERM);
    write.process->send_signal(SIGTERM);
    EXPECT_EQ(crc.process->finish(kStartMs).code, 0);
    EXPECT_EQ(write.process->finish(kStartMs).code, 0);
}

// Each unit's bytes reach its pty in batches, 16 unless told otherwise; one
// at a time with --batch 1. The loader's transfer, then the modem's bad CRC.
struct Batching {
    const char* name;
    std::vector<std::string> args;
    size_t least_read, most_read;  // the median of vmodem's reads
};

void PrintTo(const Batching& b, std::ostream* os) {
    *os << b.name;
}

const Batching kBatchings[] = {
    {"default", {}, 8, 16},
    {"one_at_a_time", {"--batch", "1"}, 1, 2},
};

class Batched : public ::testing::TestWithParam<Batching> {};

TEST_P(Batched, UnitsOnPtysWriteAsTheBatchSays) {
    TempDir work;
    Vmodem v = start_vmodem({"--pty", work.file("m"), "--log", work.file("m.log"),
                             "erase=0.5:target=loader:fault=bad-crc"});
    ASSERT_FALSE(v.slave.empty());
    std::vector<std::string> args = {"--rate", "115200", "--db", work.file("line.db")};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.push_back(work.file("m"));
    Process fleet(kFleet, args, fleet_env(work, "real"));
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(v.process->finish(kStartMs).code, 0);
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("status"), "25") << rows[0].at("message");
    size_t median = support::median_read(support::read_log(work.file("m.log")));
    EXPECT_GE(median, GetParam().least_read);
    EXPECT_LE(median, GetParam().most_read);
}

INSTANTIATE_TEST_SUITE_P(Pty, Batched, ::testing::ValuesIn(kBatchings),
                         [](const ::testing::TestParamInfo<Batching>& i) { return i.param.name; });

// A port named twice, one that does not exist, one another program holds:
// refused with the message gev gives, recorded, and the others go on.
TEST(RealLine, BadPortsAreRefusedAndRecordedWhileTheOthersGoOn) {
    TempDir work;
    Vmodem modem = start_vmodem({"--pty", work.file("tray1"), "fault=bad-crc"});
    Vmodem held = start_vmodem({"--pty", work.file("held"), "--again"});
    ASSERT_FALSE(modem.slave.empty());
    ASSERT_FALSE(held.slave.empty());
    // Busy: held the way gev holds a port, with an exclusive lock.
    int holder = open(held.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    Process fleet(kFleet,
                  {"--rate", "115200", "--db", work.file("line.db"), work.file("tray1"),
                   modem.slave, work.file("absent"), work.file("held")},
                  fleet_env(work, "real"));
    Outcome r = fleet.finish(kRunMs);
    close(holder);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(row_of(rows, work.file("tray1"))["status"], "25");
    Row twice = row_of(rows, modem.slave);
    EXPECT_EQ(twice["status"], "2");
    EXPECT_NE(twice["message"].find("named twice (the same device as " + work.file("tray1") +
                                    ", which is flashing it)"),
              std::string::npos)
        << twice["message"];
    Row absent = row_of(rows, work.file("absent"));
    EXPECT_EQ(absent["status"], "2");
    EXPECT_EQ(absent["message"].rfind("gev: ", 0), 0u) << absent["message"];
    EXPECT_NE(absent["message"].find(work.file("absent")), std::string::npos);
    Row busy = row_of(rows, work.file("held"));
    EXPECT_EQ(busy["status"], "2");
    EXPECT_EQ(busy["message"].rfind("gev: ", 0), 0u) << busy["message"];
    for (const char* port : {"absent", "held"}) {
        EXPECT_NE(r.out.find(std::string("failed: ") + port), std::string::npos) << r.out;
    }
    held.process->send_signal(SIGTERM);
    held.process->finish(kStartMs);
    modem.process->finish(kStartMs);
}

// --watch: a unit per appearance of an entry, again after it went and came
// back; an entry unplugged mid-flash gets its record; Ctrl-C ends the watch.
TEST(RealLine, WatchedDirectoryFlashesEachAppearance) {
    TempDir work;
    Vmodem crc = start_vmodem({"--pty", "--again", "fault=bad-crc"});
    // A loader that takes a minute to program: unplugged in the middle, gev's
    // wait for the line to drain ends it within seconds.
    Vmodem slow = start_vmodem({"--pty", "erase=0.5", "program=10000"});
    ASSERT_FALSE(crc.slave.empty());
    ASSERT_FALSE(slow.slave.empty());
    const std::string a = work.file("by-id/usb-A"), b = work.file("by-id/usb-B");
    std::unique_ptr<Process> watching = watch(work);
    Process& fleet = *watching;
    ASSERT_EQ(symlink(crc.slave.c_str(), a.c_str()), 0);
    ASSERT_TRUE(wait_count(fleet, "usb-A " + a + " end 25", 1, kRunMs)) << fleet.out();
    // Still there: not flashed again. Gone and back: flashed again.
    ASSERT_EQ(unlink(a.c_str()), 0);
    ASSERT_EQ(symlink(crc.slave.c_str(), a.c_str()), 0);
    ASSERT_TRUE(wait_count(fleet, "usb-A " + a + " end 25", 2, kRunMs)) << fleet.out();

    // Unplugged in the middle: the modem goes away with its link.
    ASSERT_EQ(symlink(slow.slave.c_str(), b.c_str()), 0);
    ASSERT_TRUE(wait_count(fleet, "usb-B " + b + " stage loader", 1, kRunMs)) << fleet.out();
    ASSERT_EQ(unlink(b.c_str()), 0);
    slow.process->send_signal(SIGKILL);
    slow.process->finish(kStartMs);
    ASSERT_TRUE(wait_count(fleet, "usb-B " + b + " end ", 1, kRunMs)) << fleet.out();

    fleet.send_signal(SIGINT);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(count(r.out, " start\n"), 3u) << r.out;
    EXPECT_NE(r.out.find("units 2 in 3 runs, succeeded 0, failed 3"), std::string::npos) << r.out;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 3u);
    Row unplugged = row_of(rows, b);
    EXPECT_NE(unplugged["message"].find("(unplugged during the run)"), std::string::npos)
        << unplugged["message"];
    EXPECT_NE(unplugged["status"], "0");
    crc.process->send_signal(SIGTERM);
    crc.process->finish(kStartMs);
}

}  // namespace

namespace {

// Ctrl-C (SIGINT to gev-fleet's process group, as a terminal sends it) while
// a unit flashes: that unit ends as its modem says, not cut short, and an
// entry that appears afterwards is not taken.
TEST(RealLine, CtrlCLetsTheRunningUnitFinishAndTakesNoMore) {
    TempDir work;
    Vmodem crc = start_vmodem({"--pty", "--again", "fault=bad-crc"});
    ASSERT_FALSE(crc.slave.empty());
    const std::string a = work.file("by-id/usb-A"), b = work.file("by-id/usb-B");
    std::unique_ptr<Process> watching = watch(work);
    Process& fleet = *watching;
    ASSERT_EQ(symlink(crc.slave.c_str(), a.c_str()), 0);
    ASSERT_TRUE(wait_count(fleet, "usb-A " + a + " stage loader", 1, kRunMs)) << fleet.out();
    pid_t group = getpgid(fleet.pid());
    ASSERT_EQ(kill(group == fleet.pid() ? -group : fleet.pid(), SIGINT), 0);
    // The stop has been seen once gev-fleet has read its signal; an entry
    // that comes after it is left alone.
    ASSERT_TRUE(wait_count(fleet, "usb-A " + a + " end 25", 1, kRunMs)) << fleet.out();
    ASSERT_EQ(symlink(crc.slave.c_str(), b.c_str()), 0);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("usb-B"), std::string::npos) << r.out;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "25");
    EXPECT_EQ(rows[0]["message"], "ERROR(25) Modem reports bad CRC");
    crc.process->send_signal(SIGTERM);
    crc.process->finish(kStartMs);
}

// The live table on a terminal during a real-time run: redrawn while the
// units run, never more than ten times a second.
TEST(RealLine, LiveTableRedrawsAtMostTenTimesASecond) {
    TempDir work;
    Vmodem crc = start_vmodem({"--pty", work.file("m1"), "fault=bad-crc"});
    Vmodem write = start_vmodem({"--pty", work.file("m2"), "fault=write-error@3"});
    ASSERT_FALSE(crc.slave.empty());
    ASSERT_FALSE(write.slave.empty());
    Screen terminal;
    ASSERT_TRUE(terminal.ok());
    const long long began = support::now_ms();
    Process fleet = terminal.run(
        {"--rate", "115200", "--db", work.file("line.db"), work.file("m1"), work.file("m2")},
        fleet_env(work, "real"));
    terminal.read_until("median time", kRunMs);
    const double seconds = static_cast<double>(support::now_ms() - began) / 1000.0;
    Outcome r = fleet.finish(kRunMs);
    const std::string& screen = terminal.text;
    EXPECT_EQ(r.code, 1) << r.err;
    // Each redraw after the first moves up over the table's three lines.
    size_t redraws = count(screen, "\x1b[3A");
    EXPECT_GE(redraws, 3u) << screen;
    EXPECT_LE(static_cast<double>(redraws), 10.0 * seconds + 1) << redraws << " in " << seconds;
    EXPECT_NE(screen.find("running 0, succeeded 0, failed 2"), std::string::npos) << screen;
    crc.process->finish(kStartMs);
    write.process->finish(kStartMs);
}

}  // namespace

namespace {

// SIGTERM to gev-fleet ends each running gev in order; what each said, and
// that a signal ended it, is in the record.
TEST(RealLine, TerminatedFleetEndsItsUnitsInOrderAndRecordsThem) {
    TempDir work;
    Vmodem erasing = start_vmodem({"--pty", work.file("m1"), "erase=60"});
    ASSERT_FALSE(erasing.slave.empty());
    Process fleet(kFleet, {"--rate", "115200", "--db", work.file("line.db"), work.file("m1")},
                  fleet_env(work, "real"));
    ASSERT_TRUE(wait_count(fleet, " stage erase", 1, kRunMs)) << fleet.out();
    fleet.send_signal(SIGTERM);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], std::to_string(128 + SIGTERM));
    EXPECT_NE(rows[0]["message"].find("gev ended by signal 15"), std::string::npos)
        << rows[0]["message"];
    EXPECT_EQ(access(rows[0]["trace"].c_str(), R_OK), 0) << rows[0]["trace"];
    // The modem saw its line let go: vmodem ends as its program left.
    EXPECT_EQ(erasing.process->finish(kStartMs).code, 0);
}

}  // namespace
