// What the detector reads off single bytes of a download: hex text, the
// ready bytes, where each binary record ends; and how well a transfer used
// the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/line.h"
#include "trace/analysis.h"

namespace gevtrace {

std::string hex(uint8_t b);                               // "0A"
std::string hex_list(const std::vector<uint8_t>& bytes);  // "0A 1B"
bool is_ready(uint8_t b);                                 // one of the boot code's ready bytes

// Follows the binary Intel HEX records of an image as its bytes go out.
struct RecordCounter {
    int position = 0;  // within the record
    int length = line::record::kOverhead;
    uint8_t type = 0;
    int records = 0;
    bool end_of_file = false;
    void feed(uint8_t b) {
        if (position == 0) length = line::record::kOverhead + b;
        if (position == line::record::kTypeOffset) type = b;
        position = position + 1;
        if (position < length) return;
        position = 0;
        records = records + 1;
        if (type == line::record::kEnd) end_of_file = true;
    }
};

// Sets t.held (its time under the pauses' XOFFs) and t.efficiency from them.
void work_out_efficiency(Transfer& t, const std::vector<Pause>& pauses);

}  // namespace gevtrace
