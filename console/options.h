// The command-line option parser: one argument in, the port settings changed,
// a status code out (2 accepted, 3 usage or credits shown, 4 to 12 errors).
#pragma once

#include <cstdint>

int16_t parse_option(const char* argument);

// The hidden credits option: "/" followed by this word, in any case.
extern const char credits_code[4];
