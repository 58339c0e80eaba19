// The command-line option parser: each option's letter, its value's check and the settings it sets.
#include "console/options.h"

#include "console/console.h"
#include "console/screens.h"
#include "settings/settings.h"
#include "status/codes.h"

// Turns one argument such as /b=19200 into changes to the global port settings and returns a
// status code. parse_option drops the slash, picks a handler by the upper-cased letter and passes
// it the text from that letter on, so s[1] should be '=' and s[2] starts the value. The port
// handlers write only once their value is accepted, so a refused argument leaves the settings as
// they were. Later arguments overwrite earlier ones: /c=3 /i=2 ends with IRQ 2, but /i=2 /c=3 ends
// with IRQ 4.
const char credits_code[4] = "VTL";

namespace {

struct RatePrefix {
    char prefix[3];
    uint16_t hundreds;
    uint8_t divisor;
};

// Only the first two characters of a /B value are compared, in this order.
constexpr RatePrefix kRates[] = {
    {"96", 96, 12}, {"19", 192, 6}, {"38", 384, 3}, {"57", 576, 2}, {"11", 1152, 1},
};

struct ComPort {
    char key;
    uint8_t irq;
    uint16_t base;
};

constexpr ComPort kPorts[] = {
    {'1', 4, 0x3F8},
    {'2', 3, 0x2F8},
    {'3', 4, 0x3E8},
    {'4', 3, 0x2E8},
};

// Each handler gets the argument from the option letter on.
int16_t option_address(const char* s) {
    if (s[1] != '=') return kAddressSyntax;
    const char* value = s + 2;
    for (const char* p = value; *p != '\0'; ++p) {
        if (!is_hex_digit(*p)) return kNonHexNumber;
    }
    // Only the last four digits survive: 102F8 is stored as 0x02F8.
    parse_hex(value, &base_address);  // an empty value keeps the old address
    com_port = kCustomPort;
    return kContinue;
}

// For /b=19200 the text compared is "19", which sets 192 hundreds and divisor 6, since 115,200 / 6
// = 19,200.
int16_t option_rate(const char* s) {
    if (s[1] != '=') return kRateSyntax;
    // s[3] is read only when s[2] is not the terminator, so an empty value stays inside the
    // string.
    char two[3] = {s[2], s[2] != '\0' ? s[3] : '\0', '\0'};
    for (const RatePrefix& rate : kRates) {
        if (compare_texts(two, rate.prefix) == 0) {
            bit_rate_hundreds = rate.hundreds;
            divisor = rate.divisor;
            return kContinue;
        }
    }
    return kUnsupportedRate;
}

int16_t option_com(const char* s) {
    if (s[1] != '=') return kComSyntax;
    for (const ComPort& port : kPorts) {
        if (s[2] == port.key) {
            com_port = static_cast<uint8_t>(port.key - '0');
            irq_number = port.irq;
            base_address = port.base;
            return kContinue;
        }
    }
    return kUnsupportedCom;
}

int16_t option_irq(const char* s) {
    if (s[1] != '=') return kIrqSyntax;
    switch (s[2]) {
        case '2':
        case '3':
        case '4':
        case '5':
        case '7':
            irq_number = static_cast<uint8_t>(s[2] - '0');
            // The base address is kept, so an earlier /c=3 still supplies 0x3E8 although the port
            // now shows as custom.
            com_port = kCustomPort;
            return kContinue;
        default:
            return kUnsupportedIrq;
    }
}

int16_t option_credits(const char* s) {
    // Fewer than two characters after the letter never match.
    if (s[1] == '\0' || s[2] == '\0') return kUsageShown;
    char word[4] = {upper_case(s[0]), upper_case(s[1]), upper_case(s[2]), '\0'};
    if (compare_texts(word, credits_code) == 0) show_credits();
    return kUsageShown;
}

}  // namespace

int16_t parse_option(const char* argument) {
    if (argument[0] != '/') return kUnknownParameter;
    const char* s = argument + 1;
    char letter = upper_case(s[0]);
    // Tested ahead of the switch, so a word that starts with this letter but does not match still
    // returns kUsageShown, not kUnknownParameter.
    if (letter == credits_code[0]) return option_credits(s);
    switch (letter) {
        case '?':
            return print_usage();
        case 'A':
            return option_address(s);
        case 'B':
            return option_rate(s);
        case 'C':
            return option_com(s);
        case 'I':
            return option_irq(s);
        case 'P':
            skip_confirmation = 1;
            return kContinue;
        case 'Q':
            verbose = 0;
            return kContinue;
        default:
            return kUnknownParameter;
    }
}
