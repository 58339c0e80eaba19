// Firmware written with linear addresses (types 04 and 05, as objcopy, srec_cat and
// Python's intelhex write them above 64 KiB) builds into images that the modem's boot
// code takes and that load the same flash as the segmented original.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "images/helpers.h"
#include "images/tools/hexfile.h"
#include "tests/modem/rig.h"

namespace {

using images_test::hex_line;
using images_test::read_file;
using images_test::record_bytes;
using images_test::run;
using images_test::TempDir;

constexpr uint32_t kBlock = 0x10000;

struct Rewritten {
    std::string text;
    size_t linear = 0, linear_start = 0;  // records of each kind
};

// The file as such a tool writes it: an extended linear address record wherever the upper
// bits of the address change, each data record at the low 16 bits of its address (split in
// two where it would cross a 64 KiB boundary), the start segment address as a start linear
// address. The data records stay where they are; no gap is filled.
Rewritten to_linear(const std::string& text) {
    Rewritten r;
    std::istringstream lines(text);
    uint32_t segment = 0;
    int64_t upper = -1;
    for (std::string line; std::getline(lines, line);) {
        std::vector<uint8_t> b = record_bytes(line);
        uint8_t count = b[0], type = b[3];
        uint32_t offset = static_cast<uint32_t>(b[1] << 8 | b[2]);
        if (type == 0x02) {
            segment = static_cast<uint32_t>(b[4] << 8 | b[5]);
            continue;
        }
        if (type == 0x03) {
            uint32_t eip = (static_cast<uint32_t>(b[4] << 8 | b[5]) << 4) +
                           static_cast<uint32_t>(b[6] << 8 | b[7]);
            r.text += hex_line(0x05, 0,
                               {static_cast<uint8_t>(eip >> 24), static_cast<uint8_t>(eip >> 16),
                                static_cast<uint8_t>(eip >> 8), static_cast<uint8_t>(eip)}) +
                      "\n";
            ++r.linear_start;
            continue;
        }
        if (type == 0x01) {
            r.text += line + "\n";
            continue;
        }
        // A data record; the sample's offsets never wrap inside their segment.
        EXPECT_LE(offset + count, kBlock) << line;
        uint32_t address = segment * 16 + offset;
        std::vector<uint8_t> data(b.begin() + 4, b.begin() + 4 + count);
        size_t at = 0;
        while (at < data.size()) {
            uint32_t a = address + static_cast<uint32_t>(at);
            if (a / kBlock != upper) {
                upper = a / kBlock;
                r.text +=
                    hex_line(0x04, 0,
                             {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}) +
                    "\n";
                ++r.linear;
            }
            size_t n = std::min<size_t>(data.size() - at, kBlock - a % kBlock);
            r.text += hex_line(0x00, static_cast<uint16_t>(a % kBlock),
                               {data.begin() + static_cast<long>(at),
                                data.begin() + static_cast<long>(at + n)}) +
                      "\n";
            at += n;
        }
    }
    return r;
}

std::vector<uint8_t> converted(const std::string& text, const std::string& name) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(hexfile::parse_hex(text, name, out, error)) << error;
    return out;
}

// Both downloads through the modem model; the flash they leave.
std::vector<uint8_t> flash_after(const std::vector<uint8_t>& loader,
                                 const std::vector<uint8_t>& code) {
    using namespace modem_test;
    Rig rig;
    Image l, c;
    l.bytes = loader;
    c.bytes = code;
    const uint32_t rate = 115200;
    EXPECT_TRUE(rig.handshake_and_erase(rate, kLoaderCommand));
    EXPECT_EQ(rig.transfer(l, rate), std::vector<uint8_t>({modem::wire::kDownloadOk}));
    EXPECT_TRUE(rig.handshake_and_erase(rate, kCodeCommand));
    EXPECT_EQ(rig.transfer(c, rate), std::vector<uint8_t>({modem::wire::kDownloadOk}));
    return rig.model->flash();
}

TEST(LinearAddresses, TheSampleRewrittenWithThemLoadsTheSameFlash) {
    const std::string loader_text = read_file(SAMPLE_LOADER), modem_text = read_file(SAMPLE_MODEM);
    ASSERT_FALSE(loader_text.empty());
    ASSERT_FALSE(modem_text.empty());
    Rewritten loader = to_linear(loader_text), modem = to_linear(modem_text);
    // The rewrite has the records it is about, and none of the segmented ones.
    for (const Rewritten* r : {&loader, &modem}) {
        EXPECT_GE(r->linear, 2u);
        EXPECT_EQ(r->linear_start, 1u);
        EXPECT_EQ(r->text.find(":020000020"), std::string::npos);
        EXPECT_EQ(r->text.find(":04000003"), std::string::npos);
    }

    // The converter takes the files as they are.
    TempDir dir;
    const std::string loader_hex = dir.write("loader.hex", loader.text);
    const std::string modem_hex = dir.write("modem.hex", modem.text);
    auto r = run(HEXCONV, {loader_hex, modem_hex, dir.file("out.cpp")}, dir);
    ASSERT_EQ(r.code, 0) << r.err;

    std::vector<uint8_t> loader_image = converted(loader.text, "loader.hex");
    std::vector<uint8_t> modem_image = converted(modem.text, "modem.hex");
    std::vector<uint8_t> original =
        flash_after(converted(loader_text, SAMPLE_LOADER), converted(modem_text, SAMPLE_MODEM));
    std::vector<uint8_t> rewritten = flash_after(loader_image, modem_image);
    ASSERT_EQ(rewritten.size(), original.size());
    size_t differ = 0;
    for (size_t a = 0; a < original.size(); ++a) differ += rewritten[a] != original[a];
    EXPECT_EQ(differ, 0u);
    // And not merely an untouched flash: the code is there.
    size_t programmed = 0;
    for (uint32_t a = 0x80000; a < 0xBA24A; ++a) programmed += original[a] != 0xFF;
    EXPECT_GT(programmed, 200000u);
}

}  // namespace
