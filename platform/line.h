// What every side of a serial line agrees on: the machine's UARTs, the host's
// line, the modem model and the trace reader. Header only, so that gev-trace
// takes it without linking the machine.
#pragma once

namespace line {

// One character on the wire: start bit, 8 data bits, stop bit (8N1).
constexpr int kFrameBits = 10;

}  // namespace line
