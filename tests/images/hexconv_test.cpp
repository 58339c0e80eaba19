// The build-time converter: what it accepts, what it rejects and how it says so, and the
// source it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "images/helpers.h"
#include "images/tools/hexfile.h"

namespace {

using images_test::bitwise_crc;
using images_test::hex_line;
using images_test::read_file;
using images_test::record_bytes;
using images_test::run;
using images_test::TempDir;

// These tests build Intel HEX text from single records, pass it to the hexfile functions or to the
// HEXCONV program, and compare the result with the same records in binary form. The program takes
// a loader file, a modem code file and the name of the source to write. That source is read back
// as text, so its arrays, lengths and CRC can be checked against values worked out here. Malformed
// input must give one message naming file and line, and no output file. The last tests check the
// progress interval against a copy of the loop that uses it.
const std::string kEnd = ":00000001FF";

// Test data that rises by 7 and wraps at 256: bytes(3, 250) is 250, 1, 8. Records with different
// first values differ, so a lost or swapped one shows.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 7);
    return v;
}

// A small good file: segment record, two data records, start record, end of file.
std::vector<std::string> good_lines() {
    // faults() picks these lines by index, so their order matters: 0 segment, 1 and 2 data, 3
    // start, 4 end. In binary they take 7 + 21 + 10 + 9 + 5 = 52 bytes, a number a later test
    // relies on.
    return {hex_line(2, 0, {0x12, 0x34}), hex_line(0, 0, bytes(16, 1)),
            hex_line(0, 16, bytes(5, 9)), hex_line(3, 0, {0x12, 0x34, 0x00, 0x00}), kEnd};
}

// A modem code file big enough for the progress bar: one segment of 130 data records.
std::vector<std::string> modem_lines() {
    // The stream comes to 7 + 130 * 21 + 9 + 5 = 2,751 bytes, above the 2,500 from which the
    // progress bar is sure to fill.
    std::vector<std::string> lines = {hex_line(2, 0, {0x80, 0x00})};
    for (uint16_t n = 0; n < 130; ++n) {
        lines.push_back(
            hex_line(0, static_cast<uint16_t>(n * 16), bytes(16, static_cast<uint8_t>(n))));
    }
    lines.push_back(hex_line(3, 0, {0x80, 0x00, 0x00, 0x00}));
    lines.push_back(kEnd);
    return lines;
}

// The line end also follows the last line; a test that wants none there removes it.
std::string join(const std::vector<std::string>& lines, const std::string& eol = "\n") {
    std::string s;
    for (const auto& l : lines) s += l + eol;
    return s;
}

