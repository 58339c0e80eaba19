// Intel HEX firmware files read, checked, turned into binary records and written as C++.
#include "images/tools/hexfile.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "images/store.h"
#include "wire/line.h"

namespace hexfile {

namespace {

namespace hex = line::record;

// The modem's boot code addresses 1 MiB through segments (segment x 16 + offset).
constexpr uint32_t kAddressSpace = 1u << 20;
constexpr uint32_t kLinearBlock = 0x10000;  // what one extended linear address covers

constexpr char kCtrlZ = '\x1A';  // DOS's end of text

struct RecordKind {
    uint8_t type;
    const char* name;
    size_t count;  // data bytes it must have; 0 for the end of file
};
constexpr RecordKind kFixedRecords[] = {
    {hex::kEnd, "end-of-file", 0},
    {hex::kSegment, "extended segment address", 2},
    {hex::kStart, "start segment address", 4},
    {hex::kLinear, "extended linear address", 2},
    {hex::kLinearStart, "start linear address", 4},
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
    return buf;
}

std::string hex_address(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%05X", v);
    return buf;
}

// A character as it can be shown in a message, also when it is not printable.
std::string shown(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", u);
    return buf;
}

// The one record a line holds, checked and in binary form. Returns an empty string when
// it is good, else what is wrong with it.
std::string parse_record(std::string_view line, std::vector<uint8_t>& record) {
    if (line[0] != ':') return "line does not start with ':'";
    std::string_view digits = line.substr(1);
    for (size_t i = 0; i < digits.size(); ++i) {
        if (hex_value(digits[i]) < 0) {
            return shown(digits[i]) + " at column " + std::to_string(i + 2) + " is not a hex digit";
        }
    }
    if (digits.size() % 2 != 0) {
        return "odd number of hex digits (" + std::to_string(digits.size()) +
               "): the record is cut short";
    }
    record.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        record.push_back(
            static_cast<uint8_t>(hex_value(digits[i]) << 4 | hex_value(digits[i + 1])));
    }
    if (record.size() < hex::kOverhead) {
        return "record cut short: " + std::to_string(record.size()) +
               " bytes, a record has at least 5";
    }
    size_t count = record[0];
    if (record.size() != count + hex::kOverhead) {
        return std::string(record.size() < count + hex::kOverhead ? "record cut short"
                                                                  : "record too long") +
               ": its byte count " + hex2(static_cast<unsigned>(count)) + " says " +
               std::to_string(count) + " data bytes, " + std::to_string(count + hex::kOverhead) +
               " bytes in all, and the line holds " + std::to_string(record.size());
    }
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < record.size(); ++i) sum += record[i];
    unsigned want = (0x100u - (sum & 0xFFu)) & 0xFFu;
    if (record.back() != want) {
        return "bad checksum " + hex2(record.back()) + ", the record needs " + hex2(want);
    }
    uint8_t type = record[hex::kTypeOffset];
    if (type == hex::kData) return "";
    for (const RecordKind& k : kFixedRecords) {
        if (k.type != type) continue;
        const std::string name = k.name;
        if (count != k.count) {
            return name + " record with " + std::to_string(count) + " data bytes, it has " +
                   (k.count == 0 ? std::string("none") : std::to_string(k.count));
        }
        unsigned address = static_cast<unsigned>(record[1] << 8 | record[2]);
        if (address != 0) {
            return name + " record with address " + hex4(address) + ", it has 0x0000" +
                   (type == hex::kEnd ? " (the record is :00000001FF exactly)" : "");
        }
        return "";
    }
    return "unknown record type " + hex2(type);
}

void put_checksum(std::vector<uint8_t>& record) {
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < record.size(); ++i) sum += record[i];
    record.back() = static_cast<uint8_t>(0x100u - (sum & 0xFFu));
}

// Where the data records that follow load, so that a record given by a linear address
// can be told when it lies beyond the modem's 1 MiB or would wrap in its segment.
struct Base {
    bool linear = false;
    uint32_t address = 0;
};

