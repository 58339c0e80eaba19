// The progress channel (GEV_PROGRESS_FD): the events of each kind of run in
// order, and a run's console output, exit code and wire trace byte for byte
// the same with the channel on and off, with a reader that never reads too;
// a bad value is said at start and leaves the channel off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/e2e.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using support::Outcome;
using support::Process;

constexpr int kRunMs = 60'000;
// A virtual download and gev's second at the end, with room to spare.
constexpr int kPipeMs = 20'000;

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
    // A verdict byte of 128 or more is a negative status (sign-extended); the
    // exit code is the byte.
    {"verdict_200",
     "modem:target=code:fault=verdict=200",
     {"/q"},
     false,
     kWhole,
     "02 0D 00 17",
     -56,
     200},
    {"verdict_128",
     "modem:target=code:fault=verdict=128",
     {"/q"},
     false,
     kWhole,
     "02 0D 00 17",
     -128,
     128},
};

struct GevRun {
    Outcome outcome;
    std::string trace, progress;
};

std::map<std::string, std::string> gev_env(const TempDir& dir, const ProgressCase& c) {
    return {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", c.wiring}, {"GEV_TRACE", dir.file("trace")}};
}

// The shell opens (or closes) descriptors as `redirect` says, then becomes gev.
std::vector<std::string> gev_words(const ProgressCase& c, const std::string& redirect) {
    std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" " + redirect, kGev};
    words.insert(words.end(), c.args.begin(), c.args.end());
    return words;
}

// gev in `dir` on the virtual clock; with `channel`, GEV_PROGRESS_FD names
// descriptor 3, opened on a file.
GevRun run_gev(const TempDir& dir, const ProgressCase& c, bool channel) {
    std::map<std::string, std::string> env = gev_env(dir, c);
    if (channel) env["GEV_PROGRESS_FD"] = "3";
    Process gev("/bin/sh", gev_words(c, "3>progress"), env, "", dir.path);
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

// A value that is not a descriptor gev may write: one gev: line, said before
// any file is opened, and the run is otherwise the one without the channel.
// A closed 3 is the number the trace would take next: the trace stays whole.
struct BadValue {
    const char* name;
    const char* redirect;
    const char* value;
    const char* said;  // after the value in the gev: line; null: nothing said
};

const BadValue kBadValues[] = {
    {"closed", "3>&-", "3", "names no open descriptor"},
    {"closed_high", "3>progress", "99", "names no open descriptor"},
    {"read_only", "3<progress", "3", "is open for reading only"},
    {"leading_space", "3>progress", " 3", "is not a descriptor number of 3 or more"},
    {"trailing_letter", "3>progress", "3x", "is not a descriptor number of 3 or more"},
    {"plus_sign", "3>progress", "+3", "is not a descriptor number of 3 or more"},
    {"standard_error", "3>progress", "2", "is not a descriptor number of 3 or more"},
    {"standard_output", "3>progress", "1", "is not a descriptor number of 3 or more"},
    {"negative", "3>progress", "-3", "is not a descriptor number of 3 or more"},
    {"word", "3>progress", "x", "is not a descriptor number of 3 or more"},
    {"too_big", "3>progress", "99999999999", "is not a descriptor number of 3 or more"},
    {"empty", "3>progress", "", nullptr},
};

TEST(ProgressChannel, BadValueIsToldAtStartAndChangesNothingElse) {
    const ProgressCase& c = kCases[1];
    TempDir base_dir;
    GevRun base = run_gev(base_dir, c, false);
    ASSERT_EQ(base.outcome.code, 0) << base.outcome.err;
    for (const BadValue& b : kBadValues) {
        SCOPED_TRACE(b.name);
        TempDir dir;
        dir.write("progress", "");
        std::map<std::string, std::string> env = gev_env(dir, c);
        env["GEV_PROGRESS_FD"] = b.value;
        Process gev("/bin/sh", gev_words(c, b.redirect), env, "", dir.path);
        Outcome r = gev.finish(kRunMs);
        EXPECT_EQ(r.code, base.outcome.code);
        EXPECT_EQ(r.out, base.outcome.out);
        EXPECT_EQ(r.err, b.said == nullptr
                             ? std::string()
                             : std::string("gev: GEV_PROGRESS_FD=\"") + b.value + "\" " + b.said +
                                   "; no progress lines are written\n");
        const std::string trace = dir.read("trace");
        EXPECT_EQ(trace.find("\"event\""), std::string::npos) << "progress lines in the trace";
        EXPECT_TRUE(trace == base.trace) << "the wire traces differ";
        EXPECT_EQ(dir.read("progress"), "");
    }
}

// A FIFO of one page whose read end the test holds: gev's channel on it
// fills after a few dozen lines unless something reads.
class SmallPipe {
  public:
    explicit SmallPipe(const std::string& path) {
        if (mkfifo(path.c_str(), 0600) != 0) return;
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0 && fcntl(fd_, F_SETPIPE_SZ, 4096) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SmallPipe() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Everything until the writer has gone, or what came by `ms`.
    std::string read_to_end(int ms) {
        std::string got;
        const long long deadline = support::now_ms() + ms;
        for (;;) {
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) return got;  // no writer left
            if (errno != EAGAIN && errno != EINTR) return got;
            long long left = deadline - support::now_ms();
            if (left <= 0) return got;
            pollfd p = {fd_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left));
        }
    }

  private:
    int fd_ = -1;
};

