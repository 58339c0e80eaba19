// The hexadecimal and text helpers the option parser leans on (console.h).
#include "console/console.h"

void parse_hex(const char* text, uint16_t* value) {
    if (!is_hex_digit(*text)) return;
    uint32_t v = 0;
    for (; is_hex_digit(*text); ++text) {
        char c = upper_case(*text);
        uint32_t digit =
            (c <= '9') ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>(c - 'A' + 10);
        v = ((v << 4) | digit) & 0xFFFFu;  // a 16-bit word keeps the last four digits
    }
    *value = static_cast<uint16_t>(v);
}

int text_length(const char* text) {
    int n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

int compare_texts(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}
