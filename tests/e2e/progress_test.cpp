// The progress channel (GEV_PROGRESS_FD): the events of each kind of run in
// order, and a run's console output, exit code and wire trace byte for byte
// the same with the channel on and off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/e2e.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using support::Outcome;
using support::Process;

constexpr int kRunMs = 60'000;

// One run and the events it must report. `status` is what the end event carries and `exit_code`
// what the process returns: they differ for a success, 20 against 0, and agree in the failing
// rows.
struct ProgressCase {
    const char* name;
    std::string wiring;
    std::vector<std::string> args;
    bool script;                      // a vtl.cfg in the working directory
    std::vector<std::string> stages;  // "stage/phase", in order
    std::string modem_id;             // "" when the modem never identified itself
    int status, exit_code;
};

std::string PrintCase(const ::testing::TestParamInfo<ProgressCase>& info) {
    return info.param.name;
}

// A whole download in two phases: the loader goes over in phase 1, and after the reset a second
// handshake and erase lead to the modem code in phase 2. It is defined above kCases because the
// rows copy it while they are being initialized.
const std::vector<std::string> kWhole = {"handshake/1", "erase/1",      "loader/1",
                                         "verify/1",    "reset/1",      "handshake/2",
                                         "erase/2",     "modem code/2", "verify/2"};

// Takes the list by value, so the caller's list, kWhole here, stays as it was for the other rows.
std::vector<std::string> with(std::vector<std::string> v, const std::string& more) {
    v.push_back(more);
    return v;
}

// A failing row lists the stages up to and including the one that failed: bad_crc stops at
// verify/1. "silent" has no modem_id because the modem never answers, while "country" is refused
// only after it has identified itself. BadDescriptorIsToldOnceAndChangesNothingElse picks bad_crc
// by its index, 3, so a row added above it shifts that choice.
const ProgressCase kCases[] = {
    {"success", "modem", {"/p", "/b=115200"}, false, kWhole, "02 0D 00 17", 20, 0},
    {"quiet", "modem", {"/q"}, false, kWhole, "02 0D 00 17", 20, 0},
    {"script", "modem", {"/q", "/b=115200"}, true, with(kWhole, "script/2"), "02 0D 00 17", 20, 0},
    {"bad_crc",
     "modem:fault=bad-crc",
     {"/q"},
     false,
     {"handshake/1", "erase/1", "loader/1", "verify/1"},
     "02 0D 00 17",
     25,
     25},
    {"silent", "modem:fault=silent", {"/q"}, false, {"handshake/1"}, "", 15, 15},
    {"country", "modem:country=3", {"/q"}, false, {"handshake/1"}, "03 0D 00 17", 18, 18},
    {"write_error_in_code",
     "modem:target=code:fault=write-error@5",
     {"/q", "/b=38400"},
     false,
     {"handshake/1", "erase/1", "loader/1", "verify/1", "reset/1", "handshake/2", "erase/2",
      "modem code/2"},
     "02 0D 00 17",
     28,
     28},
};

struct GevRun {
    Outcome outcome;
    std::string trace, progress;
};

// gev in `dir` on the virtual clock; with `channel`, GEV_PROGRESS_FD names
// descriptor 3, opened on a file.
GevRun run_gev(const TempDir& dir, const ProgressCase& c, bool channel) {
    std::map<std::string, std::string> env = {
        {"GEV_CLOCK", "virtual"}, {"GEV_COM2", c.wiring}, {"GEV_TRACE", dir.file("trace")}};
    // This variable is the only difference between the two kinds of run. The shell opens
    // descriptor 3 on the file either way, so the file exists, and is empty, when the channel is
    // off.
    if (channel) env["GEV_PROGRESS_FD"] = "3";
    // exec puts gev in the shell's place, so the exit code is gev's own. `progress` is a relative
    // name and lands in `dir`, the working directory.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 3>progress", kGev};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process gev("/bin/sh", args, env, "", dir.path);
    // Braces evaluate their items from left to right, so the run has finished before its two files
    // are read. Parentheses would not promise that order.
    GevRun r{gev.finish(kRunMs), dir.read("trace"), dir.read("progress")};
    return r;
}

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, SameRunWithTheChannelOnAndOff) {
    const ProgressCase& c = GetParam();
    // A directory for each run, so that the second does not overwrite the trace and progress file
    // of the first. Both need the same script.
    TempDir off, on;
    if (c.script) {
        off.write("vtl.cfg", "ATI\nAT&W\n");
        on.write("vtl.cfg", "ATI\nAT&W\n");
    }
    GevRun quiet = run_gev(off, c, false);
    GevRun told = run_gev(on, c, true);
    EXPECT_EQ(quiet.outcome.code, c.exit_code) << quiet.outcome.err;
    EXPECT_EQ(told.outcome.code, quiet.outcome.code);
    EXPECT_EQ(told.outcome.out, quiet.outcome.out);
    EXPECT_EQ(told.outcome.err, quiet.outcome.err);
    // Two empty traces would also compare equal.
    EXPECT_GT(quiet.trace.size(), 0u);
    // A plain comparison keeps a failure from printing both traces.
    EXPECT_TRUE(told.trace == quiet.trace) << "the wire traces differ";
    // Descriptor 3 was open in this run too, but nothing named it, so nothing may be written
    // there.
    EXPECT_EQ(quiet.progress, "");
}

