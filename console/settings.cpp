#include "console/settings.h"

// Defaults: COM2 (IRQ 3, 0x2F8) at 57,600 bit/s.
uint16_t bit_rate_hundreds = 576;
uint16_t base_address = 0x2F8;
uint16_t verbose = 1;
uint16_t skip_confirmation = 0;
uint8_t com_port = 2;
uint8_t irq_number = 3;
uint8_t divisor = 2;
