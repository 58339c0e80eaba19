// The option parser, a table of argument lists and the settings they leave; the credits code.
#include "console/options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "status/codes.h"
#include "platform/emu.h"
#include "support/capture.h"
#include "support/settings.h"

namespace {

// The seven settings an option can change, taken as one value. The defaulted comparison covers
// every field, so a case also fails when an option alters a setting it should leave alone.
struct Settings {
    uint16_t hundreds, base;
    uint8_t com, irq, div;
    uint16_t verbose, skip;
    bool operator==(const Settings&) const = default;
};

// Filled by position: the order here must match the fields of Settings, since two swapped values
// of the same type would still compile.
Settings current() {
    return {bit_rate_hundreds, base_address, com_port,         irq_number,
            divisor,           verbose,      skip_confirmation};
}

// What reset_port_settings must leave: 57,600 bit/s (576 hundreds, divisor 2), COM2 at 2F8h on IRQ
// 3, verbose on, confirmation not skipped. Rejected options are expected to leave exactly this.
constexpr Settings kDefaults{576, 0x2F8, 2, 3, 2, 1, 0};

struct Case {
    std::vector<std::string> args;  // parsed in order while each returns 2
    int16_t result;                 // of the last one parsed
    Settings after;
};

class OptionTest : public ::testing::TestWithParam<Case> {};

// The settings are process-wide, so each case resets them before parsing; otherwise the result
// would depend on the case that ran before.
TEST_P(OptionTest, ParsesIntoThePortSettings) {
    emu::Machine machine;
    reset_port_settings();
    const Case& c = GetParam();
    int16_t result = kContinue;
    CaptureStdout out;
    for (const std::string& a : c.args) {
        result = parse_option(a.c_str());
        // Stops at the first answer other than kContinue. With "/B=115200", "/X", "/C=1" the rate
        // stays changed, "/X" gives the result, and COM remains 2.
        if (result != kContinue) break;
    }
    // The captured text is dropped; this test judges only the result and the settings.
    out.text();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(current(), c.after);
    // The invariant of rate and divisor holds after every accepted parse.
    if (result == kContinue) {
        // For example 96 * 100 = 9,600 = 115,200 / 12. The unsigned constants keep both sides
        // unsigned and hold 115,200, which is too large for 16 bits.
        EXPECT_EQ(bit_rate_hundreds * 100u, 115200u / divisor);
    }
}

// Expected settings written as differences from kDefaults. A name that matches no field is ignored
// without an error, so a misspelt one leaves the default in place.
Settings with(std::initializer_list<std::pair<const char*, int>> fields) {
    Settings s = kDefaults;
    for (auto [name, v] : fields) {
        // Made a string so that the comparisons below look at the characters, not at pointers.
        std::string n = name;
        if (n == "hundreds") s.hundreds = static_cast<uint16_t>(v);
        if (n == "base") s.base = static_cast<uint16_t>(v);
        if (n == "com") s.com = static_cast<uint8_t>(v);
        if (n == "irq") s.irq = static_cast<uint8_t>(v);
        if (n == "div") s.div = static_cast<uint8_t>(v);
        if (n == "verbose") s.verbose = static_cast<uint16_t>(v);
        if (n == "skip") s.skip = static_cast<uint16_t>(v);
    }
    return s;
}

// A case's name from its arguments, "/B=115200", "/X" -> B_115200__X: an
// option's leading slash dropped, '=' as '_', other signs spelt out, and "__"
// between arguments.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    // GoogleTest accepts only letters, digits and underscores here, and each name must be unique
    // in the suite. Letter case is kept, so "/A=3e8" and "/A=3E8" stay apart.
    std::string name;
    for (const std::string& arg : info.param.args) {
        if (!name.empty()) name += "__";
        if (arg.empty()) name += "empty";
        // A lone "/" or a leading "//" does not count as an option, so its slashes are spelt out:
        // "slash" and "slashslash" instead of an empty name.
        const bool option = arg.size() > 1 && arg[0] == '/' && arg[1] != '/';
        if (!arg.empty() && arg[0] != '/') name += "no_slash_";
        for (size_t i = option ? 1 : 0; i < arg.size(); ++i) {
            // isalnum is undefined for negative values, which a plain char of E8h can be.
            // Unsigned, it also prints as xE8 below, without sign-extended digits.
            const unsigned char c = static_cast<unsigned char>(arg[i]);
            if (std::isalnum(c)) {
                name += static_cast<char>(c);
            } else if (c == '=') {
                name += '_';
            } else if (c == '/') {
                name += "slash";
            } else if (c == '?') {
                name += "question";
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "x%02X", c);
                name += hex;
            }
        }
    }
    return name;
}

const Settings k115200 = with({{"hundreds", 1152}, {"div", 1}});
const Settings k9600 = with({{"hundreds", 96}, {"div", 12}});

