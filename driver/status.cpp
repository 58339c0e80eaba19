#include "driver/status.h"

#include "console/console.h"
#include "console/screens.h"

int16_t current_status = kContinue;

namespace {

enum class Form { none, line, error, partial };

struct Message {
    Form form;
    const char* text;
};

// Codes 1 to 30; index 0 unused. Codes without a message get the fallback.
constexpr Message kMessages[31] = {
    {Form::none, nullptr},
    {Form::line, "Download Aborted by User"},
    {Form::none, nullptr},
    {Form::line, " OK"},
    {Form::error, "  ERROR(%02d) Unknown parameter in command line\n"},
    {Form::error, "  ERROR(%02d) Non Hexidecimal number\n"},
    {Form::error, "  ERROR(%02d) Syntax error in /A\n"},
    {Form::error, "  ERROR(%02d) Unsupported bit rate\n"},
    {Form::error, "  ERROR(%02d) Syntax error in /B\n"},
    {Form::error, "  ERROR(%02d) Unsupported COM port\n"},
    {Form::error, "  ERROR(%02d) Syntax error in /C\n"},
    {Form::error, "  ERROR(%02d) Unsupported IRQ number\n"},
    {Form::error, "  ERROR(%02d) Syntax error in /I\n"},
    {Form::error, "  ERROR(%02d) Modem not responding\n"},
    {Form::line, "  Handshake complete"},
    {Form::error, "  ERROR(%02d) Handshake failed\n"},
    {Form::error, "  ERROR(%02d) Modem platform not compatible with GEV\n"},
    {Form::none, nullptr},
    {Form::error, "  ERROR(%02d) Modem target country not compatible with GEV\n"},
    {Form::none, nullptr},
    {Form::line, "  Modem reports successful download!"},
    {Form::partial, "  Erasing *FLASH* memory"},
    {Form::line, "  Erasure complete!"},
    {Form::line, "  Looking for modem"},
    {Form::error, "  ERROR(%02d) Modem reports bad line checksum\n"},
    {Form::error, "  ERROR(%02d) Modem reports bad CRC\n"},
    {Form::error, "  ERROR(%02d) Modem reports inter-gap timeout\n"},
    {Form::error, "  ERROR(%02d) Modem reports block erase error\n"},
    {Form::error, "  ERROR(%02d) Modem reports write error\n"},
    {Form::error, "  ERROR(%02d) Modem reports bad programming voltage\n"},
    {Form::error, "  ERROR(%02d) Modem code is corrupted\nProgram terminated\n"},
};

// Shows 31 whatever the code was.
constexpr const char* kFallback = "  ERROR(31) Unknown message encountered\n";

}  // namespace

void status_report(int16_t code) {
    Message m = (code >= 1 && code <= 30) ? kMessages[code] : Message{Form::none, nullptr};
    switch (m.form) {
        case Form::line:
            print_line(m.text);
            break;
        case Form::error:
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
