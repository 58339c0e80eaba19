// The embedded images as binary Intel HEX records: every record well formed, and the
// record layout of the firmware.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "images/helpers.h"
#include "images/store.h"

namespace {

// Joins the images' chunks into one byte stream, cuts that stream into records and checks them at
// three levels: form, layout, and the CRC that the data carries about itself. The walk comes first
// in the tests that use the parsed records, since it fills the list and proves the framing that
// later indexing relies on. A function pointer in each table row builds its stream on demand, so
// loader and modem code share the same checks. The tests tied to exact numbers skip themselves
// when other firmware is built in.
struct Record {
    size_t offset;  // in the stream
    uint8_t count;
    uint16_t address;
    uint8_t type;
    std::vector<uint8_t> data;
};

// Walks a binary record stream. Returns "" when every record has type 00 to 03 and a
// correct checksum and the stream ends exactly with the end-of-file record.
std::string walk(const uint8_t* s, size_t length, std::vector<Record>& records) {
    // The caller passes an empty vector, as records are appended and those read before a fault
    // stay in it.
    size_t at = 0;
    while (at < length) {
        // Five bytes is the smallest record: count, two address bytes, type and checksum. This
        // must hold before the header is read.
        if (length - at < 5) return "record cut short at " + std::to_string(at);
        Record r{at, s[at], static_cast<uint16_t>(s[at + 1] << 8 | s[at + 2]), s[at + 3], {}};
        size_t size = r.count + 5u;
        // The count is known now, so the whole record is checked before the sum reads it. A count
        // of 0x10 needs 21 bytes, and with 5 left the walk stops here.
        if (length - at < size) return "record cut short at " + std::to_string(at);
        if (r.type > 3) return "type " + std::to_string(r.type) + " at " + std::to_string(at);
        unsigned sum = 0;
        for (size_t i = 0; i < size; ++i) sum += s[at + i];
        // The checksum byte makes the whole record sum to a multiple of 256: 01 00 00 00 AA 55
        // adds up to 0x100 and passes, while a last byte of 0x56 leaves 1.
        if (sum % 256 != 0) return "bad checksum at " + std::to_string(at);
        r.data.assign(s + at + 4, s + at + 4 + r.count);
        records.push_back(r);
        at += size;
        // The first end-of-file record decides the result, so bytes behind it are reported and not
        // parsed.
        if (r.type == 1) {
            if (r.count != 0) return "end-of-file record with data";
            return at == length ? "" : std::to_string(length - at) + " bytes after end of file";
        }
    }
    // Reached when the data runs out on a record boundary, and also for an empty stream.
    return "no end-of-file record";
}

// Chunks are joined in table order before parsing, because a record may begin in one chunk and end
// in the next.
std::vector<uint8_t> modem_stream() {
    std::vector<uint8_t> s;
    for (uint16_t c = 0; c < chunk_count; ++c) {
        s.insert(s.end(), chunk_table[c].data, chunk_table[c].data + chunk_table[c].length);
    }
    return s;
}

std::vector<uint8_t> loader_stream() {
    return {loader_image, loader_image + loader_length};
}

// The reverse of the walk for one record, with the checksum computed afresh. For 02 00 00 02 80 00
// the sum is 0x84, which gives 0x7C; a sum of 0 modulo 256 gives 0x100, which the cast turns into
// 0.
std::vector<uint8_t> bytes_of(const Record& r) {
    std::vector<uint8_t> b = {r.count, static_cast<uint8_t>(r.address >> 8),
                              static_cast<uint8_t>(r.address), r.type};
    for (uint8_t x : r.data) b.push_back(x);  // (insert of an empty range trips a gcc 12 warning)
    unsigned sum = 0;
    for (uint8_t x : b) sum += x;
    b.push_back(static_cast<uint8_t>(0x100 - sum % 256));
    return b;
}

struct Image {
    const char* name;
    std::vector<uint8_t> (*stream)();
};
const Image kImages[] = {{"loader", loader_stream}, {"modem code", modem_stream}};

TEST(RecordWalk, FindsBrokenStreams) {
    const std::vector<uint8_t> end = {0x00, 0x00, 0x00, 0x01, 0xFF};
    const std::vector<uint8_t> data = {0x01, 0x00, 0x00, 0x00, 0xAA, 0x55};
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
    } cases[] = {
        {"bad checksum", {0x01, 0x00, 0x00, 0x00, 0xAA, 0x56, 0x00, 0x00, 0x00, 0x01, 0xFF}},
        {"type 04", {0x00, 0x00, 0x00, 0x04, 0xFC, 0x00, 0x00, 0x00, 0x01, 0xFF}},
        {"byte after end", {0x00, 0x00, 0x00, 0x01, 0xFF, 0x00}},
        {"no end", data},
        {"cut short", {0x10, 0x00, 0x00, 0x00, 0x01}},
    };
    // Each stream breaks one rule. The type 04 record has a valid checksum (04 + FC = 0x100), so
    // the type test alone can reject it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Record> records;
        EXPECT_NE(walk(c.stream.data(), c.stream.size(), records), "");
    }
    std::vector<uint8_t> good = data;
    good.insert(good.end(), end.begin(), end.end());
    std::vector<Record> records;
    EXPECT_EQ(walk(good.data(), good.size(), records), "");
    EXPECT_EQ(records.size(), 2u);
}