// Setting an IRQ or base address directly turns the COM number into 5, while "/C=" sets number,
// IRQ and base together; hence the order cases differ. "/A=12345" keeps the low 16 bits, 2345h,
// and "/A=" keeps the base but still gives COM 5.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    ::testing::Values(
        // Bit rates: only the first two characters after "=" count.
        Case{{"/b=115200"}, kContinue, k115200}, Case{{"/B=11"}, kContinue, k115200},
        Case{{"/B=115"}, kContinue, k115200}, Case{{"/B=9600"}, kContinue, k9600},
        Case{{"/B=96"}, kContinue, k9600},
        Case{{"/B=19200"}, kContinue, with({{"hundreds", 192}, {"div", 6}})},
        Case{{"/B=38400"}, kContinue, with({{"hundreds", 384}, {"div", 3}})},
        Case{{"/B=115200", "/B=57600"}, kContinue, kDefaults},
        Case{{"/B=5"}, kUnsupportedRate, kDefaults}, Case{{"/B="}, kUnsupportedRate, kDefaults},
        Case{{"/B=14400"}, kUnsupportedRate, kDefaults}, Case{{"/B"}, kRateSyntax, kDefaults},
        Case{{"/B9600"}, kRateSyntax, kDefaults},
        // COM ports: only the first character counts.
        Case{{"/c=12"}, kContinue, with({{"com", 1}, {"irq", 4}, {"base", 0x3F8}})},
        Case{{"/C=3"}, kContinue, with({{"com", 3}, {"irq", 4}, {"base", 0x3E8}})},
        Case{{"/C=4"}, kContinue, with({{"com", 4}, {"irq", 3}, {"base", 0x2E8}})},
        Case{{"/C="}, kUnsupportedCom, kDefaults}, Case{{"/C=5"}, kUnsupportedCom, kDefaults},
        Case{{"/C"}, kComSyntax, kDefaults},
        // IRQ numbers.
        Case{{"/I=6"}, kUnsupportedIrq, kDefaults}, Case{{"/I=1"}, kUnsupportedIrq, kDefaults},
        Case{{"/I=23"}, kContinue, with({{"com", 5}, {"irq", 2}})},
        Case{{"/i=7"}, kContinue, with({{"com", 5}, {"irq", 7}})},
        Case{{"/I"}, kIrqSyntax, kDefaults},
        // Base addresses.
        Case{{"/A=3e8"}, kContinue, with({{"com", 5}, {"base", 0x3E8}})},
        Case{{"/A=3E8"}, kContinue, with({{"com", 5}, {"base", 0x3E8}})},
        Case{{"/A=0x3E8"}, kNonHexNumber, kDefaults}, Case{{"/A=3\xE8"}, kNonHexNumber, kDefaults},
        Case{{"/A="}, kContinue, with({{"com", 5}})},
        Case{{"/A=12345"}, kContinue, with({{"com", 5}, {"base", 0x2345}})},
        Case{{"/A"}, kAddressSyntax, kDefaults},
        // Switches: only the letter is looked at.
        Case{{"/q"}, kContinue, with({{"verbose", 0}})},
        Case{{"/Quiet"}, kContinue, with({{"verbose", 0}})},
        Case{{"/Q/P"}, kContinue, with({{"verbose", 0}})},
        Case{{"/p"}, kContinue, with({{"skip", 1}})},
        // Unknown arguments.
        Case{{"/"}, kUnknownParameter, kDefaults}, Case{{"//"}, kUnknownParameter, kDefaults},
        Case{{"/X"}, kUnknownParameter, kDefaults}, Case{{"c=1"}, kUnknownParameter, kDefaults},
        Case{{""}, kUnknownParameter, kDefaults},
        // Override orders.
        Case{{"/C=3", "/I=2"}, kContinue, with({{"com", 5}, {"irq", 2}, {"base", 0x3E8}})},
        Case{{"/I=2", "/C=3"}, kContinue, with({{"com", 3}, {"irq", 4}, {"base", 0x3E8}})},
        Case{{"/A=100", "/C=1"}, kContinue, with({{"com", 1}, {"irq", 4}, {"base", 0x3F8}})},
        Case{{"/C=1", "/A=100"}, kContinue, with({{"com", 5}, {"irq", 4}, {"base", 0x100}})},
        // The first bad option stops the parse; later ones are not applied.
        Case{{"/B=115200", "/X", "/C=1"}, kUnknownParameter, k115200},
        // Usage and credits end the parse with 3.
        Case{{"/?"}, kUsageShown, kDefaults}, Case{{"/vtX"}, kUsageShown, kDefaults},
        Case{{"/V"}, kUsageShown, kDefaults}, Case{{"/VT"}, kUsageShown, kDefaults}),
    case_name);

// Right and wrong codes both return kUsageShown, so only the printed text tells them apart.
// Characters after the code are ignored, as "/VTLextra" shows.
TEST(CreditsOption, ShowsTheScreenOnlyForTheRightCodeInAnyCase) {
    struct Row {
        const char* arg;
        bool shown;
    };
    for (Row row : {Row{"/vtl", true}, Row{"/VtL", true}, Row{"/VTLextra", true},
                    Row{"/VTX", false}, Row{"/VT", false}}) {
        SCOPED_TRACE(row.arg);
        emu::Machine machine;
        // Queued before the parse, so that a key is already there when the screen asks for one.
        machine.type({'x', false});
        CaptureStdout out;
        EXPECT_EQ(parse_option(row.arg), kUsageShown);
        std::string text = out.text();
        // The key prompt serves as the mark of the credits screen; on a mismatch the whole
        // captured text is printed.
        EXPECT_EQ(text.find("Hit any key...") != std::string::npos, row.shown) << text;
    }
}

}  // namespace
