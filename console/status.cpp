// The one report of a status code: its message from the table of texts.
#include "console/status.h"

#include <cstdio>

#include "console/console.h"
#include "console/screens.h"
#include "status/texts.h"

// Holds the status of the run and turns a status code into console output. gev_main stores each
// outcome here, has status_report print its message, then calls verdict_note, which adds an error
// line when the code was really a byte from the modem.
int16_t current_status = kContinue;

void status_report(int16_t code) {
    const StatusText* t = status_text(code);
    // A code with no table entry is handled as form none and gets the fallback text.
    switch (t != nullptr ? t->form : StatusForm::none) {
        case StatusForm::line:
            print_line(t->message);
            break;
        case StatusForm::error:
            // The message is a format string here, filled in with the code.
            print_formatted(t->message, code);
            break;
        case StatusForm::partial:
            print_text(t->message);
            break;
        case StatusForm::none:
            print_line(kStatusFallback);
            break;
    }
    if (code == kAbortedByUser) print_usage();
}

void verdict_note(int16_t status, int16_t byte) {
    // The byte is compared as a signed value: 0xFE matches status -2, which the range test below
    // then drops.
    if (byte < 0 || status != static_cast<int8_t>(byte)) return;
    if (status < 1 || status > kImageCorrupted || status == kDownloadOk) return;
    if (status >= kBadLineChecksum && status <= kBadVoltage) return;  // the modem's own reports
    const StatusText* t = status_text(status);
    if (t->form == StatusForm::none && status != kContinue) return;  // the fallback
    char line[160];
    std::snprintf(line, sizeof line,
                  "the modem's verdict was the byte %02X: the message and exit code %d are that "
                  "byte read as gev's own code, not gev's outcome",
                  static_cast<unsigned>(byte), status);
    dos::error_line(line);
}
