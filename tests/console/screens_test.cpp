// The operator screens and the status report, as the console shows them.
#include "console/screens.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "status/codes.h"
#include "console/status.h"
#include "platform/emu.h"
#include "support/capture.h"
#include "support/texts.h"

namespace {

// Expected for each code with no entry in the map below. The number in the text is fixed at 31, so
// code 200 or -1 shows ERROR(31) as well, not its own number.
const std::string kFallback = "  ERROR(31) Unknown message encountered\n\n";

// Each call has a capture of its own, so the returned text belongs to one code and nothing carries
// over to the next comparison.
std::string report(int16_t code) {
    CaptureStdout out;
    status_report(code);
    return out.text();
}

TEST(StatusReport, EveryCodeHasItsMessageOrTheFallback) {
    emu::Machine machine;
    // Codes 0, 2, 17 and 19 have no entry on purpose: they must give the fallback, just like codes
    // above 30 and negative ones. Adding a message to the program means adding its entry here, or
    // the loop below reports a mismatch.
    const std::map<int, std::string> expected = {
        {1, "Download Aborted by User\n" + kUsage},
        {3, " OK\n"},
        {4, error_message(4, "Unknown parameter in command line")},
        {5, error_message(5, "Non Hexidecimal number")},
        {6, error_message(6, "Syntax error in /A")},
        {7, error_message(7, "Unsupported bit rate")},
        {8, error_message(8, "Syntax error in /B")},
        {9, error_message(9, "Unsupported COM port")},
        {10, error_message(10, "Syntax error in /C")},
        {11, error_message(11, "Unsupported IRQ number")},
        {12, error_message(12, "Syntax error in /I")},
        {13, error_message(13, "Modem not responding")},
        {14, "  Handshake complete\n"},
        {15, error_message(15, "Handshake failed")},
        {16, error_message(16, "Modem platform not compatible with GEV")},
        {18, error_message(18, "Modem target country not compatible with GEV")},
        {20, "  Modem reports successful download!\n"},
        {21, "  Erasing *FLASH* memory"},
        {22, "  Erasure complete!\n"},
        {23, "  Looking for modem\n"},
        {24, error_message(24, "Modem reports bad line checksum")},
        {25, error_message(25, "Modem reports bad CRC")},
        {26, error_message(26, "Modem reports inter-gap timeout")},
        {27, error_message(27, "Modem reports block erase error")},
        {28, error_message(28, "Modem reports write error")},
        {29, error_message(29, "Modem reports bad programming voltage")},
        {30, "  ERROR(30) Modem code is corrupted\nProgram terminated\n"},
    };
    // Runs without a gap from -1 to 33, then tries 200, -128 and both ends of the int16_t range,
    // so the cast below loses nothing.
    for (int code :
         {-1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,  15,   16,    17,    18,
          19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 200, -128, 32767, -32768}) {
        SCOPED_TRACE(code);
        auto it = expected.find(code);
        EXPECT_EQ(report(static_cast<int16_t>(code)),
                  it == expected.end() ? kFallback : it->second);
    }
}

TEST(Usage, PrintsTheThirteenLinesAndReturnsThree) {
    emu::Machine machine;
    CaptureStdout out;
    EXPECT_EQ(print_usage(), kUsageShown);
    EXPECT_EQ(out.text(), kUsage);
}

TEST(Banner, ShowsVersionOneSevenAfterAnEmptyLine) {
    emu::Machine machine;
    CaptureStdout out;
    print_banner();
    EXPECT_EQ(out.text(), std::string("\nVantrel Modem Software Downloader     Version 1.7\n") +
                              copyright_line + "\n");
}

// One set of port settings and the lines they must produce. The heading and the question are the
// same for all cases and are added by the test.
struct ScreenCase {
    const char* name;
    uint8_t com, irq;
    // The rate is kept in hundreds because 115200 does not fit in 16 bits: 1152 is shown as 115200
    // bps.
    uint16_t base, hundreds;
    const char* lines;
};

class SettingsScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(SettingsScreen, ShowsThePortSettingsAndTakesYes) {
    const ScreenCase& c = GetParam();
    emu::Machine machine;
    // These are globals of the program and keep their values after the test. Each case sets all
    // four, so the cases can run in any order.
    com_port = c.com;
    irq_number = c.irq;
    base_address = c.base;
    bit_rate_hundreds = c.hundreds;
    // The answer is queued before the question is asked. It is typed in lower case, yet the screen
    // must echo a capital Y.
    machine.type({'y', false});
    CaptureStdout out;
    EXPECT_EQ(confirm_settings(), kLookingForModem);
    EXPECT_EQ(out.text(), std::string("\n\nCurrent Settings :\n\n") + c.lines +
                              "DOWNLOAD USING THESE SETTINGS? (Y/N) : Y\n");
}

INSTANTIATE_TEST_SUITE_P(
    Screens, SettingsScreen,
    ::testing::Values(ScreenCase{"defaults", 2, 3, 0x2F8, 576,
                                 "  COM Port   : 2\n  IRQ Number : 3\n  Base Addr  : 0x2F8\n  Bit "
                                 "Rate   : 57600 bps\n\n"},
                      ScreenCase{"custom", 5, 2, 0x3E8, 576,
                                 "  COM Port   : CUSTOM\n  IRQ Number : 2\n  Base Addr  : 0x3E8\n  "
                                 "Bit Rate   : 57600 bps\n\n"},
                      ScreenCase{"low address", 5, 3, 0x80, 96,
                                 "  COM Port   : CUSTOM\n  IRQ Number : 3\n  Base Addr  : 0x 80\n  "
                                 "Bit Rate   : 9600 bps\n\n"},
                      ScreenCase{"wide address", 5, 7, 0x1000, 1152,
                                 "  COM Port   : CUSTOM\n  IRQ Number : 7\n  Base Addr  : 0x1000\n "
                                 " Bit Rate   : 115200 bps\n\n"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "low address" becomes
        // "low_address".
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

TEST(Confirmation, IgnoresOtherKeysWithoutEchoAndAnswersNo) {
    emu::Machine machine;
    // The first four keys are no answer and must leave the question open; 'n' comes last and ends
    // it.
    for (uint8_t k : {'\r', 'x', 'Q', ' ', 'n'}) machine.type({k, false});
    CaptureStdout out;
    EXPECT_EQ(confirm_settings(), kAbortedByUser);
    std::string text = out.text();
    // The question with its answer and line break is 41 characters long. An echo of an ignored key
    // would shift this tail and fail the comparison. The settings above it are not compared, since
    // this test does not set them.
    EXPECT_EQ(text.substr(text.size() - 41), "DOWNLOAD USING THESE SETTINGS? (Y/N) : N\n");
}

TEST(Credits, PlacesTheTextsAndTheColonsInColumn63) {
    emu::Machine machine;
    // Queued ahead because the screen ends by waiting for a key; the last check proves that this
    // one was used up.
    machine.type({'k', false});
    CaptureStdout out;
    show_credits();
    std::string text = out.text();
    // Off a terminal the screen is laid out with line breaks and blanks.
    std::vector<std::string> rows;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        rows.push_back(text.substr(start, nl - start));
    // What follows the last line break is a row too, so 24 line breaks are enough for 25 rows.
    rows.push_back(text.substr(start));
    // Stops the test here if the screen is short, because the checks below index up to rows[24].
    ASSERT_GE(rows.size(), 25u) << text;
    EXPECT_EQ(rows[0], std::string(19, ' ') + "Vantrel Modem Software Downloader");
    EXPECT_EQ(rows[1], std::string(32, ' ') + " Version 1.70 ");
    EXPECT_EQ(rows[3], std::string(7, ' ') + copyright_line);
    // Screen rows count from 1 and the vector from 0, hence the row - 1 below.
    for (int row : {7, 9, 11, 13}) {
        SCOPED_TRACE(row);
        const std::string& r = rows[row - 1];
        ASSERT_GT(r.size(), 64u);
        EXPECT_EQ(r.substr(0, 7), std::string(7, ' '));
        EXPECT_EQ(r.find(':'), 62u);  // column 63
        EXPECT_EQ(r[63], ' ');
    }
    EXPECT_EQ(rows[24].substr(0, 15), " Hit any key...");
    EXPECT_EQ(machine.bios_keys(), 0);  // the key was taken
}

}  // namespace
