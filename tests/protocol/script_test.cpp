// The configuration script against a modem that answers OK: lines, echoes, pauses, stalls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixture.h"
#include "support/capture.h"

namespace {

constexpr emu::Nanos kMs = 1'000'000;

// Runs the script in a directory of its own, with a modem that answers each
// carriage return with CR LF OK CR LF after `answer_delay`.
class Script : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        dir = std::filesystem::temp_directory_path() /
              ("gev-script-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        saved = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        peer.on_byte = [this](emu::ScriptedPeer& p, uint8_t b, uint32_t rate) {
            if (b == 13 && answer) p.send_at(machine.now() + answer_delay, answer_bytes, rate);
        };
        flow_control = 1;  // as the modem code transfer leaves it
    }
    void TearDown() override {
        std::filesystem::current_path(saved);
        std::filesystem::remove_all(dir);
        LinkTest::TearDown();
    }
    void write(const std::string& content) {
        std::ofstream f("vtl.cfg", std::ios::binary);
        f << content;
    }
    std::string run() {
        open();
        CaptureStdout out;
        config_script();
        std::string text = out.text();
        machine.run_until(machine.now() + 100 * kMs);
        return text;
    }
    std::filesystem::path dir, saved;
    bool answer = true;
    emu::Nanos answer_delay = 20 * kMs;
    std::vector<uint8_t> answer_bytes = {13, 10, 'O', 'K', 13, 10};
};

const std::string kHead = "\nWAITING FOR MODEM TO RESET...\nNow running configuration file...\n\n";

TEST_F(Script, NoFileMeansNothingAtAll) {
    uint64_t start = machine.ticks();
    EXPECT_EQ(run(), "");
    EXPECT_TRUE(peer.received().empty());
    EXPECT_LE(ticks_since(start), 3);
}

TEST_F(Script, EmptyFileStillWaitsForTheReset) {
    write("");
    uint64_t start = machine.ticks();
    EXPECT_EQ(run(), kHead);
    EXPECT_GE(ticks_since(start), 72);
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(Script, LinesBecomeCommandsAndAnswersAreEchoed) {
    write("ATZ\n\nAT&F\r\n");
    EXPECT_EQ(run(), kHead + "\r\nOK\r\n\r\nOK\r\n\r\nOK\r\n");
    EXPECT_EQ(peer.received_bytes(),
              (std::vector<uint8_t>{'A', 'T', 'Z', 13, 13, 'A', 'T', '&', 'F', 13}));
}

// The modem pauses the line in the middle of a command: after its XON the
// rest of the line, carriage return included, still goes out.
TEST_F(Script, XoffInALineOnlyPausesIt) {
    write("ATS0=1 E0 V1\n");
    peer.on_byte = [this](emu::ScriptedPeer& p, uint8_t b, uint32_t rate) {
        if (p.received().size() == 3) {
            p.send_at(machine.now(), {19}, rate);
            p.send_at(machine.now() + 30 * kMs, {17}, rate);
        }
        if (b == 13) p.send_at(machine.now() + answer_delay, answer_bytes, rate);
    };
    EXPECT_EQ(run(), kHead + "\r\nOK\r\n");
    std::vector<uint8_t> line = {'A', 'T', 'S', '0', '=', '1', ' ', 'E', '0', ' ', 'V', '1', 13};
    EXPECT_EQ(peer.received_bytes(), line);
}

TEST_F(Script, XonAndXoffAreNeverShown) {
    answer_bytes = {13, 10, 19, 'O', 17, 'K', 13, 10};
    write("ATZ\n");
    EXPECT_EQ(run(), kHead + "\r\nOK\r\n");
}

TEST_F(Script, SilentModemCostsHalfASecondALine) {
    answer = false;
    write("A\nB\nC\n");
    uint64_t start = machine.ticks();
    EXPECT_EQ(run(), kHead);
    EXPECT_EQ(peer.received_bytes(), (std::vector<uint8_t>{'A', 13, 'B', 13, 'C', 13}));
    EXPECT_GE(ticks_since(start), 72 + 3 * 8);
    EXPECT_LE(ticks_since(start), 72 + 3 * 9 + 2);
}

TEST_F(Script, LongAndOddLines) {
    std::string l78(78, 'a'), l79(79, 'b'), l100(100, 'c');
    struct Row {
        const char* name;
        std::string file;
        std::vector<uint8_t> sent;
    };
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    std::vector<Row> rows = {
        {"78 and newline", l78 + "\n", bytes(l78 + "\r")},
        {"79 and newline", l79 + "\n", bytes(l79 + "\r")},
        {"100 and newline", l100 + "\n", bytes(l100 + "\r")},
        {"last line without newline", "AT\nATZ", bytes("AT\rATZ\r")},
        {"long last line without newline", l100, bytes(l100 + "\r")},
        {"NUL inside", std::string("AT\0X\n", 5), bytes("AT\r")},
        {"NUL first", std::string("\0ATZ\nAT\n", 8), bytes("\rAT\r")},
        {"ctrl-z ends the file",
         "AT\n\x1a"
         "ATZ\n",
         bytes("AT\r")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        flow_control = 1;
        write(row.file);
        run();
        EXPECT_EQ(peer.received_bytes(), row.sent);
    }
}

TEST_F(Script, AnswerEndsAfterAnEighteenTickPause) {
    // Two parts 1.5 s apart: the second part is printed during the next line's answer.
    int lines = 0;
    peer.on_byte = [this, &lines](emu::ScriptedPeer& p, uint8_t b, uint32_t rate) {
        if (b != 13) return;
        lines = lines + 1;
        if (lines == 1) {
            p.send_at(machine.now() + 20 * kMs, {'1'}, rate);
            p.send_at(machine.now() + 1'500 * kMs, {'2'}, rate);
        } else {
            p.send_at(machine.now() + 20 * kMs, {'3'}, rate);
        }
    };
    write("A\nB\n");
    EXPECT_EQ(run(), kHead + "1" + "32");
    machine.run_until(machine.now() + 2'000 * kMs);
}

TEST_F(Script, StalledSendingEndsTheScript) {
    // The modem holds the PC stopped: at most 10 bytes are taken, then the
    // budget runs out and no further line is read.
    peer.on_byte = nullptr;
    open();
    peer.send({19}, 57600);
    machine.run_until(machine.now() + 10 * kMs);
    write(std::string(40, 'x') + "\nAT\n");
    CaptureStdout out;
    uint64_t start = machine.ticks();
    config_script();
    EXPECT_EQ(out.text(), kHead);
    EXPECT_LE(peer.received().size(), 1u);  // only what went out before the XOFF took hold
    EXPECT_GE(ticks_since(start), 252);
    EXPECT_LE(ticks_since(start), 254);
}

}  // namespace