TEST(Images, AreWellFormedRecordsEndingAtTheEndOfFileRecord) {
    for (const Image& image : kImages) {
        SCOPED_TRACE(image.name);
        std::vector<uint8_t> s = image.stream();
        std::vector<Record> records;
        ASSERT_EQ(walk(s.data(), s.size(), records), "");
        size_t sum = 0;
        for (const Record& r : records) sum += r.count + 5u;
        EXPECT_EQ(sum, s.size());
        // A successful walk guarantees at least five bytes, so stepping back from the end is valid
        // here.
        EXPECT_EQ(std::vector<uint8_t>(s.end() - 5, s.end()),
                  (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x01, 0xFF}));
    }
}

// What a sample image must look like, record by record.
struct Segment {
    uint16_t base;
    uint32_t bytes;
};
// The record total covers all types: for the modem code 15147 data records, 16 segment records,
// the start record and the end-of-file record make 15165. A change to the segments therefore has
// to be carried into length, records and data_records too.
struct Layout {
    const char* name;
    std::vector<uint8_t> (*stream)();
    size_t length, records, data_records;
    std::vector<Segment> segments;
    std::vector<uint8_t> first_record, start_record;
    size_t contiguous;  // leading segments that follow each other without a gap
};

const Layout kLayouts[] = {
    {"modem code",
     modem_stream,
     318128,
     15165,
     15147,
     {{0x8000, 64634},
      {0x8FC8, 31288},
      {0x976C, 19488},
      {0x9C2E, 7704},
      {0x9E10, 2195},
      {0x9E9A, 6606},
      {0xA037, 5307},
      {0xA183, 11114},
      {0xA43A, 4194},
      {0xA541, 51244},
      {0xB1C4, 19348},
      {0xB67E, 14954},
      {0xF7FF, 16},
      {0xFBFF, 16},
      {0xFC00, 4143},
      {0xFFFF, 16}},
     {0x02, 0x00, 0x00, 0x02, 0x80, 0x00, 0x7C},
     {0x04, 0x00, 0x00, 0x03, 0x80, 0x00, 0x00, 0x00, 0x79},
     12},
    {"loader",
     loader_stream,
     5626,
     272,
     266,
     {{0xC000, 4206}, {0xF7FF, 16}, {0xFBFF, 16}, {0xFFFF, 16}},
     {0x02, 0x00, 0x00, 0x02, 0xC0, 0x00, 0x3C},
     {0x04, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0x00, 0x00, 0xFB},
     1},
};

class SampleLayout : public testing::TestWithParam<Layout> {};