TEST_P(Progress, EventsInOrder) {
    const ProgressCase& c = GetParam();
    TempDir dir;
    if (c.script) dir.write("vtl.cfg", "ATI\nAT&W\n");
    GevRun r = run_gev(dir, c, true);
    std::vector<nlohmann::json> events;
    for (const std::string& line : lines_of(r.progress)) {
        // The last argument turns exceptions off: a bad line comes back as a discarded value, and
        // the check below can show it.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        // Must hold before the loop further down, which reads "event" through a const reference,
        // where a missing key is not allowed.
        ASSERT_TRUE(j.is_object() && j.contains("event")) << line;
        events.push_back(j);
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["event"], "start");
    const std::regex identity(
        "loader [0-9]+ bytes CRC [0-9A-F]{4}, modem code [0-9]+ bytes CRC [0-9A-F]{4}, "
        "hex sha256 [0-9a-f]{64}");
    EXPECT_TRUE(std::regex_match(events.front().value("firmware", ""), identity))
        << events.front().dump();
    // Compares the whole object, so an extra key in the end event fails as well.
    EXPECT_EQ(events.back(),
              (nlohmann::json{{"event", "end"}, {"status", c.status}, {"exit", c.exit_code}}));

    std::vector<std::string> stages;
    std::string modem_id;
    unsigned long sent = 0, total = 0;
    int bytes_events = 0;
    for (const nlohmann::json& e : events) {
        if (e["event"] == "stage")
            stages.push_back(e["stage"].get<std::string>() + "/" +
                             std::to_string(e["phase"].get<int>()));
        // Keeps the first id reported; later identification events are not compared.
        if (e["event"] == "identification" && modem_id.empty()) modem_id = e["modem_id"];
        if (e["event"] == "bytes") {
            // `sent` carries over from event to event and is not reset between phases, so the
            // count has to grow through the whole run. A repeated value fails, and so does a first
            // event with 0.
            EXPECT_GT(e["sent"].get<unsigned long>(), sent) << e.dump();
            sent = e["sent"];
            total = e["total"];
            ++bytes_events;
        }
    }
    EXPECT_EQ(stages, c.stages);
    EXPECT_EQ(modem_id, c.modem_id);
    if (c.status == 20) {
        // A cell at a time, then the whole stream once more.
        EXPECT_EQ(bytes_events, 51);
        EXPECT_EQ(sent, total);
        EXPECT_GT(total, 300'000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Progress, ::testing::ValuesIn(kCases), PrintCase);

// A value that names no open descriptor above 2: one gev: line, and the run
// is otherwise the one without the channel.
TEST(ProgressChannel, BadDescriptorIsToldOnceAndChangesNothingElse) {
    // The bad_crc row. Its only option, /q, is written out again for the runs below.
    const ProgressCase& c = kCases[3];
    TempDir base_dir;
    GevRun base = run_gev(base_dir, c, false);
    // "x" and "3x" are not whole numbers, and "3x" must not pass as 3. "1" and "2" are numbers but
    // not above 2, and 99 is taken to be a descriptor nobody opened.
    for (const char* value : {"x", "1", "2", "99", "3x"}) {
        SCOPED_TRACE(value);
        TempDir dir;
        std::map<std::string, std::string> env = {
            {"GEV_CLOCK", "virtual"}, {"GEV_COM2", c.wiring}, {"GEV_PROGRESS_FD", value}};
        Process gev(kGev, {"/q"}, env, "", dir.path);
        Outcome r = gev.finish(kRunMs);
        EXPECT_EQ(r.code, base.outcome.code);
        EXPECT_EQ(r.out, base.outcome.out);
        // An exact match, so a second line or any other message fails.
        EXPECT_EQ(r.err, std::string("gev: GEV_PROGRESS_FD=") + value +
                             " is not an open descriptor above 2; no progress lines are written\n");
    }
}

}  // namespace
