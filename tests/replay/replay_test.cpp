// A run recorded on the virtual clock and replayed from its trace comes out
// the same to the byte: output, exit code and the whole new trace. A program
// whose bytes differ from the recording is stopped with one line naming the
// first difference; a bad replay wiring stops gev before anything runs.
#include "replay/replay.h"

#include <cstdlib>

#include "host/wiring.h"

namespace replay {
namespace {

// Starts the gev binary through run_virtual, first against a simulated modem with a trace being
// written, then with COM2 wired to that trace, and compares what the two runs leave behind. One
// table lists whole runs that must replay alike, both successes and faults. The Differences
// fixture makes a recording for each test, edits its text and checks the complaint the replay
// prints. Another table holds wirings that must be refused, with the exact line for stderr, and
// the last test calls the port parser directly. Files go into a temporary directory owned by the
// test, so the runs share nothing on disk.
struct Recording {
    const char* name;
    std::string modem;  // what the recording ran against
    std::vector<std::string> args;
    int code;
};

// GoogleTest finds this by the argument's namespace and prints the name where it would otherwise
// dump the struct's raw bytes.
void PrintTo(const Recording& r, std::ostream* os) {
    *os << r.name;
}

// The last value is the exit code the recording itself must end with. A fault that did not take
// effect therefore fails before the replay starts, and is not mistaken for a good recording. Names
// become parts of test names, so they must be unique and hold only letters, digits and
// underscores.
const Recording kRecordings[] = {
    {"success", "modem", {"/p", "/b=115200"}, 0},
    {"slow_flash_with_pauses", "modem:program=200", {"/q", "/b=57600"}, 0},
    {"xoff_held", "modem:fault=xoff-held@500", {"/p", "/b=115200"}, 13},
    {"garbage", "modem:fault=garbage@300", {"/p", "/b=38400"}, 32},
    {"bad_crc_in_the_modem_code", "modem:target=code:fault=bad-crc", {"/q", "/b=115200"}, 25},
    {"no_sync", "modem:fault=no-sync", {"/p", "/b=9600"}, 15},
    {"wrong_rate_garbles", "modem:fault=noise@40", {"/q", "/b=19200"}, 24},
};

// Every " COMn tx|rx XX" of a trace, in order, without the times.
std::vector<std::string> wire_bytes(const std::string& trace) {
    std::vector<std::string> out;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(" COM");
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at);
        // In "0.100000000 COM2 tx 1B 115200" the rest starts at the space before COM2, which puts
        // " tx " at index 5, and the first 12 characters are " COM2 tx 1B ". The rate is cut off
        // along with the time. A line such as " COM2 rate 115200" has other text at index 5 and is
        // skipped.
        if (rest.find(" tx ") == 5 || rest.find(" rx ") == 5) out.push_back(rest.substr(0, 12));
    }
    return out;
}

class VirtualReplay : public ::testing::TestWithParam<Recording> {};

TEST_P(VirtualReplay, RerunsTheRecordingExactly) {
    const Recording& r = GetParam();
    TempDir dir;
    support::Outcome recorded = run_virtual(r.args, r.modem, dir.file("recorded.trace"));
    // A fatal check, because a replay of the wrong run would prove nothing.
    ASSERT_EQ(recorded.code, r.code) << recorded.err;
    support::Outcome replayed =
        run_virtual(r.args, "replay:" + dir.file("recorded.trace"), dir.file("replayed.trace"));
    EXPECT_EQ(replayed.code, r.code) << replayed.err;
    EXPECT_EQ(replayed.out, recorded.out);
    EXPECT_EQ(replayed.err, recorded.err);
    const std::string before = read_text(dir.file("recorded.trace"));
    const std::string after = read_text(dir.file("replayed.trace"));
    // Two empty traces would compare equal, so the recording must be shown to hold something
    // first.
    EXPECT_FALSE(before.empty());
    if (getenv("GEV_PREEMPT") == nullptr) {
        // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both traces.
        EXPECT_TRUE(before == after) << "the replay's trace differs from the recording";
    } else {
        // Seeded preemption moves the times: the bytes each way must still agree.
        EXPECT_EQ(wire_bytes(after), wire_bytes(before));
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, VirtualReplay, ::testing::ValuesIn(kRecordings),
                         [](const auto& info) { return std::string(info.param.name); });

// The line of the trace that holds gev's byte `n` (from 1), and that line.
std::pair<int, std::string> gev_line(const std::string& trace, int n) {
    std::istringstream in(trace);
    int number = 0, seen = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.find(" COM2 tx ") != std::string::npos && ++seen == n) return {number, line};
    }
    // Line numbers start at 1, so 0 tells the caller that the trace has fewer than n bytes from
    // gev.
    return {0, ""};
}

