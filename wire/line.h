// What every side of a serial line agrees on: the machine's UARTs, the host's
// line, the modem model, the trace reader and the firmware converter. Header only, a
// leaf below all of them.
#pragma once

#include <cstdint>

namespace line {

// One character on the wire: start bit, 8 data bits, stop bit (8N1).
constexpr int kFrameBits = 10;

// Software flow control: the receiver's DC3 asks the sender to stop, DC1 to go on.
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

}  // namespace line

// A download's records as they go down the line: Intel HEX records in binary
// form (a firmware file holds each as text, ':' and hexadecimal digits).
namespace line::record {
constexpr int kOverhead = 5;    // count, address high and low, type, checksum
constexpr int kTypeOffset = 3;  // after count and address
constexpr int kDataOffset = 4;  // `count` data bytes, then the checksum
constexpr uint8_t kData = 0x00;
constexpr uint8_t kEnd = 0x01;          // end of file: no data
constexpr uint8_t kSegment = 0x02;      // extended segment address: the segment, 2 bytes
constexpr uint8_t kStart = 0x03;        // start segment address: CS:IP, 4 bytes
constexpr uint8_t kLinear = 0x04;       // files only: extended linear address, bits 16-31
constexpr uint8_t kLinearStart = 0x05;  // files only: start linear address, a 32-bit EIP
}  // namespace line::record
