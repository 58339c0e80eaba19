// gev_make_sample loader|modem|small-loader|small-modem [OUT]
// Writes the sample firmware as Intel HEX: the record layout of the real images (segments,
// load offsets, data bytes per segment, start address), filled with pseudo-random bytes.
// It is not a modem's firmware; it only lets gev be built, run and tested end to end.
// The small pair keeps that layout's shape (the same segments at the bottom and the top,
// the reset jump, the image's own CRC) in a few kilobytes, for the fuzz build: a whole
// download in milliseconds of host time. The output is the same on every run and every host.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire/line.h"

namespace {

struct Segment {
    uint16_t base;   // segment value of the extended segment address record
    uint32_t bytes;  // data bytes loaded from offset 0 of it
};

struct Image {
    const char* name;
    uint32_t seed;
    std::vector<Segment> segments;
    uint16_t start_cs, start_ip;  // start segment address record
    uint16_t entry_cs;            // where the jump at the reset address goes
};

// The modem code: twelve segments back to back from 0x80000, then the small blocks at the top.
const Image kModem = {"modem",
                      0x4D4F4445,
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
                      0x8000,
                      0x0000,
                      0x8000};

// The loader: one block at 0xC0000 and the three 16-byte blocks below 0xF8000, 0xFC000, 1 MiB.
const Image kLoader = {
    "loader", 0x4C4F4144, {{0xC000, 4206}, {0xF7FF, 16}, {0xFBFF, 16}, {0xFFFF, 16}},
    0xFFFF,   0x0000,     0xC000};

// The small pair. The modem code stream comes to 2,619 bytes, above the converter's
// 2,500 from which the progress bar always fills exactly.
const Image kSmallModem = {
    "small-modem",
    0x4D4F4445,
    {{0x8000, 1500}, {0x9000, 300}, {0xF7FF, 16}, {0xFBFF, 16}, {0xFC00, 100}, {0xFFFF, 16}},
    0x8000,
    0x0000,
    0x8000};
const Image kSmallLoader = {
    "small-loader", 0x4C4F4144, {{0xC000, 400}, {0xF7FF, 16}, {0xFBFF, 16}, {0xFFFF, 16}},
    0xFFFF,         0x0000,     0xC000};

constexpr uint16_t kResetSegment = 0xFFFF;
constexpr uint8_t kFarJump = 0xEA;  // jmp ptr16:16
constexpr uint32_t kJumpBytes = 5;
constexpr uint32_t kRecordBytes = 16;

// The image's own check, which the boot code verifies after the end of file: the last
// data record ends with this marker and the CRC-16/MCRF4XX of every data byte before the
// CRC, low byte first. The modem model keeps its own copy of the marker.
constexpr uint8_t kCrcMarker[] = {'C', 'R', 'C', '1', '6'};
constexpr uint32_t kTrailerBytes = sizeof kCrcMarker + 2;

uint16_t crc16_mcrf4xx(const std::vector<std::vector<uint8_t>>& segments, size_t leave_out) {
    uint16_t crc = 0xFFFF;
    size_t total = 0;
    for (const auto& s : segments) total += s.size();
    size_t n = 0;
    for (const auto& s : segments) {
        for (uint8_t b : s) {
            if (n++ == total - leave_out) return crc;
            crc ^= b;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
            }
        }
    }
    return crc;
}

// xorshift32: small, and the same sequence everywhere.
struct Random {
    uint32_t state;
    uint8_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<uint8_t>(state >> 24);
    }
};

void put_record(std::string& out, uint8_t type, uint16_t address, const uint8_t* data,
                size_t count) {
    std::vector<uint8_t> r = {static_cast<uint8_t>(count), static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address & 0xFF), type};
    r.insert(r.end(), data, data + count);
    unsigned sum = 0;
    for (uint8_t b : r) sum += b;
    r.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
    char buf[4];
    out += ':';
    for (uint8_t b : r) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    out += '\n';
}

