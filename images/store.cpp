// The check of the modem code image's CRC; the images' data is generated at build time.
#include "images/store.h"

uint16_t crc_register = 0xFFFF;

// The eight shift-and-XOR rounds of the bitwise CRC folded into one: for the low byte t of
// register XOR byte, after t ^= t << 4 (mod 256), the rounds add up to t << 8, t << 3 and
// t >> 4. Costs a few shifts per byte and no 512-byte table.
void crc_step(uint8_t byte) {
    uint16_t t = (crc_register ^ byte) & 0xFF;
    t = t ^ ((t << 4) & 0xFF);
    crc_register = static_cast<uint16_t>((crc_register >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
}

uint16_t image_check() {
    for (uint16_t c = 0; c < chunk_count; c = c + 1) {
        const uint8_t* data = chunk_table[c].data;
        const uint16_t length = chunk_table[c].length;
        for (uint16_t i = 0; i < length; i = i + 1) crc_step(data[i]);
    }
    return crc_register;
}