// Turns the linear-address records into the segment records the boot code takes: the
// same count and so the same length, the same address for every data byte. Returns an
// empty string when the record is good as it is or has been rewritten, else what is wrong.
std::string to_segmented(std::vector<uint8_t>& record, Base& base) {
    uint8_t type = record[hex::kTypeOffset];
    if (type == hex::kSegment) {
        base = {false, static_cast<uint32_t>(record[4] << 8 | record[5]) * 16u};
        return "";
    }
    if (type == hex::kLinear) {
        uint32_t upper = static_cast<uint32_t>(record[4] << 8 | record[5]);
        uint32_t address = upper * kLinearBlock;
        if (upper >= kAddressSpace / kLinearBlock) {
            return "extended linear address " + hex4(upper) + " (" + hex_address(address) +
                   ") lies beyond the modem's 1 MiB address space";
        }
        base = {true, address};
        uint32_t segment = address / 16;
        record[hex::kTypeOffset] = hex::kSegment;
        record[4] = static_cast<uint8_t>(segment >> 8);
        record[5] = static_cast<uint8_t>(segment);
        put_checksum(record);
        return "";
    }
    if (type == hex::kLinearStart) {
        uint32_t eip = static_cast<uint32_t>(record[4]) << 24 |
                       static_cast<uint32_t>(record[5]) << 16 |
                       static_cast<uint32_t>(record[6]) << 8 | record[7];
        if (eip >= kAddressSpace) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%08X", eip);
            return std::string("start linear address ") + buf +
                   " lies beyond the modem's 1 MiB address space";
        }
        // The paragraph as the segment, so 0x80000 becomes 8000:0000.
        uint32_t cs = eip / 16, ip = eip % 16;
        record[hex::kTypeOffset] = hex::kStart;
        record[4] = static_cast<uint8_t>(cs >> 8);
        record[5] = static_cast<uint8_t>(cs);
        record[6] = static_cast<uint8_t>(ip >> 8);
        record[7] = static_cast<uint8_t>(ip);
        put_checksum(record);
        return "";
    }
    if (type == hex::kData && base.linear) {
        uint32_t offset = static_cast<uint32_t>(record[1] << 8 | record[2]);
        uint32_t count = record[0];
        // The boot code wraps an offset inside its segment; a linear address runs on.
        if (offset + count > kLinearBlock) {
            return "data record runs past " + hex_address(base.address + kLinearBlock) +
                   ", where its extended linear address ends; the modem would wrap it to " +
                   hex_address(base.address);
        }
    }
    return "";
}

}  // namespace

bool parse_hex(std::string_view text, const std::string& name, std::vector<uint8_t>& out,
               std::string& error) {
    struct Mark {
        std::string_view bytes;
        const char* what;
    };
    const Mark kByteOrderMarks[] = {
        {"\xEF\xBB\xBF", "a UTF-8 byte-order mark (EF BB BF)"},
        {"\xFF\xFE", "a UTF-16 little-endian byte-order mark (FF FE)"},
        {"\xFE\xFF", "a UTF-16 big-endian byte-order mark (FE FF)"},
    };
    for (const Mark& m : kByteOrderMarks) {
        if (text.substr(0, m.bytes.size()) == m.bytes) {
            error = name + ":1: the file starts with " + m.what +
                    "; an Intel HEX file is plain ASCII text";
            return false;
        }
    }
    // A DOS-era file may end with a Ctrl-Z, and line ends after it.
    size_t ctrl_z = text.find(kCtrlZ);
    if (ctrl_z != std::string_view::npos) {
        if (text.find_first_not_of("\r\n", ctrl_z + 1) != std::string_view::npos) {
            size_t line = 1;
            for (size_t i = 0; i < ctrl_z; ++i) line += text[i] == '\n';
            error = name + ":" + std::to_string(line) +
                    ": Ctrl-Z (end of text) with more text after it";
            return false;
        }
        text = text.substr(0, ctrl_z);
    }

    size_t line_no = 0;
    size_t end_line = 0;  // line of the end-of-file record, 0 before it
    std::vector<uint8_t> record;
    Base base;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        auto where = name + ":" + std::to_string(line_no) + ": ";
        if (end_line != 0) {
            error = where + "text after the end-of-file record of line " + std::to_string(end_line);
            return false;
        }
        std::string wrong = parse_record(line, record);
        if (wrong.empty()) wrong = to_segmented(record, base);
        if (!wrong.empty()) {
            error = where + wrong;
            return false;
        }
        out.insert(out.end(), record.begin(), record.end());
        if (record[hex::kTypeOffset] == hex::kEnd) end_line = line_no;
    }
    if (end_line == 0) {
        error = name + ":" + std::to_string(line_no == 0 ? 1 : line_no) +
                ": the file ends without an end-of-file record";
        return false;
    }
    return true;
}

