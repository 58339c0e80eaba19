// The current status of a run and the one report that turns a code into
// console output.
#pragma once

#include <cstdint>

#include "status/codes.h"

// Initially 2 (continue); every step reports through it.
extern int16_t current_status;

// Prints the message of `code` (any 16-bit value) on standard output.
void status_report(int16_t code);

// A verdict byte that is also one of gev's own codes (1 to 16, 18, 21 to 23,
// 30) reads as that outcome: its text and its exit code. When the status is
// the modem's verdict `byte` (-1 for none), one "gev: " line on standard
// error says so, so that a script and a person can tell the two apart.
void verdict_note(int16_t status, int16_t byte);
