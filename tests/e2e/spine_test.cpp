// The gev binary without a modem: options, the settings screen's answers, exit codes.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "e2e.h"

namespace {

// Nothing wired, virtual clock: the spine runs without any modem.
const std::map<std::string, std::string> kBare = {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "none"}};

TEST(Spine, NoArgumentsAnsweredNo) {
    RunResult r = run_program(kGev, {}, kBare, "N");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, banner() + settings_screen(" 2", 3, "2F8", 57600, 'N') +
                         "Download Aborted by User\n" + kUsage);
}

// The x, the carriage return, the space and the 7 leave no mark on the screen. The n is taken as
// the answer and shown as a capital N.
TEST(Spine, OtherKeysAreIgnoredAndLowerCaseCounts) {
    RunResult r = run_program(kGev, {"/b=115200"}, kBare, "x\r 7n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, banner() + settings_screen(" 2", 3, "2F8", 115200, 'N') +
                         "Download Aborted by User\n" + kUsage);
}

TEST(Spine, UsageOption) {
    RunResult r = run_program(kGev, {"/?"}, kBare, "");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, kUsage + " OK\n");
}

// The first bad option ends the run with its own code, which is also the number in the message.
// Options beside it do not change that: the /? after /A=3G8 prints no usage text, and the valid
// /C=1 before /B=14400 does not help.
TEST(Spine, BadOptionThenGoodOnes) {
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string out;
    };
    for (const Row& row : {
             Row{{"/X", "/Q"}, 4, "  ERROR(04) Unknown parameter in command line\n"},
             Row{{"/C=1", "/B=14400", "/Q"}, 7, "  ERROR(07) Unsupported bit rate\n"},
             Row{{"/A=3G8", "/?"}, 5, "  ERROR(05) Non Hexidecimal number\n"},
             Row{{"/A"}, 6, "  ERROR(06) Syntax error in /A\n"},
             Row{{"/B"}, 8, "  ERROR(08) Syntax error in /B\n"},
             Row{{"/C=9"}, 9, "  ERROR(09) Unsupported COM port\n"},
             Row{{"/C"}, 10, "  ERROR(10) Syntax error in /C\n"},
             Row{{"/I=8"}, 11, "  ERROR(11) Unsupported IRQ number\n"},
             Row{{"/I"}, 12, "  ERROR(12) Syntax error in /I\n"},
             Row{{"gev"}, 4, "  ERROR(04) Unknown parameter in command line\n"},
         }) {
        // Names a failing row by its first option, which for the bit rate row is the valid /C=1.
        SCOPED_TRACE(row.args[0]);
        RunResult r = run_program(kGev, row.args, kBare, "Y");
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.out, row.out);
    }
}

TEST(Spine, YesStartsTheDownloadAndANoneWiredPortFailsTheHandshake) {
    RunResult r = run_program(kGev, {}, kBare, "y");
    EXPECT_EQ(r.code, 15);
    EXPECT_EQ(r.out, banner() + settings_screen(" 2", 3, "2F8", 57600, 'Y') +
                         "  Looking for modem...\n\n  ERROR(15) Handshake failed\n");
}

// Neither option asks a question, so empty input is enough. /Q drops the banner and the blank line
// before the error; /p keeps both and leaves out only the settings screen.
TEST(Spine, QuietAndSkipReachTheDownloadAtOnce) {
    RunResult quiet = run_program(kGev, {"/Q"}, kBare, "");
    EXPECT_EQ(quiet.code, 15);
    EXPECT_EQ(quiet.out, "  Looking for modem...\n  ERROR(15) Handshake failed\n");
    RunResult skip = run_program(kGev, {"/p"}, kBare, "");
    EXPECT_EQ(skip.code, 15);
    EXPECT_EQ(skip.out, banner() + "  Looking for modem...\n\n  ERROR(15) Handshake failed\n");
}

TEST(Spine, ClosedInputAnswersNo) {
    RunResult r = run_program(kGev, {}, kBare, "");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("gev:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, banner() + settings_screen(" 2", 3, "2F8", 57600, 'N') +
                         "Download Aborted by User\n" + kUsage);
}

// The byte 3 comes in as ordinary input; no signal is sent to the process.
TEST(Spine, CtrlCAtThePromptIsSwallowed) {
    // The break handler drains what was typed ahead; the program goes on and
    // the closed input then answers N.
    RunResult r = run_program(kGev, {}, kBare, "\x03");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, banner() + settings_screen(" 2", 3, "2F8", 57600, 'N') +
                         "Download Aborted by User\n" + kUsage);
}

