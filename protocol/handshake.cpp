// The handshake: wake-up, ready byte, sync exchange, identification and the command.
#include "console/progress.h"
#include "settings/settings.h"
#include "console/status.h"
#include "platform/pc.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

uint8_t identification[5];
uint16_t platform_accepted = 0;
uint16_t country_accepted = 0;

namespace {

// BIOS ticks, 54.9 ms each.
constexpr uint16_t kHandshakeTicks = 180;  // 9.9 s: one budget for the whole handshake
constexpr uint16_t kSyncDrainTicks = 2;    // 55-110 ms, with the tick's phase
constexpr uint8_t kDivisor19200 = 6;
constexpr uint8_t kDivisor9600 = 12;
// A byte the modem never sent reads as this, so a modem that did not
// identify itself is never commanded.
constexpr uint8_t kMissing = 0xFF;

constexpr uint16_t kAcceptedPlatforms[] = {13};
constexpr uint16_t kAcceptedCountries[] = {2, 5, 7, 9, 11, 12, 13, 21};
constexpr uint16_t kAlsoAcceptedCountry = 226;  // accepted without a table entry

bool is_ready_byte(uint8_t b) {
    for (uint8_t r : kReadyBytes) {
        if (b == r) return true;
    }
    return false;
}

void rate_divisor(uint8_t value) {
    divisor = value;
    set_divisor();
}

}  // namespace

int16_t modem_handshake(uint16_t command, uint16_t phase) {
    for (uint8_t& b : identification) b = kMissing;
    timeout_countdown = kHandshakeTicks;

    for (uint8_t b : kWakeUp) send_byte(b);

    // Ready wait: anything but a ready byte is thrown away.
    bool ready = false;
    while (!ready && timeout_countdown != 0) {
        uint8_t b;
        if (get_byte(&b) != kNoByte) {
            if (is_ready_byte(b)) {
                identification[0] = b;
                ready = true;
            }
        } else {
            pc::halt();
        }
    }

    // Rate exchange: sync at 19,200, the answer at 9,600. It runs even after
    // a silent ready wait; the zero countdown then fails it below.
    uint8_t saved_divisor = divisor;
    rate_divisor(kDivisor19200);
    send_byte(kSyncByte);
    delay_countdown = kSyncDrainTicks;
    while (delay_countdown != 0) {
        uint8_t discard;
        if (get_byte(&discard) == kNoByte) pc::halt();
    }
    rate_divisor(kDivisor9600);

    uint8_t answer = 0;
    bool answered = false;
    while (timeout_countdown != 0) {
        if (get_byte(&answer) != kNoByte) {
            answered = true;
            break;
        }
        pc::halt();
    }
    if (!answered || answer != kSyncByte || timeout_countdown == 0) {
        while (timeout_countdown != 0) pc::halt();
        return kHandshakeFailed;  // the UART stays at 9,600
    }
    rate_divisor(saved_divisor);

    int held = 1;
    while (held < 5 && timeout_countdown != 0) {
        if (get_byte(&identification[held]) != kNoByte) {
            held = held + 1;
        } else {
            pc::halt();
        }
    }

    progress_identification(&identification[1], 4);

    if (identification[2] == kAcceptedPlatforms[0]) platform_accepted = 1;
    if (identification[1] == kAlsoAcceptedCountry) {
        country_accepted = 1;
    } else {
        for (uint16_t code : kAcceptedCountries) {
            if (identification[1] == code) country_accepted = 1;
        }
    }

    if (platform_accepted != 0 && country_accepted != 0 && identification[3] == 0) {
        const uint8_t* pair = (phase == 2) ? kSecondConfirmation : kFirstConfirmation;
        send_byte(static_cast<uint8_t>(command & 0xFF));
        send_byte(pair[0]);
        send_byte(pair[1]);
        return kHandshakeComplete;
    }
    send_byte(kRefusal);
    if (platform_accepted == 0) return kPlatformRefused;
    if (country_accepted == 0) return kCountryRefused;
    return kHandshakeFailed;
}
