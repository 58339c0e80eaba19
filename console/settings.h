// The port settings: which UART the modem hangs on, how fast to talk to it,
// and how much to show. Written by the option parser; the UART divisor also
// by the handshake's rate exchange.
#pragma once

#include <cstdint>

extern uint16_t bit_rate_hundreds;  // 576: the rate / 100, for the settings screen
extern uint16_t base_address;       // 0x2F8: I/O address of the UART's first register
extern uint16_t verbose;            // 1; /Q clears it
extern uint16_t skip_confirmation;  // 0; /P sets it
extern uint8_t com_port;            // 2; 1 to 4, or kCustomPort
extern uint8_t irq_number;          // 3; 2, 3, 4, 5 or 7
extern uint8_t divisor;             // 2; 115,200 / divisor is the bit rate

constexpr uint8_t kCustomPort = 5;
constexpr uint32_t kUartClockRate = 115200;  // bit rate at divisor 1