TEST_P(SampleLayout, MatchesTheFirmwareRecordForRecord) {
    if (!SAMPLE_FIRMWARE) GTEST_SKIP() << "built with other firmware";
    const Layout& want = GetParam();
    std::vector<uint8_t> s = want.stream();
    EXPECT_EQ(s.size(), want.length);
    std::vector<Record> records;
    ASSERT_EQ(walk(s.data(), s.size(), records), "");
    ASSERT_EQ(records.size(), want.records);

    EXPECT_EQ(bytes_of(records.front()), want.first_record);
    // Guards the index below, since a stream holding just the end-of-file record also passes the
    // walk.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(bytes_of(records[records.size() - 2]), want.start_record);

    // Segment records and the data records under each; the start record and end of file last.
    std::vector<Segment> found;
    size_t data_records = 0, i = 0;
    for (; i < records.size() && records[i].type != 3; ++i) {
        const Record& r = records[i];
        SCOPED_TRACE(testing::Message() << "record " << i << " at stream byte " << r.offset);
        if (r.type == 2) {
            ASSERT_EQ(r.count, 2);
            EXPECT_EQ(r.address, 0);
            // The base is stored high byte first, so 80 00 gives 0x8000. The byte count starts at
            // 0 and grows with the data records that follow.
            found.push_back({static_cast<uint16_t>(r.data[0] << 8 | r.data[1]), 0});
            continue;
        }
        // An end-of-file record met before a start record would also stop the test here.
        ASSERT_EQ(r.type, 0);
        ASSERT_FALSE(found.empty()) << "data before the first segment record";
        Segment& seg = found.back();
        // The bytes counted so far double as the next expected offset, so a gap, an overlap or a
        // reordered record inside a segment shows up here.
        EXPECT_EQ(r.address, seg.bytes) << "each record follows the one before";
        EXPECT_EQ(r.address % 16, 0);
        // A short record is allowed just before a non-data record. The first modem segment has
        // 64634 bytes, which is 4039 full records and one of 10 bytes.
        bool last_of_segment = i + 1 == records.size() || records[i + 1].type != 0;
        if (!last_of_segment) {
            EXPECT_EQ(r.count, 16);
        }
        EXPECT_GE(r.count, 1);
        EXPECT_LE(r.count, 16);
        seg.bytes += r.count;
        ++data_records;
    }
    EXPECT_EQ(i, records.size() - 2) << "start record is the last but one";
    EXPECT_EQ(data_records, want.data_records);

    ASSERT_EQ(found.size(), want.segments.size());
    for (size_t k = 0; k < found.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "segment " << k);
        EXPECT_EQ(found[k].base, want.segments[k].base);
        EXPECT_EQ(found[k].bytes, want.segments[k].bytes);
        if (k > 0) {
            EXPECT_GT(found[k].base, found[k - 1].base) << "rising addresses";
        }
        // Later segments lie behind gaps, so just the leading ones are compared; a value of 1
        // turns the comparison off.
        if (k > 0 && k < want.contiguous) {
            uint32_t end = found[k - 1].base * 16u + found[k - 1].bytes;
            // The first modem segment ends at 0x80000 + 64634 = 0x8FC7A, which rounds up to
            // 0x8FC80, the address of base 0x8FC8.
            EXPECT_EQ(found[k].base * 16u, (end + 15) / 16 * 16) << "next 16-byte boundary";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, SampleLayout, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& info) {
                             // Test names may not contain spaces, so "modem code" can't be used
                             // directly. Names must also be unique, so a further layout needs its
                             // own case here.
                             return std::string(info.param.name[0] == 'l' ? "Loader" : "Modem");
                         });

// The sample images carry their own check for the modem's boot code: the last data record
// ends with the marker "CRC16" and the CRC-16/MCRF4XX of every data byte before the CRC,
// low byte first.
TEST(SampleImages, EndTheirLastDataRecordWithTheCrcOfTheirData) {
    if (!SAMPLE_FIRMWARE) GTEST_SKIP() << "built with other firmware";
    for (const Image& image : kImages) {
        SCOPED_TRACE(image.name);
        std::vector<uint8_t> s = image.stream();
        std::vector<Record> records;
        ASSERT_EQ(walk(s.data(), s.size(), records), "");
        std::vector<uint8_t> data;
        // Points into records, which must not change while this is in use.
        const Record* last = nullptr;
        for (const Record& r : records) {
            if (r.type != 0) continue;
            // Data bytes are joined in stream order; addresses and the gaps between segments don't
            // enter the CRC.
            data.insert(data.end(), r.data.begin(), r.data.end());
            last = &r;
        }
        ASSERT_NE(last, nullptr);
        // Five marker bytes and two CRC bytes have to sit together in this one record.
        ASSERT_GE(last->data.size(), 7u);
        const std::vector<uint8_t> trailer(last->data.end() - 7, last->data.end());
        EXPECT_EQ(std::string(trailer.begin(), trailer.begin() + 5), "CRC16");
        const uint16_t carried = static_cast<uint16_t>(trailer[5] | trailer[6] << 8);
        // Drops just the CRC itself, so the marker is part of what the CRC covers.
        data.resize(data.size() - 2);
        EXPECT_EQ(images_test::bitwise_crc(data), carried);
    }
}

// The chunk boundaries fall where they fall, mostly inside records.
TEST(ChunkSplit, FallsInsideRecordsWhereTheFirmwareSays) {
    if (!SAMPLE_FIRMWARE) GTEST_SKIP() << "built with other firmware";
    std::vector<uint8_t> s = modem_stream();
    std::vector<Record> records;
    ASSERT_EQ(walk(s.data(), s.size(), records), "");
    int inside = 0;
    size_t split = 0;
    // The end of the last chunk is the end of the stream and not a split, so the loop stops one
    // chunk early.
    for (uint16_t c = 0; c + 1 < chunk_count; ++c) {
        split += chunk_table[c].length;
        for (const Record& r : records) {
            // Both comparisons are strict, so a split exactly between two records doesn't count.
            if (r.offset < split && split < r.offset + r.count + 5u) {
                ++inside;
                if (c == 0) {
                    // The first split is at 59950 = 7 + 2854 * 21 + 9: the segment record, 2854
                    // full data records, then 9 bytes of the next one.
                    EXPECT_EQ(split - r.offset, 9u);
                    EXPECT_EQ(r.count + 5u, 21u);
                }
            }
        }
    }
    EXPECT_EQ(inside, 4);
}

}  // namespace
