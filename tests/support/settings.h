// Puts the port settings back to the program's start-up defaults between tests.
#pragma once

#include "console/settings.h"

inline void reset_port_settings() {
    bit_rate_hundreds = 576;
    base_address = 0x2F8;
    verbose = 1;
    skip_confirmation = 0;
    com_port = 2;
    irq_number = 3;
    divisor = 2;
}