// The q answers "Hit any key...". A near miss, /vtx, shows no credits but still ends with the same
// OK and code 3, unlike the unknown options above, which end with 4.
TEST(Spine, CreditsScreen) {
    RunResult r = run_program(kGev, {"/vtl"}, kBare, "q");
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.out.find("Vantrel Modem Software Downloader"), std::string::npos);
    EXPECT_NE(r.out.find("Hit any key..."), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 4), " OK\n");
    RunResult wrong = run_program(kGev, {"/vtx"}, kBare, "q");
    EXPECT_EQ(wrong.code, 3);
    EXPECT_EQ(wrong.out, " OK\n");
}

// With good wiring /? prints the usage text and ends with 3. Code 2 and an empty standard output
// therefore show that the wiring is judged before the options take effect. The telepathy row shows
// that a bad value counts even for a port the run would not use.
TEST(Spine, BadWiringStopsBeforeAnythingRuns) {
    for (auto env : std::vector<std::map<std::string, std::string>>{
             {{"GEV_CLOCK", "sometimes"}},
             {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem:colour=blue"}},
             {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem,irq=9"}},
             {{"GEV_CLOCK", "virtual"}, {"GEV_COM3", "telepathy"}},
             {{"GEV_CLOCK", "real"}, {"GEV_COM2", "/nonexistent/ttyUSB9"}},
         }) {
        RunResult r = run_program(kGev, {"/?"}, env, "");
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can only match at the very start, so this checks the prefix.
        EXPECT_EQ(r.err.rfind("gev: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Flips one byte of the stored modem code inside a copy of the binary.
std::string corrupted_copy(const TempDir& dir, size_t nth_byte_of_stream) {
    std::ifstream f(kGev, std::ios::binary);
    std::string bin((std::istreambuf_iterator<char>(f)), {});
    // The first chunk starts with the first records of the modem code image.
    std::string hex_start = {'\x02', '\x00', '\x00', '\x02', '\x80', '\x00',
                             '\x7C', '\x10', '\x00', '\x00', '\x00'};
    // The pattern is built from a list of characters, so its zero bytes count and all eleven bytes
    // are compared. A string literal would have ended at the first zero.
    size_t at = bin.find(hex_start);
    EXPECT_NE(at, std::string::npos);
    // A second match would leave it open which of the two is the stored image.
    EXPECT_EQ(bin.find(hex_start, at + 1), std::string::npos) << "ambiguous";
    // Flipping the lowest bit always changes the byte: at offset 0 the 02 of the pattern becomes
    // 03. The file keeps its length.
    bin[at + nth_byte_of_stream] = static_cast<char>(bin[at + nth_byte_of_stream] ^ 0x01);
    std::string path = dir.file("gev");
    // The unnamed stream is closed at the end of this statement, so the copy is complete on disk
    // before it is run.
    std::ofstream(path, std::ios::binary) << bin;
    // A file written through a stream is not executable, and the tests start this copy directly.
    chmod(path.c_str(), 0755);
    return path;
}

// Offsets count from the start of the pattern: 0 lies inside it, 20 beyond its eleven bytes. Each
// round starts again from the intact kGev and overwrites the last copy, so exactly one byte is
// wrong at a time.
TEST(Spine, CorruptedImageEndsWith30Only) {
    TempDir dir;
    for (size_t byte : {size_t{0}, size_t{20}, size_t{59949}}) {
        SCOPED_TRACE(byte);
        std::string gev = corrupted_copy(dir, byte);
        const std::string kMessage = "  ERROR(30) Modem code is corrupted\nProgram terminated\n";
        // The Y is never asked for: the output ends with the message, before any settings screen.
        RunResult r = run_program(gev, {}, kBare, "Y");
        EXPECT_EQ(r.code, 30);
        EXPECT_EQ(r.out,
                  "\nVantrel Modem Software Downloader     Version 1.7\n"
                  "Copyright (C) 1994-1997 Vantrel Communications Inc. All rights reserved.\n"
                  "\nValidation sequence started...\n" +
                      kMessage);
        RunResult quiet = run_program(gev, {"/Q"}, kBare, "");
        EXPECT_EQ(quiet.code, 30);
        EXPECT_EQ(quiet.out, kMessage);
        // In an intact binary /X ends with 4. Here the corrupted image wins over the bad option,
        // and only the message is printed, as with /Q.
        RunResult bad = run_program(gev, {"/X"}, kBare, "");
        EXPECT_EQ(bad.code, 30);
        EXPECT_EQ(bad.out, kMessage);
    }
}

}  // namespace
