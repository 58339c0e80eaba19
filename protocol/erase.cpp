// The erase stage: the command, the modem's two erase statuses, the progress dots.
#include "console/console.h"
#include "console/progress.h"
#include "settings/settings.h"
#include "console/status.h"
#include "platform/pc.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace {

// BIOS ticks, 54.9 ms each.
constexpr uint16_t kDotTicks = 18;  // 0.99 s between two progress dots
// A modem that falls silent after taking the command would otherwise keep
// the locked-out operator waiting for ever: bound both waits, the second
// longer than any flash erase of this size takes.
constexpr uint16_t kFirstStatusTicks = 273;    // 15.0 s
constexpr uint16_t kSecondStatusTicks = 2184;  // 120 s

}  // namespace

uint16_t erase_stage(uint16_t command, uint16_t phase) {
    print_line("  Looking for modem...");
    progress_stage("handshake", phase);
    current_status = modem_handshake(command, phase);
    if (current_status != kHandshakeComplete) return 0;
    progress_stage("erase", phase);

    uint8_t b;
    timeout_countdown = kFirstStatusTicks;
    while (get_byte(&b) == kNoByte) {
        if (timeout_countdown == 0) {
            current_status = kNotResponding;
            return 0;
        }
        pc::halt();
    }
    current_status = static_cast<int8_t>(b);  // sign-extended on purpose: 128 and up go negative
    if (verbose != 0) status_report(current_status);

    interval_countdown = kDotTicks;
    timeout_countdown = kSecondStatusTicks;
    bool arrived = true;
    while (get_byte(&b) == kNoByte) {
        if (timeout_countdown == 0) {
            arrived = false;
            break;
        }
        if (verbose != 0 && interval_countdown == 0) {
            print_character('.');
            interval_countdown = kDotTicks;
        }
        pc::halt();
    }
    if (verbose != 0) print_line("");
    if (!arrived) {
        current_status = kNotResponding;
        return 0;
    }
    current_status = static_cast<int8_t>(b);  // sign-extended on purpose: 128 and up go negative
    // No download has run yet: a 20 here (a garbled 22, say) must not end the
    // run as a successful one.
    if (current_status == kDownloadOk) current_status = kUnexpectedByte;
    return current_status == kEraseComplete ? 1 : 0;
}
