// The exchanges with the modem's boot code: handshake and identification,
// erase, the two image transfers with their verdicts, and the configuration
// script. Stages return 1 on success, 0 on failure with the reason in the
// current status.
#pragma once

#include <cstdint>

#include "status/codes.h"

// Boot protocol constants, fixed by the modem's boot code.
constexpr uint8_t kWakeUp[10] = {0x1B, 0x2E, 0x56, 0x54, 0x4C, 0x42, 0x4F, 0x4F, 0x54, 0x0D};
constexpr uint8_t kReadyBytes[4] = {0xA5, 0x5A, 0xC3, 0x3C};
constexpr uint8_t kSyncByte = 0x6B;
constexpr uint8_t kFirstConfirmation[2] = {0x4C, 0x44};
constexpr uint8_t kSecondConfirmation[2] = {0x4D, 0x43};
constexpr uint8_t kRefusal = 0x00;

// What a byte from the modem means in the middle of an image stream: its
// own error reports (24 to 29) as they are, anything else an unexpected
// byte (32). The transfer goes by it, and so does gev-trace's reading of a
// trace.
constexpr int16_t stream_status(uint8_t b) {
    return (b >= kBadLineChecksum && b <= kBadVoltage) ? b : kUnexpectedByte;
}

constexpr uint16_t kLoaderCommand = 2;
constexpr uint16_t kModemCodeCommand = 4;

// Identification: ready byte, country, platform, a zero byte, one more.
extern uint8_t identification[5];
extern uint16_t platform_accepted;
extern uint16_t country_accepted;

int16_t modem_handshake(uint16_t command, uint16_t phase);
uint16_t erase_stage(uint16_t command, uint16_t phase);

// The modem's verdict byte on the last image, or -1 before one came.
extern int16_t verdict_byte;

uint16_t stream_loader();
uint16_t stream_modem_code();
uint16_t loader_transfer();
uint16_t reset_wait();
uint16_t modem_code_transfer();

void config_script();