std::string make_hex(const Image& image) {
    Random rng{image.seed};
    std::vector<std::vector<uint8_t>> data;
    for (const Segment& seg : image.segments) {
        std::vector<uint8_t>& bytes = data.emplace_back(seg.bytes);
        for (uint8_t& b : bytes) b = rng.next();
        // The processor starts at FFFF:0000; give it a far jump to the image's code.
        if (seg.base == kResetSegment) {
            const uint8_t jump[kJumpBytes] = {kFarJump, 0x00, 0x00,
                                              static_cast<uint8_t>(image.entry_cs),
                                              static_cast<uint8_t>(image.entry_cs >> 8)};
            std::memcpy(bytes.data(), jump, sizeof jump);
        }
    }
    // The marker and the CRC end the last data record, after the far jump (the last
    // segment of both images is the 16 bytes at the reset address).
    std::vector<uint8_t>& last = data.back();
    size_t last_record =
        last.size() % kRecordBytes == 0 ? kRecordBytes : last.size() % kRecordBytes;
    if (last_record < kTrailerBytes || last.size() < kJumpBytes + kTrailerBytes) {
        // Only a change to the segment tables above can get here.
        std::fprintf(stderr, "gev_make_sample: no room for the CRC in the last data record\n");
        std::exit(1);
    }
    uint8_t* trailer = last.data() + last.size() - kTrailerBytes;
    std::memcpy(trailer, kCrcMarker, sizeof kCrcMarker);
    uint16_t crc = crc16_mcrf4xx(data, 2);
    trailer[sizeof kCrcMarker] = static_cast<uint8_t>(crc & 0xFF);
    trailer[sizeof kCrcMarker + 1] = static_cast<uint8_t>(crc >> 8);

    std::string out;
    for (size_t i = 0; i < image.segments.size(); ++i) {
        const Segment& seg = image.segments[i];
        const std::vector<uint8_t>& bytes = data[i];
        const uint8_t base[2] = {static_cast<uint8_t>(seg.base >> 8),
                                 static_cast<uint8_t>(seg.base & 0xFF)};
        put_record(out, line::record::kSegment, 0, base, 2);
        for (uint32_t at = 0; at < seg.bytes; at += kRecordBytes) {
            uint32_t n = seg.bytes - at < kRecordBytes ? seg.bytes - at : kRecordBytes;
            put_record(out, line::record::kData, static_cast<uint16_t>(at), bytes.data() + at, n);
        }
    }
    const uint8_t start[4] = {
        static_cast<uint8_t>(image.start_cs >> 8), static_cast<uint8_t>(image.start_cs & 0xFF),
        static_cast<uint8_t>(image.start_ip >> 8), static_cast<uint8_t>(image.start_ip & 0xFF)};
    put_record(out, line::record::kStart, 0, start, 4);
    put_record(out, line::record::kEnd, 0, nullptr, 0);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr,
                     "usage: gev_make_sample loader|modem|small-loader|small-modem [OUT]\n");
        return 2;
    }
    const Image* image = nullptr;
    for (const Image* i : {&kLoader, &kModem, &kSmallLoader, &kSmallModem}) {
        if (std::strcmp(argv[1], i->name) == 0) image = i;
    }
    if (image == nullptr) {
        std::fprintf(stderr,
                     "gev_make_sample: no sample image named '%s' (loader, modem, small-loader, "
                     "small-modem)\n",
                     argv[1]);
        return 2;
    }
    std::string hex = make_hex(*image);
    bool to_stdout = argc == 2 || std::strcmp(argv[2], "-") == 0;
    FILE* f = to_stdout ? stdout : std::fopen(argv[2], "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "gev_make_sample: cannot create %s\n", argv[2]);
        return 1;
    }
    bool ok = std::fwrite(hex.data(), 1, hex.size(), f) == hex.size();
    ok = (to_stdout ? std::fflush(f) : std::fclose(f)) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "gev_make_sample: cannot write %s\n", to_stdout ? "output" : argv[2]);
        return 1;
    }
    return 0;
}
