// Console, keyboard and file services as the program uses them: the DOS
// services, plus the few C library helpers the option parser leans on.
#pragma once

#include <cstdint>

#include "platform/dos.h"

using dos::print_character;
using dos::print_formatted;
using dos::print_line;
using dos::print_text;

inline char upper_case(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Reads the leading hexadecimal digits of `text` into `value` (sscanf "%x"
// into a 16-bit word: only the low 16 bits are kept). Leaves it unchanged
// when there are none.
void parse_hex(const char* text, uint16_t* value);

int text_length(const char* text);
int compare_texts(const char* a, const char* b);  // 0 when equal
