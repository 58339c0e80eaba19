/*
 * Turns a numeric status into console output through a table indexed by the code itself.
 * status_report looks the code up, and the entry's form decides which console call prints its
 * text; a code outside the table, or one without a message, gets the fallback. verdict_note uses
 * the same table to decide whether a status that came from the modem's byte needs a further line
 * on the error output. Both functions work on the code passed to them and leave current_status
 * alone. Compile-time checks tie the table to the codes, so the lookups need nothing but a range
 * check.
 */
#include "driver/status.h"

#include <cstdio>
#include <iterator>

#include "console/console.h"
#include "console/screens.h"

int16_t current_status = kContinue;

namespace {

// Picks the console call. An error text is a format with one integer, filled with the code; line
// and partial texts are printed as they stand.
enum class Form { none, line, error, partial };

// text is null exactly where form is none, so the table must not pair a null text with another
// form: status_report would print it.
struct Message {
    int16_t code;
    Form form;
    const char* text;
};

// Codes 0 to 30, each entry at the position of its code (checked below).
// Codes without a message get the fallback; 0 is no code at all, and 17 and
// 19 are never produced by the program.
constexpr Message kMessages[] = {
    {0, Form::none, nullptr},
    {kAbortedByUser, Form::line, "Download Aborted by User"},
    {kContinue, Form::none, nullptr},
    {kUsageShown, Form::line, " OK"},
    {kUnknownParameter, Form::error, "  ERROR(%02d) Unknown parameter in command line\n"},
    {kNonHexNumber, Form::error, "  ERROR(%02d) Non Hexidecimal number\n"},
    {kAddressSyntax, Form::error, "  ERROR(%02d) Syntax error in /A\n"},
    {kUnsupportedRate, Form::error, "  ERROR(%02d) Unsupported bit rate\n"},
    {kRateSyntax, Form::error, "  ERROR(%02d) Syntax error in /B\n"},
    {kUnsupportedCom, Form::error, "  ERROR(%02d) Unsupported COM port\n"},
    {kComSyntax, Form::error, "  ERROR(%02d) Syntax error in /C\n"},
    {kUnsupportedIrq, Form::error, "  ERROR(%02d) Unsupported IRQ number\n"},
    {kIrqSyntax, Form::error, "  ERROR(%02d) Syntax error in /I\n"},
    {kNotResponding, Form::error, "  ERROR(%02d) Modem not responding\n"},
    {kHandshakeComplete, Form::line, "  Handshake complete"},
    {kHandshakeFailed, Form::error, "  ERROR(%02d) Handshake failed\n"},
    {kPlatformRefused, Form::error, "  ERROR(%02d) Modem platform not compatible with GEV\n"},
    {17, Form::none, nullptr},
    {kCountryRefused, Form::error, "  ERROR(%02d) Modem target country not compatible with GEV\n"},
    {19, Form::none, nullptr},
    {kDownloadOk, Form::line, "  Modem reports successful download!"},
    {kEraseStarted, Form::partial, "  Erasing *FLASH* memory"},
    {kEraseComplete, Form::line, "  Erasure complete!"},
    {kLookingForModem, Form::line, "  Looking for modem"},
    {kBadLineChecksum, Form::error, "  ERROR(%02d) Modem reports bad line checksum\n"},
    {kBadCrc, Form::error, "  ERROR(%02d) Modem reports bad CRC\n"},
    {kInterGapTimeout, Form::error, "  ERROR(%02d) Modem reports inter-gap timeout\n"},
    {kBlockEraseError, Form::error, "  ERROR(%02d) Modem reports block erase error\n"},
    {kWriteError, Form::error, "  ERROR(%02d) Modem reports write error\n"},
    {kBadVoltage, Form::error, "  ERROR(%02d) Modem reports bad programming voltage\n"},
    {kImageCorrupted, Form::error, "  ERROR(%02d) Modem code is corrupted\nProgram terminated\n"},
};
constexpr int16_t kLastWithMessage = kImageCorrupted;

// Being constexpr, this runs in the static_assert below. With the entries for 13 and 14 swapped,
// position 13 would hold code 14 and the build would stop.
constexpr bool each_at_its_code() {
    for (int16_t i = 0; i < static_cast<int16_t>(std::size(kMessages)); ++i) {
        if (kMessages[i].code != i) return false;
    }
    return true;
}
static_assert(std::size(kMessages) == kLastWithMessage + 1, "one entry per code up to 30");
static_assert(each_at_its_code(), "every entry sits at the position of its code");

// Shows 31 whatever the code was.
constexpr const char* kFallback = "  ERROR(31) Unknown message encountered\n";

}  // namespace

void status_report(int16_t code) {
    // The range check comes before the indexing, so 0, negative codes and 31 upwards never reach
    // the table. They become an entry without a form and end in the fallback, as 2, 17 and 19 do
    // from the table.
    Message m = (code >= 1 && code <= kLastWithMessage) ? kMessages[code]
                                                        : Message{code, Form::none, nullptr};
    switch (m.form) {
        case Form::line:
            print_line(m.text);
            break;
        case Form::error:
            // The code fills %02d, so code 4 is shown as ERROR(04).
            print_formatted(m.text, code);
            break;
        case Form::partial:
            print_text(m.text);
            break;
        case Form::none:
            print_line(kFallback);
            break;
    }
    if (code == kAbortedByUser) print_usage();
}

// Speaks up when the status is just the modem's byte and could be mistaken for gev's own finding.
// Byte 0x0D with status 13 gets the note, since 13 is also gev's code for a modem not responding.
void verdict_note(int16_t status, int16_t byte) {
    // A negative byte means there is none to compare. The byte is read as signed: 0xF0 matches
    // status -16, which the next check then drops.
    if (byte < 0 || status != static_cast<int8_t>(byte)) return;
    if (status < 1 || status > kLastWithMessage || status == kDownloadOk) return;
    if (status >= kBadLineChecksum && status <= kBadVoltage) return;  // the modem's own reports
    // Stops 17 and 19, but lets 2 through although it has no message either.
    if (kMessages[status].form == Form::none && status != kContinue) return;  // the fallback
    char line[160];
    std::snprintf(line, sizeof line,
                  "the modem's verdict was the byte %02X: the message and exit code %d are that "
                  "byte read as gev's own code, not gev's outcome",
                  static_cast<unsigned>(byte), status);
    dos::error_line(line);
}
