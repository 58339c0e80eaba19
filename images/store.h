// The two firmware images that gev carries, and the check of the modem code image.
// Both images are Intel HEX records in binary form; here they are plain byte streams.
// The data lives in a source generated at build time from the firmware's .hex files.
#pragma once

#include <cstdint>

// One piece of the modem code stream. Each lies at the start of a 16-byte aligned block
// of its own, so the pieces are not contiguous in memory: read them in table order.
struct Chunk {
    const uint8_t* data;
    uint16_t length;  // 1 to 65,535
};

extern const Chunk chunk_table[];
extern const uint16_t chunk_count;

// Sent whole, before the modem code; the modem checks it itself.
extern const uint8_t loader_image[];
extern const uint16_t loader_length;

// CRC-16/MCRF4XX of the whole modem code stream, worked out when the image was built.
extern const uint16_t expected_image_crc;

// The progress bar under the modem code transfer: one cell per progress_interval bytes of
// the stream, kProgressCells in all. The build sets the interval to the stream length
// divided by kProgressCells and refuses a stream for which the bar would not fill exactly.
constexpr int kProgressCells = 50;
extern const uint16_t progress_interval;

// 0xFFFF at program start; only the image check uses it.
extern uint16_t crc_register;

// Folds one byte into crc_register (reflected polynomial 0x8408, no table).
void crc_step(uint8_t byte);

// Folds every byte of every chunk, in table order, into crc_register and returns it.
uint16_t image_check();
