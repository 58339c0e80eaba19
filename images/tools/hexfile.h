// Build-time handling of Intel HEX firmware files: reading and checking them,
// turning them into binary records, and writing the C++ source of the image store.
// Host tool code: the DOS-shape rules of the program do not apply here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hexfile {

// Length of the first chunk of the modem code stream, and of every later one but the last.
constexpr size_t kFirstChunk = 59950;
constexpr size_t kNextChunk = 60005;

// The largest block one 16-bit length can describe.
constexpr size_t kMaxBlock = 65535;

// Reads Intel HEX text and appends its records in binary form (count, address high,
// address low, type, data, checksum) to `out`. `name` is used in the error text, which
// has the form "NAME:LINE: what is wrong". Returns false and leaves `error` set on the
// first fault; `out` is then incomplete.
bool parse_hex(std::string_view text, const std::string& name, std::vector<uint8_t>& out,
               std::string& error);

// Reads a file and parses it as above.
bool read_hex_file(const std::string& path, std::vector<uint8_t>& out, std::string& error);

// Modem code bytes per progress cell: the stream length divided by kProgressCells, so
// that a bar of that many cells fills exactly (6,362 for the sample's 318,128 bytes).
size_t progress_interval(size_t total);

// Empty when the progress bar fills exactly for a stream of `total` bytes, else why not:
// below 2,500 bytes the cells left over can add a 51st cell and more, and beyond
// 3,276,799 bytes the interval outgrows the program's 16-bit counter.
std::string progress_fault(size_t total);

// Chunk lengths for a stream of `total` bytes: the first kFirstChunk, then kNextChunk each,
// the rest last. No chunk is empty; a stream of 0 bytes has no chunks.
std::vector<size_t> split_lengths(size_t total);

// CRC-16/MCRF4XX (reflected 0x1021, initial 0xFFFF, no final XOR), bit by bit.
uint16_t crc16_mcrf4xx(const uint8_t* data, size_t length);

// The C++ source of the image store: one 16-byte aligned array per chunk and one for the
// loader, the chunk table, the lengths, the expected CRC of the modem code stream and its
// progress interval. `loader` must fit in kMaxBlock bytes and `modem` must have no
// progress_fault().
// The source of the firmware identity (images/identity.h): both images' sizes and
// CRCs and `hex_hash`, a hash of the two .hex files as they were read.
std::string identity_source(const std::vector<uint8_t>& loader, const std::vector<uint8_t>& modem,
                            const std::string& hex_hash);

std::string store_source(const std::vector<uint8_t>& loader, const std::vector<uint8_t>& modem,
                         const std::string& loader_name, const std::string& modem_name);

}  // namespace hexfile
