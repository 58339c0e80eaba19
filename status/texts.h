// Every status code's texts in one table: the message status_report prints
// for it, and the short meaning gev-trace gives the same number when the
// modem sends it as a status byte. Header only, so that gev-trace reads it
// without linking the program.
#pragma once

#include <cstdint>
#include <iterator>

#include "status/codes.h"

// How status_report prints a message.
enum class StatusForm {
    none,     // no message of its own: the fallback
    line,     // the text and a line end
    error,    // a format with the code in it ("%02d")
    partial,  // the text, the line left open (dots follow)
};

struct StatusText {
    int16_t code;
    StatusForm form;
    const char* message;  // null for none
    const char* meaning;  // lower case, for a status byte on the wire; null for none
};

// Codes 0 to 32, each entry at the position of its code (checked below).
// Codes without a message get the fallback; 0 is no code at all, 17 and 19
// are never produced by the program, 31 is the fallback's own number and 32
// has a meaning only.
constexpr StatusText kStatusTexts[] = {
    {0, StatusForm::none, nullptr, nullptr},
    {kAbortedByUser, StatusForm::line, "Download Aborted by User", nullptr},
    {kContinue, StatusForm::none, nullptr, nullptr},
    {kUsageShown, StatusForm::line, " OK", nullptr},
    {kUnknownParameter, StatusForm::error, "  ERROR(%02d) Unknown parameter in command line\n",
     nullptr},
    {kNonHexNumber, StatusForm::error, "  ERROR(%02d) Non Hexidecimal number\n", nullptr},
    {kAddressSyntax, StatusForm::error, "  ERROR(%02d) Syntax error in /A\n", nullptr},
    {kUnsupportedRate, StatusForm::error, "  ERROR(%02d) Unsupported bit rate\n", nullptr},
    {kRateSyntax, StatusForm::error, "  ERROR(%02d) Syntax error in /B\n", nullptr},
    {kUnsupportedCom, StatusForm::error, "  ERROR(%02d) Unsupported COM port\n", nullptr},
    {kComSyntax, StatusForm::error, "  ERROR(%02d) Syntax error in /C\n", nullptr},
    {kUnsupportedIrq, StatusForm::error, "  ERROR(%02d) Unsupported IRQ number\n", nullptr},
    {kIrqSyntax, StatusForm::error, "  ERROR(%02d) Syntax error in /I\n", nullptr},
    {kNotResponding, StatusForm::error, "  ERROR(%02d) Modem not responding\n",
     "modem not responding"},
    {kHandshakeComplete, StatusForm::line, "  Handshake complete", nullptr},
    {kHandshakeFailed, StatusForm::error, "  ERROR(%02d) Handshake failed\n", "handshake failed"},
    {kPlatformRefused, StatusForm::error, "  ERROR(%02d) Modem platform not compatible with GEV\n",
     "platform not compatible"},
    {17, StatusForm::none, nullptr, nullptr},
    {kCountryRefused, StatusForm::error,
     "  ERROR(%02d) Modem target country not compatible with GEV\n",
     "target country not compatible"},
    {19, StatusForm::none, nullptr, nullptr},
    {kDownloadOk, StatusForm::line, "  Modem reports successful download!", "successful download"},
    {kEraseStarted, StatusForm::partial, "  Erasing *FLASH* memory", "erase started"},
    {kEraseComplete, StatusForm::line, "  Erasure complete!", "erase complete"},
    {kLookingForModem, StatusForm::line, "  Looking for modem", nullptr},
    {kBadLineChecksum, StatusForm::error, "  ERROR(%02d) Modem reports bad line checksum\n",
     "bad line checksum"},
    {kBadCrc, StatusForm::error, "  ERROR(%02d) Modem reports bad CRC\n", "bad CRC"},
    {kInterGapTimeout, StatusForm::error, "  ERROR(%02d) Modem reports inter-gap timeout\n",
     "inter-gap timeout"},
    {kBlockEraseError, StatusForm::error, "  ERROR(%02d) Modem reports block erase error\n",
     "block erase error"},
    {kWriteError, StatusForm::error, "  ERROR(%02d) Modem reports write error\n", "write error"},
    {kBadVoltage, StatusForm::error, "  ERROR(%02d) Modem reports bad programming voltage\n",
     "bad programming voltage"},
    {kImageCorrupted, StatusForm::error,
     "  ERROR(%02d) Modem code is corrupted\nProgram terminated\n", nullptr},
    {31, StatusForm::none, nullptr, nullptr},
    {kUnexpectedByte, StatusForm::none, nullptr, "unexpected byte"},
};

// What a code without a message shows: 31, whatever the code was.
constexpr const char* kStatusFallback = "  ERROR(31) Unknown message encountered\n";

// The entry of `code`, or null beyond the table.
constexpr const StatusText* status_text(int code) {
    return code >= 0 && code < static_cast<int>(std::size(kStatusTexts)) ? &kStatusTexts[code]
                                                                         : nullptr;
}

namespace status_texts_check {
constexpr bool each_at_its_code() {
    for (int i = 0; i < static_cast<int>(std::size(kStatusTexts)); ++i) {
        if (kStatusTexts[i].code != i) return false;
    }
    return true;
}
static_assert(each_at_its_code(), "every entry sits at the position of its code");
static_assert(std::size(kStatusTexts) == kUnexpectedByte + 1, "one entry per code up to 32");
}  // namespace status_texts_check