// A reader that never reads, and one that reads only once gev has said its
// verdict (a reader merely slow): the download is the one without the
// channel and ends; the lines are whole, a first part of a reader's lines,
// and the slow reader gets the end line and how many were lost.
TEST(ProgressPipe, AReaderThatDoesNotReadStallsNothing) {
    const ProgressCase& c = kCases[1];
    TempDir off_dir, file_dir;
    GevRun off = run_gev(off_dir, c, false);
    GevRun file = run_gev(file_dir, c, true);
    ASSERT_EQ(off.outcome.code, 0) << off.outcome.err;
    const std::vector<std::string> all = lines_of(file.progress);
    ASSERT_GT(all.size(), 60u);
    ASSERT_EQ(all.back(), "{\"event\":\"end\",\"status\":20,\"exit\":0}");

    for (bool reads_at_the_end : {false, true}) {
        SCOPED_TRACE(reads_at_the_end ? "reads after the verdict" : "never reads");
        TempDir dir;
        SmallPipe pipe(dir.file("pipe"));
        ASSERT_TRUE(pipe.ok()) << strerror(errno);
        std::map<std::string, std::string> env = gev_env(dir, c);
        env["GEV_PROGRESS_FD"] = "3";
        Process gev("/bin/sh", gev_words(c, "3>pipe"), env, "", dir.path);
        std::string got;
        if (reads_at_the_end) {
            EXPECT_TRUE(gev.wait_for_output("Modem reports successful download!", kPipeMs));
            got = pipe.read_to_end(kPipeMs);
        }
        Outcome r = gev.finish(kPipeMs);
        EXPECT_FALSE(r.timed_out) << "gev waited for its progress reader";
        EXPECT_EQ(r.code, off.outcome.code);
        EXPECT_EQ(r.out, off.outcome.out);
        EXPECT_EQ(r.err, off.outcome.err);
        EXPECT_TRUE(dir.read("trace") == off.trace) << "the wire traces differ";
        if (!reads_at_the_end) got = pipe.read_to_end(0);

        std::vector<std::string> lines = lines_of(got);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), '\n') << "a line cut short";
        size_t first = 0;  // how many of the lines are the first ones of `all`
        while (first < lines.size() && first < all.size() && lines[first] == all[first]) ++first;
        ASSERT_GT(first, 10u);
        ASSERT_LT(first, all.size() - 1) << "the pipe never filled";
        if (!reads_at_the_end) {
            EXPECT_EQ(first, lines.size()) << got;
            continue;
        }
        // The rest were dropped but the end, which waited for room.
        ASSERT_EQ(lines.size(), first + 2) << got;
        EXPECT_EQ(lines[first], all.back());
        EXPECT_EQ(nlohmann::json::parse(lines[first + 1], nullptr, false),
                  (nlohmann::json{{"event", "dropped"}, {"lines", all.size() - first - 1}}));
    }
}

}  // namespace