bool read_hex_file(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = path + ": cannot open the file";
        return false;
    }
    std::ostringstream text;
    text << f.rdbuf();
    if (f.bad()) {
        error = path + ": cannot read the file";
        return false;
    }
    return parse_hex(text.str(), path, out, error);
}

size_t progress_interval(size_t total) {
    return total / kProgressCells;
}

std::string progress_fault(size_t total) {
    size_t interval = progress_interval(total);
    if (interval == 0) {
        return std::to_string(total) + " bytes are fewer than the " +
               std::to_string(kProgressCells) + " cells of the progress bar";
    }
    if (interval > 0xFFFF) {
        return std::to_string(total) + " bytes give " + std::to_string(interval) +
               " bytes a progress cell, more than the program's 16-bit counter holds";
    }
    size_t cells = total / interval;
    if (cells != static_cast<size_t>(kProgressCells)) {
        return std::to_string(total) + " bytes are too few for the " +
               std::to_string(kProgressCells) + "-cell progress bar: at " +
               std::to_string(interval) + " bytes a cell it would get " + std::to_string(cells) +
               " cells (2,500 bytes or more always fill it exactly)";
    }
    return "";
}

std::vector<size_t> split_lengths(size_t total) {
    std::vector<size_t> lengths;
    size_t next = kFirstChunk;
    while (total > 0) {
        size_t take = total < next ? total : next;
        lengths.push_back(take);
        total -= take;
        next = kNextChunk;
    }
    return lengths;
}

uint16_t crc16_mcrf4xx(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
        }
    }
    return crc;
}

namespace {

// One array definition, sixteen bytes a line.
void write_array(std::string& s, const std::string& name, const uint8_t* data, size_t length) {
    s += "alignas(16) const uint8_t " + name + "[" + std::to_string(length) + "] = {\n";
    char buf[8];
    for (size_t i = 0; i < length; ++i) {
        if (i % 16 == 0) s += "   ";
        std::snprintf(buf, sizeof buf, " 0x%02X,", data[i]);
        s += buf;
        if (i % 16 == 15 || i + 1 == length) s += "\n";
    }
    s += "};\n";
}

}  // namespace

std::string identity_source(const std::vector<uint8_t>& loader, const std::vector<uint8_t>& modem,
                            const std::string& hex_hash) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "loader %zu bytes CRC %04X, modem code %zu bytes CRC %04X, hex sha256 %s",
                  loader.size(), crc16_mcrf4xx(loader.data(), loader.size()), modem.size(),
                  crc16_mcrf4xx(modem.data(), modem.size()), hex_hash.c_str());
    std::string s = "// Generated by gev_hexconv. Do not edit.\n";
    s += "#include \"images/identity.h\"\n\n";
    s += std::string("const char firmware_identity[] = \"") + text + "\";\n";
    return s;
}

std::string store_source(const std::vector<uint8_t>& loader, const std::vector<uint8_t>& modem,
                         const std::string& loader_name, const std::string& modem_name) {
    std::vector<size_t> lengths = split_lengths(modem.size());
    std::string s;
    s += "// Generated by gev_hexconv from " + loader_name + " and " + modem_name +
         ". Do not edit.\n";
    s += "#include \"images/store.h\"\n\n";
    s += "namespace {\n\n";
    size_t at = 0;
    for (size_t c = 0; c < lengths.size(); ++c) {
        write_array(s, "chunk_" + std::to_string(c + 1), modem.data() + at, lengths[c]);
        s += "\n";
        at += lengths[c];
    }
    s += "}  // namespace\n\n";
    write_array(s, "loader_image", loader.data(), loader.size());
    s += "const uint16_t loader_length = " + std::to_string(loader.size()) + ";\n\n";
    s += "const Chunk chunk_table[] = {\n";
    for (size_t c = 0; c < lengths.size(); ++c) {
        s += "    {chunk_" + std::to_string(c + 1) + ", " + std::to_string(lengths[c]) + "},\n";
    }
    s += "};\n";
    s += "const uint16_t chunk_count = " + std::to_string(lengths.size()) + ";\n\n";
    char buf[64];
    std::snprintf(buf, sizeof buf, "const uint16_t expected_image_crc = 0x%04X;\n",
                  crc16_mcrf4xx(modem.data(), modem.size()));
    s += buf;
    s += "const uint16_t progress_interval = " + std::to_string(progress_interval(modem.size())) +
         ";\n";
    return s;
}

}  // namespace hexfile
