// The build-time hex converter's parser over arbitrary text. A refusal names
// the file and a line that exists; what it accepts is a run of well-formed
// binary records (checksums, types 00 to 03 with the counts they fix, one
// end-of-file record, last) that reads back the same when written out again
// as plain hex text, and that the chunk split and the source writer take.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/harness.h"
#include "images/tools/hexfile.h"

namespace {

constexpr size_t kMaxText = 1 << 16;
const std::string kName = "fuzz.hex";

// The records in `out`; fails on the first that is not well-formed.
void check_records(const std::vector<uint8_t>& out) {
    size_t at = 0;
    bool ended = false;
    while (at < out.size()) {
        if (ended) fuzz::fail("a record after the end-of-file record, at byte %zu", at);
        const size_t count = out[at];
        if (at + count + 5 > out.size()) fuzz::fail("record at byte %zu cut short", at);
        unsigned sum = 0;
        for (size_t i = 0; i < count + 5; ++i) sum += out[at + i];
        if ((sum & 0xFF) != 0) fuzz::fail("record at byte %zu: checksum off by %u", at, sum & 0xFF);
        const uint8_t type = out[at + 3];
        const int fixed_count[] = {-1, 0, 2, 4};
        if (type > 3) fuzz::fail("record at byte %zu: type %u", at, type);
        if (fixed_count[type] >= 0 && count != static_cast<size_t>(fixed_count[type]))
            fuzz::fail("record at byte %zu: type %u with %zu data bytes", at, type, count);
        ended = type == 1;
        at += count + 5;
    }
    if (!ended) fuzz::fail("accepted without an end-of-file record last");
}

std::string as_text(const std::vector<uint8_t>& out) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t at = 0; at < out.size();) {
        const size_t length = out[at] + 5u;
        text += ':';
        for (size_t i = 0; i < length; ++i) {
            text += kDigits[out[at + i] >> 4];
            text += kDigits[out[at + i] & 15];
        }
        text += '\n';
        at += length;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxText) return -1;  // not kept in the corpus
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> out;
    std::string error;
    if (!hexfile::parse_hex(text, kName, out, error)) {
        // "fuzz.hex:LINE: what", LINE from 1 to one past the last line.
        size_t lines = 1;
        for (char c : text) lines += c == '\n';
        if (error.compare(0, kName.size() + 1, kName + ":") != 0)
            fuzz::fail("error without the name: %s", error.c_str());
        size_t end = 0;
        unsigned long line = 0;
        try {
            line = std::stoul(error.substr(kName.size() + 1), &end);
        } catch (...) {
            fuzz::fail("error without a line: %s", error.c_str());
        }
        if (line < 1 || line > lines + 1)
            fuzz::fail("line %lu of %zu: %s", line, lines, error.c_str());
        if (error.compare(kName.size() + 1 + end, 2, ": ") != 0 ||
            error.size() <= kName.size() + end + 3)
            fuzz::fail("error without a reason: %s", error.c_str());
        return 0;
    }
    check_records(out);

    std::vector<uint8_t> again;
    if (!hexfile::parse_hex(as_text(out), kName, again, error))
        fuzz::fail("its own records written out again are refused: %s", error.c_str());
    if (again != out) fuzz::fail("its own records read back differently");

    size_t total = 0;
    for (size_t length : hexfile::split_lengths(out.size())) {
        if (length == 0 || length > hexfile::kMaxBlock) fuzz::fail("a chunk of %zu bytes", length);
        total += length;
    }
    if (total != out.size()) fuzz::fail("chunks of %zu bytes for %zu", total, out.size());
    if (out.size() <= hexfile::kMaxBlock && hexfile::store_source(out, out, kName, kName).empty())
        fuzz::fail("no source written");
    return 0;
}
