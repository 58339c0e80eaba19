// The port settings' storage, at their start-up values.
#include "settings/settings.h"

uint16_t bit_rate_hundreds = kDefaultBitRateHundreds;
uint16_t base_address = kDefaultBaseAddress;
uint16_t verbose = kDefaultVerbose;
uint16_t skip_confirmation = kDefaultSkipConfirmation;
uint8_t com_port = kDefaultComPort;
uint8_t irq_number = kDefaultIrqNumber;
uint8_t divisor = kDefaultDivisor;
