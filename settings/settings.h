// The port settings: which UART the modem hangs on, how fast to talk to it,
// and how much to show. Written by the option parser; the UART divisor also
// by the handshake's rate exchange.
#pragma once

#include <cstdint>

extern uint16_t bit_rate_hundreds;  // the rate / 100, for the settings screen
extern uint16_t base_address;       // I/O address of the UART's first register
extern uint16_t verbose;            // /Q clears it
extern uint16_t skip_confirmation;  // /P sets it
extern uint8_t com_port;            // 1 to 4, or kCustomPort
extern uint8_t irq_number;          // 2, 3, 4, 5 or 7
extern uint8_t divisor;             // 115,200 / divisor is the bit rate

constexpr uint8_t kCustomPort = 5;
constexpr uint32_t kUartClockRate = 115200;  // bit rate at divisor 1

// The values at start-up: COM2 (IRQ 3, 0x2F8) at 57,600 bit/s, verbose,
// with the settings screen.
constexpr uint16_t kDefaultBitRateHundreds = 576;
constexpr uint16_t kDefaultBaseAddress = 0x2F8;
constexpr uint16_t kDefaultVerbose = 1;
constexpr uint16_t kDefaultSkipConfirmation = 0;
constexpr uint8_t kDefaultComPort = 2;
constexpr uint8_t kDefaultIrqNumber = 3;
constexpr uint8_t kDefaultDivisor = 2;
