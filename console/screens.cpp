// The operator screens' text and layout: banner, usage, settings confirmation, credits.
#include "console/screens.h"

#include "console/console.h"
#include "settings/settings.h"
#include "status/codes.h"

// Shows the program's fixed texts and current settings and reads the operator's answer. The usage
// and confirmation screens return status codes that become the run's status, while the banner and
// the credits return nothing. Banner, usage and confirmation print line after line; the credits
// place each text by column and row, then restore the text mode.
const char copyright_line[] =
    "Copyright (C) 1994-1997 Vantrel Communications Inc. All rights reserved.";

void print_banner() {
    print_formatted("\nVantrel Modem Software Downloader     Version %1d.%1d\n", kVersionMajor,
                    kVersionMinor);
    print_line(copyright_line);
}

// parse_option returns this result as its own; being different from kContinue, it ends the option
// loop in gev_main before any download.
int16_t print_usage() {
    static const char* const kUsage[] = {
        "Usage :\n",
        " gev [/c=n] [/i=n] [/a=n] [/b=n] [/?]",
        "      /c=n : Com Port where n = 1,2,3,4",
        "      /i=n : IRQ Number where n = 2,3,4,5,7",
        "      /a=n : Port Base Addr where n = Hex Address of Port",
        "      /b=n : Bit Rate Where n = 9600,19200,38400,57600,115200",
        "      /q   : Quiet switch for use with batch files",
        "      /?   : This message\n",
        "EXAMPLES   : The command to set GEV to com port 1 with a bit rate of 19200 :",
        "                  gev /c=1 /b=19200 <cr>\n",
        "             The command to set a custom port at com port 3 address but an",
        "             IRQ at 2 :",
        "                  gev /c=3 /i=2 <cr>\n",
    };
    for (const char* line : kUsage) print_line(line);
    return kUsageShown;
}

int16_t confirm_settings() {
    print_formatted("\n\nCurrent Settings :\n\n");
    if (com_port == kCustomPort) {
        print_formatted("  COM Port   : CUSTOM\n");
    } else {
        print_formatted("  COM Port   :%2d\n", com_port);
    }
    print_formatted("  IRQ Number :%2d\n", irq_number);
    print_formatted("  Base Addr  : 0x%3X\n", base_address);
    // The rate is stored in hundreds, and 1152 * 100 = 115,200 does not fit 16 bits, so the
    // product is formed as a long, which %ld also requires.
    print_formatted("  Bit Rate   : %ld bps\n\n", static_cast<long>(bit_rate_hundreds) * 100L);
    print_text("DOWNLOAD USING THESE SETTINGS? (Y/N) : ");
    for (;;) {
        // Waits for Y or N in either case; other keys are dropped without an echo, and the
        // accepted one is shown in upper case.
        char key = upper_case(static_cast<char>(dos::read_key()));
        if (key == 'Y' || key == 'N') {
            dos::screen_character(key);
            print_line("");
            // On kLookingForModem gev_main goes on to open the line; on kAbortedByUser it skips
            // the stages and status_report prints the usage after the message.
            return key == 'Y' ? kLookingForModem : kAbortedByUser;
        }
    }
}

namespace {

// The column and row are where the first character of the text goes.
struct ScreenText {
    int column, row;
    uint8_t attribute;
    const char* text;
};

constexpr uint8_t kBlack = 0;

// Each credit line: a description padded to 55 characters, ": ", a name, so
// the colons line up in column 63.
constexpr ScreenText kCredits[] = {
    {20, 1, 0x5B, "Vantrel Modem Software Downloader"},
    {33, 2, 0x4F, " Version 1.70 "},
    {8, 4, 0x0F, copyright_line},
    {8, 7, 0x0E, "Boot protocol, handshake and flash erase sequencing    : R. Okafor"},
    {8, 9, 0x02, "Interrupt driven serial driver and flow control        : M. Lindqvist"},
    {8, 11, 0x0C, "Firmware image store and integrity check               : S. Tanaka"},
    {8, 13, 0x0F, "Operator screens, testing and field trials             : D. Moreau"},
    {2, 25, 0x0F, "Hit any key..."},
};

}  // namespace

void show_credits() {
    dos::text_background(kBlack);
    dos::clear_screen();
    for (const ScreenText& t : kCredits) {
        dos::move_cursor(t.column, t.row);
        dos::text_attribute(t.attribute);
        dos::screen_text(t.text);
    }
    // Polls until a key is pressed; the read that follows takes that key out, so it does not
    // answer a later prompt.
    while (!dos::key_waiting()) {
    }
    dos::read_key();
    dos::restore_text_mode();
    dos::clear_screen();
}
