// Host serial lines (serial devices and pseudo-terminals) as a modem link
// uses them: raw 8N1 and the termios speeds of the bit rates.
#pragma once

#include <termios.h>

#include <cstdint>

namespace host::tty {

// Raw 8N1 with nothing of the kernel's own in the way: cfmakeraw leaves IXON's
// siblings, CRTSCTS, CLOCAL and CREAD as they were, so the kernel would take
// the modem's XON/XOFF for itself or wait for carrier or CTS. Reads return at
// once (VMIN 0, VTIME 0). The speed is left as it was.
void make_raw_8n1(termios& t);

// The termios speed of `rate` bit/s; B9600 for a rate without one.
speed_t speed_code(uint32_t rate);
// The bit rate of a termios speed; 0 for B0 (hung up) and unknown codes.
uint32_t rate_of(speed_t code);
// The standard rate from 300 to 115,200 bit/s nearest to `rate`; of two as
// near, the lower.
uint32_t nearest_rate(uint32_t rate);

}  // namespace host::tty
