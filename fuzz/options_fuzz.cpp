// The option parser over whole argument lists, as the main sequence runs it:
// each argument in turn until the first that is not accepted. The input is
// the arguments, each ended by a NUL byte. Every list must give one of the
// parser's codes, leave port settings that hang together, agree with a plain
// reading of the option table, and report its code and show its settings
// screen without fault.
#include <cstring>
#include <string>
#include <vector>

#include "console/options.h"
#include "console/screens.h"
#include "settings/settings.h"
#include "status/codes.h"
#include "console/status.h"
#include "fuzz/harness.h"

namespace {

constexpr size_t kMaxArguments = 64;

struct Settings {
    uint16_t hundreds = kDefaultBitRateHundreds, base = kDefaultBaseAddress,
             verbose = kDefaultVerbose, skip = kDefaultSkipConfirmation;
    uint8_t com = kDefaultComPort, irq = kDefaultIrqNumber, divisor = kDefaultDivisor;
    bool operator==(const Settings&) const = default;
};

Settings program_settings() {
    return {bit_rate_hundreds, base_address, verbose, skip_confirmation,
            com_port,          irq_number,   divisor};
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = upper(c);
    return (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}

// The option table read plainly, one argument at a time.
int16_t reference(const std::string& a, Settings& s) {
    if (a.size() < 2 || a[0] != '/') return kUnknownParameter;
    const char letter = upper(a[1]);
    if (letter == credits_code[0]) return kUsageShown;  // shown or not, whatever follows
    const std::string value = a.size() > 3 ? a.substr(3) : "";
    const bool equals = a.size() > 2 && a[2] == '=';
    switch (letter) {
        case '?':
            return kUsageShown;
        case 'P':
            s.skip = 1;
            return kContinue;
        case 'Q':
            s.verbose = 0;
            return kContinue;
        case 'A': {
            if (!equals) return kAddressSyntax;
            uint32_t v = 0;
            for (char c : value) {
                if (hex_value(c) < 0) return kNonHexNumber;
                v = (v << 4 | static_cast<uint32_t>(hex_value(c))) & 0xFFFF;
            }
            if (!value.empty()) s.base = static_cast<uint16_t>(v);
            s.com = kCustomPort;
            return kContinue;
        }
        case 'B': {
            if (!equals) return kRateSyntax;
            const struct {
                const char* prefix;
                uint16_t hundreds;
                uint8_t divisor;
            } rates[] = {
                {"96", 96, 12}, {"19", 192, 6}, {"38", 384, 3}, {"57", 576, 2}, {"11", 1152, 1}};
            for (const auto& r : rates) {
                if (value.compare(0, 2, r.prefix) == 0 && value.size() >= 2) {
                    s.hundreds = r.hundreds;
                    s.divisor = r.divisor;
                    return kContinue;
                }
            }
            return kUnsupportedRate;
        }
        case 'C': {
            if (!equals) return kComSyntax;
            const char c = value.empty() ? '\0' : value[0];
            const uint16_t bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
            if (c < '1' || c > '4') return kUnsupportedCom;
            s.com = static_cast<uint8_t>(c - '0');
            s.irq = (c == '1' || c == '3') ? 4 : 3;
            s.base = bases[c - '1'];
            return kContinue;
        }
        case 'I': {
            if (!equals) return kIrqSyntax;
            const char c = value.empty() ? '\0' : value[0];
            if (std::strchr("23457", c) == nullptr || c == '\0') return kUnsupportedIrq;
            s.irq = static_cast<uint8_t>(c - '0');
            s.com = kCustomPort;
            return kContinue;
        }
        default:
            return kUnknownParameter;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_stdout();
    fuzz::fresh_program();

    std::vector<std::string> arguments;
    std::string current;
    for (size_t i = 0; i < size && arguments.size() < kMaxArguments; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty() && arguments.size() < kMaxArguments) arguments.push_back(current);

    emu::Machine machine;
    machine.keyboard_from(-1);  // a credits screen waiting for a key ends at once
    fuzz::Deadline deadline(60 * emu::kSecond, "option parsing");

    Settings expected;
    int16_t expected_status = kContinue;
    for (size_t i = 0; i < arguments.size() && current_status == kContinue; ++i) {
        current_status = parse_option(arguments[i].c_str());
        expected_status = reference(arguments[i], expected);
        if (current_status != expected_status)
            fuzz::fail("argument %zu '%s': %d, the table says %d", i, arguments[i].c_str(),
                       current_status, expected_status);
    }
    if (current_status < kContinue || current_status > kIrqSyntax)
        fuzz::fail("status %d is no result of the parser", current_status);
    // A refused argument changes nothing, so the settings agree on every run.
    if (!(program_settings() == expected)) fuzz::fail("settings differ from the table's");

    // What holds after any accepted list: /B sets both rate fields, only /C
    // sets a COM number, and it sets the port's line and address with it.
    if (current_status == kContinue) {
        if (bit_rate_hundreds * 100u != kUartClockRate / divisor)
            fuzz::fail("rate %u00 with divisor %u", bit_rate_hundreds, divisor);
        if (std::strchr("\x02\x03\x04\x05\x07", irq_number) == nullptr)
            fuzz::fail("IRQ %u", irq_number);
        if (com_port < 1 || com_port > kCustomPort) fuzz::fail("COM %u", com_port);
    }

    status_report(current_status);
    if (current_status == kContinue && verbose != 0 && skip_confirmation == 0) {
        machine.type({'N', false});
        if (confirm_settings() != kAbortedByUser) fuzz::fail("N did not abort");
    }
    return 0;
}