// Each test gets a fresh recording of a run that ends in a bad CRC, with its text in trace_ to
// edit. The file recorded.trace stays as it was; the edited text goes to a second file, which the
// messages then name.
class Differences : public ::testing::Test {
  protected:
    void SetUp() override {
        support::Outcome r =
            run_virtual({"/q", "/b=115200"}, "modem:fault=bad-crc", dir_.file("recorded.trace"));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test edits a
        // recording that went wrong.
        ASSERT_EQ(r.code, 25) << r.err;
        trace_ = read_text(dir_.file("recorded.trace"));
    }
    // The arguments match those in SetUp, so with the default rate the edit is the only difference
    // from the recording. The empty last argument leaves GEV_TRACE unset.
    support::Outcome replay(const std::string& trace_text, const std::string& rate = "115200") {
        dir_.write("edited.trace", trace_text);
        return run_virtual({"/q", "/b=" + rate}, "replay:" + dir_.file("edited.trace"), "");
    }
    std::string prefix() const { return "gev: replay of " + dir_.file("edited.trace") + ": "; }
    TempDir dir_;
    std::string trace_;
};

TEST_F(Differences, AnotherRateIsTheFirstByteThatDiffers) {
    // The bytes are the same and only their rate changes, so this shows that the rate is part of
    // the comparison and that byte 1 already fails it.
    support::Outcome r = replay(trace_, "57600");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "  Looking for modem...\n");
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test. It stops before the time, which the test leaves open.
    EXPECT_EQ(r.err.rfind(prefix() + "gev's byte 1 differs: it sent 1B at 57600 bit/s at ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find(", the recording has 1B at 115200 bit/s (line " +
                         std::to_string(gev_line(trace_, 1).first) + ")\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(Differences, AChangedByteIsNamedWithItsLine) {
    for (int n : {12, 300, 2000}) {
        SCOPED_TRACE(n);
        auto [number, line] = gev_line(trace_, n);
        ASSERT_GT(number, 0);
        // The recording had another byte there than the program sends.
        std::string edited = trace_;
        // gev's bytes go out one frame after another, so their stamps differ and a search for the
        // whole line finds the right one.
        size_t at = edited.find(line);
        std::string changed = line;
        size_t value = changed.find(" tx ") + 4;
        const std::string original = changed.substr(value, 2);
        // The new value must differ from the old, hence 55 when the byte is already AA. Both are
        // two digits, so the line numbers and the rest of the text stay in place.
        changed.replace(value, 2, original == "AA" ? "55" : "AA");
        edited.replace(at, line.size(), changed);
        support::Outcome r = replay(edited);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err.rfind(prefix() + "gev's byte " + std::to_string(n) + " differs: it sent " +
                                  original + " at 115200 bit/s at ",
                              0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find(" (line " + std::to_string(number) + ")\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(Differences, ARecordingThatEndsEarlyStopsAtGevsNextByte) {
    auto [number, line] = gev_line(trace_, 100);
    // The extra 1 keeps the newline, so the cut recording ends with a complete line, the one that
    // holds byte 100.
    std::string cut = trace_.substr(0, trace_.find(line) + line.size() + 1);
    support::Outcome r = replay(cut);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind(prefix() + "gev's byte 101 (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(") is past the end of the recording (100 bytes)\n"), std::string::npos)
        << r.err;
}

TEST_F(Differences, ARunThatSendsLessSaysSoAtTheEndWithItsOwnExitCode) {
    const int sent = static_cast<int>(gev_bytes(trace_).size());
    // One byte more than the program sends. Each byte it does send matches, so the shortfall can
    // only show once the run is over, and the exit code stays the program's 25, not the 2 of a
    // stopped replay.
    std::string longer = trace_ + "99.000000000 COM2 tx 55 115200\n";
    support::Outcome r = replay(longer);
    EXPECT_EQ(r.code, 25);
    EXPECT_EQ(r.out, "  Looking for modem...\n  ERROR(25) Modem reports bad CRC\n");
    // The text ends with a newline, so the number of newlines is also the number of its last line.
    const int line = static_cast<int>(std::count(longer.begin(), longer.end(), '\n'));
    EXPECT_EQ(r.err, prefix() + "gev sent " + std::to_string(sent) + " bytes, the recording has " +
                         std::to_string(sent + 1) + "; the first not sent is 55 at 115200 " +
                         "bit/s (line " + std::to_string(line) + ")\n");
}

struct BadReplay {
    const char* name;
    std::string com2;    // FILE is a file of the test's directory
    std::string file;    // its content, when there is one
    bool trace_is_file;  // GEV_TRACE names FILE too
    std::string error;   // the one line on stderr, FILE put in
};

void PrintTo(const BadReplay& b, std::ostream* os) {
    *os << b.name;
}

// The rows go from a wiring without a path, through things that cannot be read as a file, to bad
// content and a trace that would overwrite itself. In binary_line the quote stops after 60 raw
// characters: 9 come before the x's, so 51 of the 200 x's are shown, and escapes do not count by
// their printed length. In time_past_the_clock the stamp is one nanosecond more than a signed
// 64-bit count of nanoseconds can hold.
const BadReplay kBadReplays[] = {
    {"no_path", "replay", "", false, "gev: GEV_COM2=replay needs the trace to replay: replay:PATH"},
    {"empty_path", "replay:", "", false,
     "gev: GEV_COM2=replay: needs the trace to replay: replay:PATH"},
    {"missing", "replay:FILE", "", false,
     "gev: GEV_COM2: replay: cannot read FILE: No such file or directory; give a trace written "
     "with GEV_TRACE"},
    {"not_a_trace", "replay:FILE", "0.000000000 COM2 rate 115200\nhello\n", false,
     "gev: GEV_COM2: replay: FILE: line 2: not a trace line, in 'hello'; give a trace written "
     "with GEV_TRACE"},
    // What is not a trace file is refused without reading it (/dev/zero never ends), and a bad
    // line is quoted escaped and cut short, never put raw on the terminal.
    {"device", "replay:/dev/zero", "", false,
     "gev: GEV_COM2: replay: /dev/zero is a character device, not a regular file; give a trace "
     "written with GEV_TRACE"},
    {"directory", "replay:/", "", false,
     "gev: GEV_COM2: replay: / is a directory, not a regular file; give a trace written with "
     "GEV_TRACE"},
    {"binary_line", "replay:FILE",
     "0.000000000 COM2 rate 115200\n\x1b[2J\x01\xff\\' " + std::string(200, 'x') + "\n", false,
     "gev: GEV_COM2: replay: FILE: line 2: '\\x1B[2J\\x01\\xFF\\\\\\'' is not a time (seconds with "
     "nine decimals, at most 9223372036.854775807), in '\\x1B[2J\\x01\\xFF\\\\\\' " +
         std::string(51, 'x') + "...'; give a trace written with GEV_TRACE"},
    {"long_line", "replay:FILE", "0.000000000 COM2 rate 115200\n" + std::string(100000, '7'), false,
     "gev: GEV_COM2: replay: FILE: line 2: longer than any trace line can be (over 255 bytes), "
     "starting '" +
         std::string(40, '7') + "...'; give a trace written with GEV_TRACE"},
    {"time_past_the_clock", "replay:FILE", "9223372036.854775808 COM2 tx 00 115200\n", false,
     "gev: GEV_COM2: replay: FILE: line 1: '9223372036.854775808' is not a time (seconds with "
     "nine decimals, at most 9223372036.854775807), in '9223372036.854775808 COM2 tx 00 "
     "115200'; give a trace written with GEV_TRACE"},
    {"no_bytes", "replay:FILE", "0.000000000 vector 09 bios -> program\n", false,
     "gev: GEV_COM2: replay: FILE holds no byte of any COM port; give a trace written with "
     "GEV_TRACE"},
    {"into_itself", "replay:FILE", "0.100000000 COM2 tx 1B 115200\n", true,
     "gev: GEV_TRACE=FILE is the trace GEV_COM2 replays; write the new trace to another file"},
};

class BadReplayWiring : public ::testing::TestWithParam<BadReplay> {};

TEST_P(BadReplayWiring, StopsBeforeAnythingRuns) {
    const BadReplay& b = GetParam();
    TempDir dir;
    // Puts the real path in for FILE. It is applied to the wiring and to the expected message
    // alike, so both name the same file, and it works on a copy, which leaves the table as it is.
    auto put = [&](std::string text) {
        for (size_t at; (at = text.find("FILE")) != std::string::npos;) {
            text.replace(at, 4, dir.file("run.trace"));
        }
        return text;
    };
    // A row without content gets no file at all, which is what the row named missing relies on.
    if (!b.file.empty()) dir.write("run.trace", b.file);
    support::Outcome r =
        run_virtual({"/q"}, put(b.com2), b.trace_is_file ? dir.file("run.trace") : "");
    EXPECT_EQ(r.code, 2);
    // Nothing on stdout shows that gev stopped before its first screen line.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, put(b.error) + "\n");
    // Refusing never touched the recording.
    if (!b.file.empty()) {
        // This matters most for into_itself, where GEV_TRACE names the recording: opening it for
        // writing before the check would have emptied it.
        EXPECT_EQ(dir.read("run.trace"), b.file);
    }
}

INSTANTIATE_TEST_SUITE_P(Wirings, BadReplayWiring, ::testing::ValuesIn(kBadReplays),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayWiring, TakesThePathAndAnIrqAfterIt) {
    host::PortWiring port;
    std::string error;
    ASSERT_TRUE(host::parse_port(2, "replay:/tmp/run.trace,irq=4", port, error)) << error;
    EXPECT_EQ(port.kind, host::PortWiring::Kind::replay);
    // The path ends at the comma, and the option after it goes to irq, not into the file name.
    EXPECT_EQ(port.target, "/tmp/run.trace");
    EXPECT_EQ(port.irq, 4);
    // A name that only starts like it is something else.
    EXPECT_FALSE(host::parse_port(2, "replayed", port, error));
}

}  // namespace
}  // namespace replay
