// Puts the port settings back to the program's start-up defaults between tests.
#pragma once

#include "settings/settings.h"

inline void reset_port_settings() {
    bit_rate_hundreds = kDefaultBitRateHundreds;
    base_address = kDefaultBaseAddress;
    verbose = kDefaultVerbose;
    skip_confirmation = kDefaultSkipConfirmation;
    com_port = kDefaultComPort;
    irq_number = kDefaultIrqNumber;
    divisor = kDefaultDivisor;
}