// The expected stream: count, address, type, data and checksum of every record, one after another,
// without colons or line ends.
std::vector<uint8_t> binary_of(const std::vector<std::string>& lines) {
    std::vector<uint8_t> out;
    for (const auto& l : lines) {
        auto b = record_bytes(l);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// What the generated source says: the chunk table, the counts, the CRC and the array bytes.
struct Generated {
    std::vector<size_t> chunk_lengths;
    // -1 stands for a number the source did not contain. No real count, length or CRC is negative,
    // so a missing one fails its comparison.
    long chunk_count = -1, loader_length = -1, crc = -1, progress_interval = -1;
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<uint8_t> loader;
};

// Read by hand: std::regex recurses per character and would overflow on a 60 KB array.
std::vector<uint8_t> array_bytes(const std::string& src, const std::string& name) {
    std::vector<uint8_t> out;
    // The bracket after the name keeps a search for chunk_1 from stopping at chunk_10. An array
    // that is not found gives an empty result, which the caller's comparison then reports.
    size_t at = src.find("alignas(16) const uint8_t " + name + "[");
    if (at == std::string::npos) return out;
    at = src.find("= {", at);
    size_t end = src.find("};", at);
    if (at == std::string::npos || end == std::string::npos) return out;
    // Each element is four characters, 0x and two digits, so the next search starts just past it.
    // When no more follow, find returns npos, which is not below end, and the loop stops.
    for (size_t p = src.find("0x", at); p < end; p = src.find("0x", p + 4)) {
        out.push_back(static_cast<uint8_t>(std::stoul(src.substr(p + 2, 2), nullptr, 16)));
    }
    return out;
}

Generated read_generated(const std::string& src) {
    Generated g;
    // Matches a row of the chunk table, such as {chunk_0, 59950}: the array's number and its
    // stated length.
    std::regex entry("\\{chunk_(\\d+), (\\d+)\\}");
    for (auto it = std::sregex_iterator(src.begin(), src.end(), entry);
         it != std::sregex_iterator(); ++it) {
        g.chunk_lengths.push_back(std::stoul((*it)[2]));
        // The bytes are looked up by the number in the table row, so the chunks come in table
        // order, whatever order the arrays are defined in. Stated length and real size are kept
        // apart for the test to compare.
        g.chunks.push_back(array_bytes(src, "chunk_" + (*it)[1].str()));
    }
    std::smatch m;
    if (std::regex_search(src, m, std::regex("chunk_count = (\\d+);")))
        g.chunk_count = std::stol(m[1]);
    if (std::regex_search(src, m, std::regex("loader_length = (\\d+);")))
        g.loader_length = std::stol(m[1]);
    // Wants exactly four upper-case hex digits. A CRC written in another form leaves crc at -1.
    if (std::regex_search(src, m, std::regex("expected_image_crc = 0x([0-9A-F]{4});")))
        g.crc = std::stol(m[1], nullptr, 16);
    if (std::regex_search(src, m, std::regex("progress_interval = (\\d+);")))
        g.progress_interval = std::stol(m[1]);
    g.loader = array_bytes(src, "loader_image");
    return g;
}

TEST(SplitLengths, FirstThenFullChunksThenTheRest) {
    struct Case {
        size_t total;
        // The first chunk holds up to 59,950 bytes and later ones up to 60,005. An exact fit adds
        // no empty chunk, and zero bytes give no chunk at all. For 318,128 the first five hold
        // 59,950 + 4 * 60,005 = 299,970, which leaves 18,158.
        std::vector<size_t> lengths;
    } cases[] = {
        {0, {}},
        {1, {1}},
        {59949, {59949}},
        {59950, {59950}},
        {59951, {59950, 1}},
        {59950 + 60005, {59950, 60005}},
        {59950 + 60005 + 1, {59950, 60005, 1}},
        {318128, {59950, 60005, 60005, 60005, 60005, 18158}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        EXPECT_EQ(hexfile::split_lengths(c.total), c.lengths);
    }
}

// The output is whole records, checksums included, not the data bytes alone.
TEST(ParseHex, GivesTheRecordsInBinaryForm) {
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(hexfile::parse_hex(join(good_lines()), "good.hex", out, error)) << error;
    EXPECT_EQ(out, binary_of(good_lines()));
}

TEST(ParseHex, AcceptsCrLfLowerCaseBlankTrailingLinesAndNoFinalNewline) {
    std::string lower = join(good_lines());
    // The cast matters because tolower is undefined for a negative char. Digits and colons pass
    // through unchanged.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string no_final = join(good_lines());
    // join ends each line with a newline, so dropping one character leaves the end record
    // unterminated.
    no_final.pop_back();
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"CR LF", join(good_lines(), "\r\n")},
        {"lower case", lower},
        {"blank lines after the end", join(good_lines()) + "\n\r\n\n"},
        {"no final newline", no_final},
        {"Ctrl-Z after the last line", join(good_lines(), "\r\n") + "\x1A"},
        {"Ctrl-Z right after the end record", no_final + "\x1A"},
        {"Ctrl-Z and a line end", join(good_lines()) + "\x1A\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out;
        std::string error;
        EXPECT_TRUE(hexfile::parse_hex(c.text, "x.hex", out, error)) << error;
        // All variants must give the same bytes: letter case, line ends and a closing Ctrl-Z leave
        // no mark on the result.
        EXPECT_EQ(out, binary_of(good_lines()));
    }
}

// Each fault: the file text, the line the message must name, and a word of the message.
struct Fault {
    const char* name;
    std::string text;
    int line;
    const char* says;
};

std::vector<Fault> faults() {
    auto lines = good_lines();
    // Swaps one line in a fresh copy, so every case has a single fault and the rest of the file
    // stays good.
    auto with = [&lines](size_t at, const std::string& replacement) {
        auto l = lines;
        l[at] = replacement;
        return join(l);
    };
    std::string bad_sum = lines[2];
    // Changes the last digit to another valid hex digit, so the checksum is wrong and nothing else
    // is.
    bad_sum.back() = bad_sum.back() == '0' ? '1' : '0';
    std::string short_record = lines[1].substr(0, lines[1].size() - 4);  // two bytes missing
    std::string odd = lines[1].substr(0, lines[1].size() - 1);
    std::string non_hex = lines[1];
    // Position 12 is the second digit of the second data byte: the colon, count, address and type
    // fill positions 0 to 8.
    non_hex[12] = 'G';
    auto without_end = lines;
    without_end.pop_back();
    auto linear = [&lines](std::vector<std::string> more) {
        std::vector<std::string> l = {hex_line(4, 0, {0x00, 0x08})};
        l.insert(l.end(), more.begin(), more.end());
        l.push_back(lines.back());
        return join(l);
    };
    return {
        {"bad checksum", with(2, bad_sum), 3, "checksum"},
        {"unknown record type", with(3, hex_line(6, 0, {0x00, 0x01})), 4, "type 0x06"},
        {"record cut short", with(1, short_record), 2, "cut short: its byte count 0x10"},
        {"odd digit count", with(1, odd), 2, "cut short"},
        {"record too long", with(2, lines[2].substr(0, lines[2].size() - 2) + "0000"), 3,
         "too long: its byte count 0x05 says 5 data bytes, 10 bytes in all, and the line holds 11"},
        {"record after the end", join(lines) + hex_line(0, 32, bytes(4, 3)) + "\n", 6,
         "after the end-of-file"},
        {"text after the end", join(lines) + "\nthe end\n", 7, "after the end-of-file"},
        {"missing end", join(without_end), 4, "end-of-file"},
        {"empty file", "", 1, "end-of-file"},
        {"non-hex character", with(1, non_hex), 2, "'G'"},
        {"no colon", with(1, lines[1].substr(1)), 2, "':'"},
        {"end record with data", with(4, hex_line(1, 0, {0x00})), 5, "end-of-file record with"},
        {"short segment record", with(0, hex_line(2, 0, {0x12})), 1, "segment"},
        {"space after a record", with(1, lines[1] + " "), 2, "not a hex digit"},
        {"end record with an address", with(4, hex_line(1, 0x0010, {})), 5,
         "end-of-file record with address 0x0010, it has 0x0000 (the record is :00000001FF"},
        {"segment record with an address", with(0, hex_line(2, 0x0100, {0x12, 0x34})), 1,
         "extended segment address record with address 0x0100"},
        {"start record with an address", with(3, hex_line(3, 1, {0x12, 0x34, 0, 0})), 4,
         "start segment address record with address 0x0001"},
        {"linear address record with an address", linear({hex_line(4, 0x8000, {0, 1})}), 2,
         "extended linear address record with address 0x8000"},
        {"short linear address record", linear({hex_line(4, 0, {0x01})}), 2,
         "extended linear address record with 1 data bytes, it has 2"},
        {"linear start with 2 bytes", linear({hex_line(5, 0, {0x00, 0x08})}), 2,
         "start linear address record with 2 data bytes, it has 4"},
        {"linear start with an address", linear({hex_line(5, 0x10, {0, 8, 0, 0})}), 2,
         "start linear address record with address 0x0010"},
        {"linear address beyond 1 MiB", linear({hex_line(4, 0, {0x00, 0x10})}), 2,
         "extended linear address 0x0010 (0x100000) lies beyond the modem's 1 MiB"},
        {"linear start beyond 1 MiB", linear({hex_line(5, 0, {0x00, 0x10, 0x00, 0x00})}), 2,
         "start linear address 0x00100000 lies beyond the modem's 1 MiB"},
        {"data across the end of a linear block",
         linear({hex_line(0, 0xFFF0, bytes(16, 0)), hex_line(0, 0xFFF8, bytes(16, 0))}), 3,
         "data record runs past 0x90000, where its extended linear address ends"},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + join(lines), 1,
         "starts with a UTF-8 byte-order mark (EF BB BF)"},
        {"UTF-16 little-endian byte-order mark", "\xFF\xFE" + join(lines), 1,
         "starts with a UTF-16 little-endian byte-order mark (FF FE)"},
        {"UTF-16 big-endian byte-order mark", "\xFE\xFF" + join(lines), 1,
         "starts with a UTF-16 big-endian byte-order mark (FE FF)"},
        {"Ctrl-Z with a record after it", join(lines) + "\x1A" + hex_line(0, 32, bytes(4, 3)), 6,
         "Ctrl-Z (end of text) with more text after it"},
        {"Ctrl-Z inside the file", with(2, "\x1A" + lines[2]), 3,
         "Ctrl-Z (end of text) with more text after it"},
    };
}

TEST(Converter, RejectsMalformedFilesNamingFileAndLine) {
    TempDir dir;
    const std::string good = dir.write("good.hex", join(good_lines()));
    const std::string good_modem = dir.write("good_modem.hex", join(modem_lines()));
    for (const Fault& f : faults()) {
        // Each fault is tried in both places with a good file in the other, since loader and modem
        // code must be checked alike.
        for (bool as_modem : {false, true}) {
            SCOPED_TRACE(testing::Message() << f.name << (as_modem ? " (modem)" : " (loader)"));
            const std::string bad = dir.write("bad.hex", f.text);
            const std::string out = dir.file("out.cpp");
            // Clears away any output from an earlier round, so that the check at the end speaks
            // for this run.
            std::remove(out.c_str());
            auto r = run(HEXCONV, {as_modem ? good : bad, as_modem ? bad : good_modem, out}, dir);
            EXPECT_NE(r.code, 0);
            // The message has to open with the bad file's path and line, in the file:line: form
            // that build tools print.
            const std::string where = bad + ":" + std::to_string(f.line) + ": ";
            EXPECT_EQ(r.err.rfind(where, 0), 0u) << r.err;
            EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(dir.exists("out.cpp"));
        }
    }
}

TEST(Converter, RejectsAMissingFileAndWrongArguments) {
    TempDir dir;
    const std::string good = dir.write("good.hex", join(good_lines()));
    // The first file is good, so the message must be about the second and name it.
    auto missing = run(HEXCONV, {good, dir.file("nothing.hex"), dir.file("out.cpp")}, dir);
    EXPECT_NE(missing.code, 0);
    EXPECT_NE(missing.err.find("nothing.hex: cannot open"), std::string::npos) << missing.err;
    auto usage = run(HEXCONV, {good}, dir);
    EXPECT_NE(usage.code, 0);
    EXPECT_NE(usage.err.find("usage"), std::string::npos) << usage.err;
    EXPECT_FALSE(dir.exists("out.cpp"));
}

TEST(Converter, RejectsALoaderTooBigForOneBlock) {
    TempDir dir;
    std::vector<std::string> lines = {hex_line(2, 0, {0x10, 0x00})};
    // The counter is 32 bits wide because the end value 0x10000 does not fit in 16; a uint16_t
    // would wrap to 0 and loop forever.
    for (uint32_t at = 0; at < 0x10000; at += 16) {
        lines.push_back(hex_line(0, static_cast<uint16_t>(at), bytes(16, 0)));
    }
    lines.push_back(kEnd);
    const std::string big = dir.write("big.hex", join(lines));
    const std::string good = dir.write("good.hex", join(good_lines()));
    auto r = run(HEXCONV, {big, good, dir.file("out.cpp")}, dir);
    EXPECT_NE(r.code, 0);
    // The file as a whole is too long, so no line number stands between its name and the message.
    EXPECT_EQ(r.err.rfind(big + ": ", 0), 0u) << r.err;
    EXPECT_FALSE(dir.exists("out.cpp"));
}

// A modem stream longer than two chunks: 59,950, then 60,005, the rest last.
TEST(Converter, WritesTheStoreWithTheStreamSplitByTheRule) {
    TempDir dir;
    std::vector<std::string> modem = {hex_line(2, 0, {0x80, 0x00})};
    for (uint32_t n = 0; n < 5800; ++n) {
        // One segment reaches 64 KiB, which is 4,096 records of 16 bytes. From there the 16-bit
        // address starts again at 0 under segment 0x9000.
        if (n == 4096) modem.push_back(hex_line(2, 0, {0x90, 0x00}));
        modem.push_back(hex_line(0, static_cast<uint16_t>((n % 4096) * 16),
                                 bytes(16, static_cast<uint8_t>(n))));
    }
    modem.push_back(hex_line(3, 0, {0x80, 0x00, 0x00, 0x00}));
    modem.push_back(kEnd);
    const std::vector<uint8_t> stream = binary_of(modem);
    // Two segment records of 7 bytes, 5,800 data records of 21, a start record of 9 and an end
    // record of 5 make 121,828 bytes. That leaves 1,873 for the third chunk.
    ASSERT_EQ(stream.size(), 7u + 7u + 5800u * 21u + 9u + 5u);

    // The loader is written with CR LF, yet its expected bytes are the same, because line ends are
    // not part of a record.
    const std::string loader = dir.write("loader.hex", join(good_lines(), "\r\n"));
    const std::string modem_hex = dir.write("modem.hex", join(modem));
    auto r = run(HEXCONV, {loader, modem_hex, dir.file("out.cpp")}, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    Generated g = read_generated(read_file(dir.file("out.cpp")));
    const size_t rest = stream.size() - 59950 - 60005;
    EXPECT_EQ(g.chunk_lengths, (std::vector<size_t>{59950, 60005, rest}));
    EXPECT_EQ(g.chunk_count, 3);
    std::vector<uint8_t> joined;
    // Cuts may fall inside a record, so the chunks are joined again before they are compared with
    // the stream.
    for (size_t c = 0; c < g.chunks.size(); ++c) {
        EXPECT_EQ(g.chunks[c].size(), g.chunk_lengths[c]) << c;
        joined.insert(joined.end(), g.chunks[c].begin(), g.chunks[c].end());
    }
    EXPECT_TRUE(joined == stream);
    // The CRC runs over the whole modem stream, across the chunk borders and with the records' own
    // checksums; the loader is not in it.
    EXPECT_EQ(g.crc, bitwise_crc(stream));
    EXPECT_EQ(g.loader, binary_of(good_lines()));
    EXPECT_EQ(g.loader_length, static_cast<long>(binary_of(good_lines()).size()));
}

TEST(Converter, KeepsASmallModemStreamInOneChunk) {
    TempDir dir;
    const std::string good = dir.write("good.hex", join(good_lines()));
    const std::string modem = dir.write("modem.hex", join(modem_lines()));
    auto r = run(HEXCONV, {good, modem, dir.file("out.cpp")}, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    Generated g = read_generated(read_file(dir.file("out.cpp")));
    const size_t length = binary_of(modem_lines()).size();
    EXPECT_EQ(g.chunk_lengths, std::vector<size_t>{length});
    EXPECT_EQ(g.chunk_count, 1);
    EXPECT_EQ(g.crc, bitwise_crc(binary_of(modem_lines())));
    // The interval is the length over 50, rounded down: 2,751 bytes give 55.
    EXPECT_EQ(g.progress_interval, static_cast<long>(length / 50));
}

// The linear-address records become the segment records the modem takes, with the same
// count, the same address for every data byte and a checksum of their own.
TEST(ParseHex, TurnsLinearAddressRecordsIntoSegmentRecords) {
    // A linear address counts 64 KiB blocks and a segment counts 16 bytes, so block 0x0008 becomes
    // segment 0x8000; both mean 0x80000. A linear start is split into segment and offset with the
    // offset below 16: 0x12345 becomes 0x1234 and 0x0005.
    struct Case {
        const char* what;
        std::string given;
        std::vector<uint8_t> want;  // the record's binary form
    } cases[] = {
        {"block 0", hex_line(4, 0, {0x00, 0x00}), record_bytes(hex_line(2, 0, {0x00, 0x00}))},
        {"block 8", hex_line(4, 0, {0x00, 0x08}), record_bytes(hex_line(2, 0, {0x80, 0x00}))},
        {"the last block", hex_line(4, 0, {0x00, 0x0F}),
         record_bytes(hex_line(2, 0, {0xF0, 0x00}))},
        {"start at 0x80000", hex_line(5, 0, {0x00, 0x08, 0x00, 0x00}),
         record_bytes(hex_line(3, 0, {0x80, 0x00, 0x00, 0x00}))},
        {"start at 0xFFFF0", hex_line(5, 0, {0x00, 0x0F, 0xFF, 0xF0}),
         record_bytes(hex_line(3, 0, {0xFF, 0xFF, 0x00, 0x00}))},
        {"start at 0x12345", hex_line(5, 0, {0x00, 0x01, 0x23, 0x45}),
         record_bytes(hex_line(3, 0, {0x12, 0x34, 0x00, 0x05}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out;
        std::string error;
        ASSERT_TRUE(hexfile::parse_hex(c.given + "\n" + kEnd + "\n", "x.hex", out, error)) << error;
        std::vector<uint8_t> want = c.want;
        // The input is closed with an end record, which comes through unchanged after the
        // converted one.
        for (uint8_t b : record_bytes(kEnd)) want.push_back(b);
        EXPECT_EQ(out, want);
    }
    // Data under a linear address is kept as it is, up to the last byte of the block.
    std::vector<std::string> lines = {
        hex_line(4, 0, {0x00, 0x09}), hex_line(0, 0xFFF0, bytes(16, 5)),
        hex_line(2, 0, {0x12, 0x34}), hex_line(0, 0xFFF8, bytes(16, 6)), kEnd};
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(hexfile::parse_hex(join(lines), "x.hex", out, error)) << error;
    std::vector<std::string> want = lines;
    // Only the first record changes, from block 0x0009 to segment 0x9000. The later segment record
    // ends the linear block, so sixteen bytes at 0xFFF8, refused under a linear address, are
    // accepted there.
    want[0] = hex_line(2, 0, {0x90, 0x00});
    EXPECT_EQ(out, binary_of(want));
}

// The program's progress loop: a cell each time its counter reaches the interval.
size_t cells_drawn(size_t length, size_t interval) {
    // Bytes left over after the last full interval draw nothing: 2,499 bytes at 49 a cell draw 51
    // cells. Callers keep an interval of 0 out, as it would draw a cell for each byte.
    size_t cells = 0, counter = 0;
    for (size_t i = 0; i < length; ++i) {
        counter = counter + 1;
        if (counter >= interval) {
            cells = cells + 1;
            counter = 0;
        }
    }
    return cells;
}

TEST(ProgressInterval, IsTheLengthOverFiftyAndRefusedWhereTheBarWouldNotFillExactly) {
    // 318,128 / 50 is 6,362.56, rounded down. Fifty cells take 318,100 bytes, and the last 28 are
    // too few for another.
    EXPECT_EQ(hexfile::progress_interval(318128), 6362u);
    EXPECT_EQ(hexfile::progress_fault(318128), "");
    size_t refused = 0;
    for (size_t length = 0; length < 6000; ++length) {
        SCOPED_TRACE(length);
        size_t interval = hexfile::progress_interval(length);
        // Below 50 bytes the interval is 0, and the test for that comes first, so the loop is not
        // run with it.
        bool fills = interval > 0 && cells_drawn(length, interval) == 50;
        EXPECT_EQ(hexfile::progress_fault(length).empty(), fills);
        // From 2,500 on the interval is at least 50 while the remainder of the division is at most
        // 49, so a 51st cell cannot appear.
        if (length >= 2500) {
            EXPECT_TRUE(fills);
        }
        refused += !fills;
    }
    // The lengths 0 to 49 account for 50 refusals by themselves. More than that shows that lengths
    // with a usable interval are refused too, such as 52.
    EXPECT_GT(refused, 50u);
    for (size_t length : {100000u, 318128u, 1000000u, 3276799u}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(hexfile::progress_fault(length), "");
        EXPECT_EQ(cells_drawn(length, hexfile::progress_interval(length)), 50u);
    }
    // 3,276,800 / 50 is 65,536, one more than a 16-bit counter holds; the length just before it
    // gives 65,535 and is accepted.
    EXPECT_NE(hexfile::progress_fault(3276800).find("16-bit"), std::string::npos);
}

TEST(Converter, RefusesAModemImageTooSmallForTheProgressBar) {
    TempDir dir;
    const std::string good = dir.write("good.hex", join(good_lines()));
    const size_t length = binary_of(good_lines()).size();
    // The message below quotes this length, so a change to good_lines() stops here first. At one
    // byte a cell, 52 bytes would draw 52 cells.
    ASSERT_EQ(length, 52u);
    auto r = run(HEXCONV, {good, good, dir.file("out.cpp")}, dir);
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.err, good +
                         ": the modem code image: 52 bytes are too few for the 50-cell "
                         "progress bar: at 1 bytes a cell it would get 52 cells (2,500 bytes "
                         "or more always fill it exactly)\n");
    EXPECT_FALSE(dir.exists("out.cpp"));
}

}  // namespace
