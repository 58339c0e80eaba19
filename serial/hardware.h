// Port addresses, register offsets and bits of the PC hardware the serial link
// drives: the 8250-family UART, the 8259A interrupt controller, the 8042
// keyboard controller, and the vectors it hooks.
#pragma once

#include <cstdint>

// UART registers, as offsets from the base I/O address of the port settings.
// With LCR bit 7 (DLAB) set, offsets 0 and 1 reach the divisor latch instead.
constexpr uint16_t kRbr = 0;  // read: received byte
constexpr uint16_t kThr = 0;  // write: byte to send
constexpr uint16_t kDll = 0;  // DLAB set: divisor, low byte
constexpr uint16_t kIer = 1;  // interrupt enable
constexpr uint16_t kDlm = 1;  // DLAB set: divisor, high byte
constexpr uint16_t kIir = 2;  // read: interrupt identification
constexpr uint16_t kFcr = 2;  // write: FIFO control (16550 only)
constexpr uint16_t kLcr = 3;  // line control
constexpr uint16_t kMcr = 4;  // modem control
constexpr uint16_t kLsr = 5;  // line status
constexpr uint16_t kMsr = 6;  // modem status

// IER
constexpr uint8_t kIerReceived = 0x01;     // interrupt when RBR holds a byte
constexpr uint8_t kIerTransmitter = 0x02;  // interrupt when THR can take a byte
constexpr uint8_t kIerLineStatus = 0x04;   // interrupt on a receive error; never enabled here

// IIR: bit 0 clear while a condition is pending; bits 1-2 then hold the
// highest-priority one as a value, not as flags (6, line status, is neither
// 2 nor 4).
constexpr uint8_t kIirNone = 0x01;         // bit 0 set: nothing pending
constexpr uint8_t kIirIdMask = 0x06;       // the condition's value
constexpr uint8_t kIirModemStatus = 0x00;  // value 0; never enabled here
constexpr uint8_t kIirTransmitter = 0x02;  // value 2; reading it clears the condition
constexpr uint8_t kIirReceived = 0x04;     // value 4; reading RBR clears it
constexpr uint8_t kIirLineStatus = 0x06;   // value 6; never enabled here (reading LSR clears it)

// FCR
constexpr uint8_t kFcrFifosOff = 0x00;  // a 16550 behaves as a 16450

// LCR
constexpr uint8_t kLcrEightBits = 0x03;  // bits 0-1: word length 8; bit 2 clear: one stop bit
constexpr uint8_t kLcrDlab = 0x80;       // bit 7: offsets 0 and 1 select the divisor latch

// MCR
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut2 = 0x08;  // gates the UART's interrupt line to the 8259A

// 8259A interrupt controller
constexpr uint16_t kPicCommand = 0x20;
constexpr uint16_t kPicMask = 0x21;           // bit n set masks IRQ n
constexpr uint8_t kPicEndOfInterrupt = 0x20;  // non-specific: ends the highest in service
constexpr uint8_t kPicFirstVector = 8;        // IRQ n arrives on vector 8 + n

// 8042 keyboard controller
constexpr uint16_t kKeyboardData = 0x60;
constexpr uint16_t kKeyboardStatus = 0x64;
constexpr uint8_t kKeyboardOutputFull = 0x01;  // status bit 0: a scan code waits at 0x60

// Vectors hooked besides 8 + IRQ
constexpr uint8_t kKeyboardVector = 0x09;  // IRQ 1
constexpr uint8_t kTickVector = 0x1C;      // called by the BIOS timer handler at every tick
