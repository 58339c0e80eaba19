// The operator screens: version banner, usage text, settings confirmation
// and the credits screen.
#pragma once

#include <cstdint>

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 7;
extern const char copyright_line[];

void print_banner();
int16_t print_usage();       // returns 3
int16_t confirm_settings();  // 23 on Y, 1 on N
void show_credits();
