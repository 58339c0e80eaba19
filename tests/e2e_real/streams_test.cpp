// gev and vmodem started with standard streams closed, over a real
// pseudo-terminal: the device must not take a stream's number, or the
// console text goes down the line (stdout) or the keyboard reads the modem's
// answers (stdin). Measured at vmodem's end, from its byte log.
#include "e2e_real/real.h"

namespace e2e_real {
namespace {

struct Closed {
    const char* name;
    const char* redirect;  // the shell's, before it becomes gev
};

const Closed kClosed[] = {
    {"stdin", "0<&-"},
    {"stdout", ">&-"},
    {"stderr", "2>&-"},
    {"all_three", "0<&- >&- 2>&-"},
};

void PrintTo(const Closed& c, std::ostream* os) {
    *os << c.redirect;
}

struct LineRun {
    Outcome gev;
    std::vector<uint8_t> received;  // what the modem read
};

// One refused run (the platform byte): short, and it covers the handshake,
// where both faults show.
LineRun refused_run(const std::string& redirect) {
    TempDir dir;
    LineRun r;
    Vmodem v = start_vmodem({"--pty", "--log", dir.file("log"), "platform=12"});
    if (v.slave.empty()) return r;
    std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" " + redirect, kGev, "/q",
                                      "/b=115200"};
    Process gev("/bin/sh", words, real_wiring(v.slave), "", dir.path);
    r.gev = gev.finish(kShortRunMs);
    v.process->finish(kExitMs);
    r.received = received(read_log(dir.file("log")));
    return r;
}

class ClosedStreamOverAPty : public ::testing::TestWithParam<Closed> {};

TEST_P(ClosedStreamOverAPty, TheModemGetsWhatItGetsWithTheStreamOpen) {
    LineRun open_run = refused_run("");
    ASSERT_EQ(open_run.gev.code, 16) << open_run.gev.out << open_run.gev.err;
    LineRun closed = refused_run(GetParam().redirect);
    EXPECT_EQ(closed.gev.code, 16) << closed.gev.out << closed.gev.err;
    EXPECT_EQ(closed.received, open_run.received) << "no console text on the line";
    const std::string text(closed.received.begin(), closed.received.end());
    EXPECT_EQ(text.find("Looking"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AtStart, ClosedStreamOverAPty, ::testing::ValuesIn(kClosed),
                         [](const auto& info) { return std::string(info.param.name); });

// vmodem with its standard output closed: the slave's path it says there
// must not go down its own line (nor into its log), and it answers a run as
// it always does.
TEST(ClosedStreamOverAPty, VmodemSaysNothingDownItsLine) {
    TempDir dir;
    const std::string link = dir.file("modem");
    Process v("/bin/sh",
              {"-c", "exec \"$0\" \"$@\" >&-", kVmodem, "--pty", link, "--log", dir.file("log"),
               "platform=12"},
              {}, "", dir.path);
    const long long deadline = now_ms() + kStartMs;
    while (access(link.c_str(), F_OK) != 0 && now_ms() < deadline) {
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    ASSERT_EQ(access(link.c_str(), F_OK), 0) << v.err();
    TestEnd holder = TestEnd::open_path(link);  // vmodem ends when its line is hung up
    ASSERT_TRUE(holder.ok());
    EXPECT_TRUE(holder.receive(64, 300).empty()) << "vmodem spoke first";
    Process gev(kGev, {"/q", "/b=115200"}, real_wiring(link), "", dir.path);
    Outcome g = gev.finish(kShortRunMs);
    EXPECT_EQ(g.code, 16) << g.out << g.err;
    v.send_signal(SIGTERM);
    v.finish(kExitMs);
    std::vector<LogLine> log = read_log(dir.file("log"));
    EXPECT_FALSE(log.empty()) << "the log starts with bytes, not the slave's path";
}

}  // namespace
}  // namespace e2e_real
