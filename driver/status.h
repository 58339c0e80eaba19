// The current status of a run and the one report that turns a code into
// console output.
#pragma once

#include <cstdint>

#include "driver/codes.h"

// Initially 2 (continue); every step reports through it.
extern int16_t current_status;

// Prints the message of `code` (any 16-bit value) on standard output.
void status_report(int16_t code);
