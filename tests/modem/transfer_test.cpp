// Transfers: records into flash, flow control, checks, verdicts, resets and
// the new firmware.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "tests/modem/rig.h"

namespace modem_test {
namespace {

using modem::Model;
namespace wire = modem::wire;

const std::vector<uint8_t> kOk = {20};

bool in_loader_block(uint32_t a) {
    return a >= modem::kLoaderBlock && a < modem::kLoaderBlock + modem::kLoaderBlockSize;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> text(const char* s) {
    return {s, s + std::char_traits<char>::length(s)};
}

// Runs both downloads; leaves the model resetting into the new firmware.
void both_downloads(Rig& rig, uint32_t rate, const Image& loader, const Image& code) {
    ASSERT_TRUE(rig.handshake_and_erase(rate, kLoaderCommand));
    ASSERT_EQ(rig.transfer(loader, rate), kOk);
    ASSERT_TRUE(rig.handshake_and_erase(rate, kCodeCommand));
    ASSERT_EQ(rig.transfer(code, rate), kOk);
}

class ModelFullDownload : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ModelFullDownload, BothImagesLandAtTheirAddressesAndTheNewFirmwareAnswers) {
    uint32_t rate = GetParam();
    std::string path = ::testing::TempDir() + "modem_flash_" + std::to_string(rate) + ".bin";
    std::remove(path.c_str());
    Rig rig("flash=" + path);
    Image loader = small_loader();
    Image code = small_code();

    ASSERT_TRUE(rig.handshake_and_erase(rate, kLoaderCommand));
    ASSERT_EQ(rig.transfer(loader, rate), kOk);
    const std::vector<uint8_t>& flash = rig.model->flash();
    std::set<uint32_t> loaded;
    for (auto [a, d] : loader.data) {
        ASSERT_EQ(flash[a], d) << std::hex << a;
        loaded.insert(a);
    }
    for (uint32_t a = 0; a < modem::kFlashSize; a++) {
        if (!loaded.count(a)) {
            ASSERT_EQ(flash[a], 0xFF) << std::hex << a;
        }
    }
    EXPECT_EQ(rig.model->download(), modem::Download::code);

    ASSERT_TRUE(rig.handshake_and_erase(rate, kCodeCommand));
    // The loader runs from its block, so that block survives this erase.
    for (auto [a, d] : loader.data) {
        ASSERT_EQ(flash[a], in_loader_block(a) ? d : 0xFF) << std::hex << a;
    }
    ASSERT_EQ(rig.transfer(code, rate), kOk);
    for (auto [a, d] : code.data) ASSERT_EQ(flash[a], d) << std::hex << a;
    for (auto [a, d] : loader.data) {
        if (in_loader_block(a)) {
            ASSERT_EQ(flash[a], d) << std::hex << a;
        }
    }

    rig.wait(2 * kSecond);
    ASSERT_EQ(rig.model->state(), Model::State::firmware);
    size_t m = rig.mark();
    rig.send(text("AT\r"), rate);
    rig.wait(50 * kMs);
    EXPECT_EQ(rig.bytes(m), text("\r\nOK\r\n"));
    EXPECT_EQ(rig.port.sent.back().rate, rate);

    rig.model->finish();
    EXPECT_EQ(read_file(path), flash);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(FiveRates, ModelFullDownload,
                         ::testing::Values(9600u, 19200u, 38400u, 57600u, 115200u),
                         ::testing::PrintToStringParamName());

// The flash asked for only once the downloads are over, so every erase
// before it was left to the pages: after both, the code where it went, the
// loader's block as the loader left it and every other byte erased; then a
// second model, which takes over the first one's flash storage, after the
// loader alone: the loader and nothing of the first model's code.
void expect_flash(Rig& rig, const std::map<uint32_t, uint8_t>& expected, const char* what) {
    rig.model->finish();
    const std::vector<uint8_t>& flash = rig.model->flash();
    ASSERT_EQ(flash.size(), modem::kFlashSize);
    for (uint32_t a = 0; a < modem::kFlashSize; a++) {
        auto it = expected.find(a);
        ASSERT_EQ(flash[a], it != expected.end() ? it->second : 0xFF)
            << what << " at " << std::hex << a;
    }
}

TEST(ModelTransfer, TheFlashReadOnlyAtTheEndHoldsWhatTheDownloadsLeft) {
    Image loader = small_loader();
    Image code = small_code();
    std::map<uint32_t, uint8_t> both;
    std::map<uint32_t, uint8_t> loader_alone;
    for (auto [a, d] : loader.data) {
        if (in_loader_block(a)) both[a] = d;
        loader_alone[a] = d;
    }
    for (auto [a, d] : code.data) both[a] = d;
    std::string path = ::testing::TempDir() + "modem_flash_end.bin";
    {
        std::remove(path.c_str());
        Rig rig("flash=" + path);
        both_downloads(rig, 115200, loader, code);
        expect_flash(rig, both, "both");
        EXPECT_EQ(read_file(path), rig.model->flash());
    }
    {
        std::remove(path.c_str());
        Rig rig("flash=" + path);
        ASSERT_TRUE(rig.handshake_and_erase(115200, kLoaderCommand));
        ASSERT_EQ(rig.transfer(loader, 115200), kOk);
        expect_flash(rig, loader_alone, "loader alone");
        EXPECT_EQ(read_file(path), rig.model->flash());
    }
    std::remove(path.c_str());
}

TEST(ModelTransfer, TheLoaderResetsInHalfASecondAndWakesWithinThePcsPause) {
    Rig rig;
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    size_t m = rig.mark();
    Streamer s(rig.port, *rig.model, small_loader().bytes, 57600);
    s.start();
    ASSERT_TRUE(rig.wait_for_bytes(m + 1, 5 * kSecond));
    ASSERT_EQ(rig.port.sent[m].byte, wire::kDownloadOk);
    // Verdict after the CRC time from the last byte (the end-of-file record
    // takes 50 us to program).
    EXPECT_EQ(rig.port.sent[m].at,
              s.delivered_at(s.delivered()) + 50 * kUs + 300 * kMs + emu::bit_times(10, 57600));
    Nanos verdict_start = rig.port.sent[m].at - emu::bit_times(10, 57600);
    rig.run_until(verdict_start + 500 * kMs - 1);
    EXPECT_EQ(rig.model->state(), Model::State::resetting);
    rig.run_until(verdict_start + 500 * kMs);
    EXPECT_EQ(rig.model->state(), Model::State::idle);
    EXPECT_EQ(rig.model->download(), modem::Download::code);

    // The PC waits 23 ticks after the verdict, then wakes the loader's boot code.
    rig.run_until(rig.port.sent[m].at + emu::tick_time(23));
    EXPECT_TRUE(rig.handshake_and_erase(57600, kCodeCommand));
}

TEST(ModelTransfer, TheLoadersBootCodeRefusesTheFirstCommand) {
    Rig rig;
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    ASSERT_EQ(rig.transfer(small_loader(), 57600), kOk);
    EXPECT_FALSE(rig.handshake_and_erase(57600, kLoaderCommand));
    EXPECT_EQ(rig.model->state(), Model::State::idle);
    EXPECT_TRUE(rig.handshake_and_erase(57600, kCodeCommand));
}

TEST(ModelTransfer, AFailedLoaderLeavesTheBootCodeExpectingTheLoader) {
    Rig rig("fault=bad-checksum@2");
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    ASSERT_EQ(rig.transfer(small_loader(), 57600, 3 * kSecond), std::vector<uint8_t>({24}));
    EXPECT_FALSE(rig.handshake_and_erase(57600, kCodeCommand));
    EXPECT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
}

TEST(ModelTransfer, FlowControlKeepsTheBufferFromOverflowing) {
    Rig rig("program=2000:record=0");  // 32 ms a record, far slower than the line
    Image image = make_image({{0xC000, 2048}}, 0xC000);
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    size_t m = rig.mark();
    Streamer s(rig.port, *rig.model, image.bytes, 57600);
    std::vector<size_t> at_xoff, at_xon;
    auto heard = rig.port.on_byte;
    rig.port.on_byte = [&](uint8_t b) {
        if (b == wire::kXoff) at_xoff.push_back(rig.model->buffered());
        if (b == wire::kXon) at_xon.push_back(rig.model->buffered());
        heard(b);
    };
    size_t peak = 0;
    s.after_byte = [&] { peak = std::max(peak, rig.model->buffered()); };
    s.start();
    while (!s.done() && rig.now() < 60 * kSecond) rig.wait(10 * kMs);
    rig.wait(kSecond);
    ASSERT_TRUE(s.done());

    uint32_t xoff = rig.model->xoff_level();
    uint32_t xon = rig.model->xon_level();
    ASSERT_EQ(xoff, 768u);
    ASSERT_EQ(xon, 256u);
    EXPECT_GE(s.xoffs, 2);
    EXPECT_EQ(s.xons, s.xoffs);
    // The PC stops within the byte or two already on their way.
    EXPECT_GE(peak, xoff);
    EXPECT_LE(peak, xoff + 2);
    for (size_t level : at_xoff) {
        EXPECT_GE(level + 21, xoff);  // at most one record programmed since
        EXPECT_LE(level, xoff + 2);
    }
    for (size_t level : at_xon) {
        EXPECT_LE(level, xon);
        EXPECT_GE(level + 2 * 21, xon);
    }
    std::vector<uint8_t> rest;
    for (uint8_t b : rig.bytes(m)) {
        if (b != wire::kXon && b != wire::kXoff) rest.push_back(b);
    }
    EXPECT_EQ(rest, kOk);
    for (auto [a, d] : image.data) ASSERT_EQ(rig.model->flash()[a], d) << std::hex << a;
}

TEST(ModelTransfer, APcThatIgnoresXoffOverrunsTheBuffer) {
    Rig rig("program=2000:record=0");
    Image image = make_image({{0xC000, 2048}}, 0xC000);
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    size_t m = rig.mark();
    Streamer s(rig.port, *rig.model, image.bytes, 57600, /*obey_flow=*/false);
    s.start();
    while (!s.ended_by_modem() && !s.done()) rig.wait(10 * kMs);
    EXPECT_TRUE(s.ended_by_modem());
    EXPECT_EQ(rig.bytes(m), std::vector<uint8_t>({wire::kXoff, wire::kBadLine}));
    EXPECT_EQ(rig.model->state(), Model::State::idle);
}

// A few records in which one is bad; the check happens as the record is
// taken from the buffer, at once since nothing else is being programmed.
struct BadRecord {
    const char* what;
    std::vector<uint8_t> record;
};

TEST(ModelTransfer, ABadRecordIsAnsweredWithBadLineChecksum) {
    std::vector<uint8_t> data(16, 0x5A);
    std::vector<uint8_t> bad_sum = record(0x00, 0x10, data);
    bad_sum.back() ^= 1;
    std::vector<uint8_t> bad_data = record(0x00, 0x10, data);
    bad_data[6] ^= 0x80;
    const BadRecord cases[] = {
        {"wrong checksum", bad_sum},
        {"data changed", bad_data},
        {"record type 05", record(0x05, 0, {0, 0, 0, 0})},
        {"record type FF", record(0xFF, 0, {})},
        {"end of file with data", record(0x01, 0, {0})},
        {"segment with 4 bytes", record(0x02, 0, {0xC0, 0, 0, 0})},
        {"start with 2 bytes", record(0x03, 0, {0xC0, 0})},
    };
    for (const BadRecord& c : cases) {
        SCOPED_TRACE(c.what);
        Image image;
        image.add(record(0x02, 0, {0xC0, 0x00}));
        image.add(record(0x00, 0x00, data));
        image.add(c.record);
        image.add(record(0x00, 0x20, data));
        image.add(record(0x01, 0, {}));
        Rig rig;
        ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
        size_t m = rig.mark();
        EXPECT_EQ(rig.transfer(image, 57600), std::vector<uint8_t>({wire::kBadLine}));
        ASSERT_EQ(rig.port.sent.size(), m + 1);
        EXPECT_EQ(rig.port.sent[m].at,
                  rig.delivered.at(image.record_ends[2] - 1) + emu::bit_times(10, 57600));
        EXPECT_EQ(rig.model->state(), Model::State::idle);
        // Programmed up to the record before the bad one.
        EXPECT_EQ(rig.model->flash()[0xC0000], 0x5A);
        EXPECT_EQ(rig.model->flash()[0xC0020], 0xFF);
    }
}

TEST(ModelTransfer, TwoHitsThatCancelInTheSumStillFailTheRecord) {
    // Noise turns 00 into 5A and 5A into 00: the sum stays right, but the
    // UART flagged both frames.
    std::vector<uint8_t> data(16, 0x11);
    data[0] = 0x00;
    data[1] = 0x5A;
    Image image;
    image.add(record(0x02, 0, {0xC0, 0x00}));
    image.add(record(0x00, 0x00, data));
    image.add(record(0x01, 0, {}));
    size_t first_data = image.record_ends[0] + 5;  // byte numbers from 1
    Rig rig("fault=noise@" + std::to_string(first_data) + ":fault=noise@" +
            std::to_string(first_data + 1));
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    EXPECT_EQ(rig.transfer(image, 57600), std::vector<uint8_t>({wire::kBadLine}));
    EXPECT_EQ(rig.model->flash()[0xC0000], 0xFF);
}

// Flips bit `bit` of two data bytes of the record at `start`, one from 0 to 1 and one from
// 1 to 0, so that the record's sum, and its checksum, still hold. The stream positions of
// the two bytes go to `flipped`; false when the record has no such pair.
bool flip_pair(std::vector<uint8_t>& bytes, size_t start, std::vector<size_t>& flipped) {
    for (int bit = 0; bit < 8; bit++) {
        size_t zero = 0, one = 0;
        for (size_t p = start + 4; p < start + 4 + bytes[start]; p++) {
            if ((bytes[p] >> bit & 1) == 0 && zero == 0) zero = p;
            if ((bytes[p] >> bit & 1) == 1 && one == 0) one = p;
        }
        if (zero != 0 && one != 0) {
            bytes[zero] ^= static_cast<uint8_t>(1 << bit);
            bytes[one] ^= static_cast<uint8_t>(1 << bit);
            flipped = {zero, one};
            return true;
        }
    }
    return false;
}

// The record checksum is a sum, so two opposite flips of one bit in a record keep it, and
// the read-back then finds in the flash just what was programmed. An image that carries
// its own CRC in its last data record is checked against it: 25. Without one, the model
// is left with the read-back, as the boot code would be.
TEST(ModelTransfer, AnImagesOwnCrcCatchesTwoFlipsTheRecordChecksumKeeps) {
    struct Case {
        const char* what;
        bool crc;
        uint16_t spoil;  // added to the carried CRC
        bool flip;
        int record;  // the data record the flips hit, from 0; -1 for the last
        uint8_t verdict;
    };
    const Case cases[] = {
        {"with its CRC", true, 0, false, 0, wire::kDownloadOk},
        {"with its CRC, two flips", true, 0, true, 3, wire::kBadCrc},
        {"with its CRC, two flips in the last record", true, 0, true, -1, wire::kBadCrc},
        {"with a wrong CRC", true, 1, false, 0, wire::kBadCrc},
        {"without a CRC", false, 0, false, 0, wire::kDownloadOk},
        {"without a CRC, two flips: only the read-back, which they pass", false, 0, true, 3,
         wire::kDownloadOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = small_loader();
        if (c.crc) add_crc(image, c.spoil);
        std::vector<uint8_t> sent = image.bytes;
        std::vector<size_t> flipped;
        if (c.flip) {
            std::vector<size_t> records = data_records(image);
            size_t r = c.record < 0 ? records.back() : records.at(static_cast<size_t>(c.record));
            ASSERT_TRUE(flip_pair(sent, r, flipped));
        }
        Image on_the_line = image;
        on_the_line.bytes = sent;
        Rig rig;
        ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
        EXPECT_EQ(rig.transfer(on_the_line, 57600), std::vector<uint8_t>({c.verdict}));
        // What the flips did to the flash: exactly the two bytes differ from the image.
        size_t wrong = 0;
        for (auto [a, d] : image.data) wrong += rig.model->flash()[a] != d;
        EXPECT_EQ(wrong, flipped.size());
    }
}

TEST(ModelTransfer, RecordsAtAnotherRateAreNeverProgrammed) {
    for (uint32_t rate : {115200u, 38400u, 19200u}) {
        SCOPED_TRACE(rate);
        Rig rig;
        Image image = small_loader();
        ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
        std::vector<uint8_t> got = rig.transfer(image, rate, 3 * kSecond);
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(got[0] == wire::kBadLine || got[0] == wire::kGapTimeout) << int(got[0]);
        EXPECT_EQ(rig.model->state(), Model::State::idle);
        size_t programmed = 0;
        for (auto [a, d] : image.data) programmed += rig.model->flash()[a] == d;
        EXPECT_LT(programmed, image.data.size() / 4);
    }
}

TEST(ModelTransfer, FlashIsProgrammedByNorRules) {
    // The same address twice: the second write can only clear bits, so the
    // read-back of the first finds it changed.
    Image image;
    image.add(record(0x02, 0, {0xC0, 0x00}));
    image.add(record(0x00, 0x00, {0xF0, 0x3C}));
    image.add(record(0x00, 0x00, {0x0F, 0x3C}));
    image.add(record(0x01, 0, {}));
    Rig rig;
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    EXPECT_EQ(rig.transfer(image, 57600), std::vector<uint8_t>({wire::kBadCrc}));
    EXPECT_EQ(rig.model->flash()[0xC0000], 0x00);
    EXPECT_EQ(rig.model->flash()[0xC0001], 0x3C);
}

// A record whose bytes were partly programmed before in the same transfer:
// the read-back fails where a byte programmed again changed, whichever
// 64-address word of the write map each byte falls in, and passes where the
// bytes programmed again are the same and the others fresh.
TEST(ModelTransfer, BytesProgrammedAgainAreToldFromFreshOnesByteByByte) {
    struct Case {
        const char* what;
        uint16_t first_at;
        std::vector<uint8_t> first;
        uint16_t second_at;
        std::vector<uint8_t> second;
        uint8_t verdict;
    };
    const Case cases[] = {
        {"one byte again, the same", 0x10, {0xF0, 0x3C}, 0x11, {0x3C, 0x55}, wire::kDownloadOk},
        {"one byte again, changed", 0x10, {0xF0, 0x3C}, 0x11, {0x0C, 0x55}, wire::kBadCrc},
        {"the last byte of a word again, changed",
         0x3F,
         {0x3C},
         0x3E,
         {0x11, 0x0C, 0x22},
         wire::kBadCrc},
        {"the first byte of a word again, changed",
         0x40,
         {0x3C},
         0x3E,
         {0x11, 0x22, 0x0C},
         wire::kBadCrc},
        {"a neighbour only, across a word", 0x40, {0x3C}, 0x3E, {0x11, 0x22}, wire::kDownloadOk},
        {"a span of three words, one byte again in the middle word",
         0x60,
         {0x3C},
         0x30,
         std::vector<uint8_t>(0x60, 0x0C),
         wire::kBadCrc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image;
        image.add(record(0x02, 0, {0xC0, 0x00}));
        image.add(record(0x00, c.first_at, c.first));
        image.add(record(0x00, c.second_at, c.second));
        image.add(record(0x01, 0, {}));
        Rig rig;
        ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
        EXPECT_EQ(rig.transfer(image, 57600), std::vector<uint8_t>({c.verdict}));
        // Either way every byte went in by NOR rules: the flash holds the AND.
        std::map<uint32_t, uint8_t> want;
        for (size_t i = 0; i < c.first.size(); i++) want[0xC0000u + c.first_at + i] = c.first[i];
        for (size_t i = 0; i < c.second.size(); i++) {
            uint32_t a = 0xC0000u + c.second_at + static_cast<uint32_t>(i);
            want[a] = want.count(a) ? want[a] & c.second[i] : c.second[i];
        }
        for (auto [a, d] : want) ASSERT_EQ(rig.model->flash()[a], d) << std::hex << a;
    }
}

// The code download's erase keeps the loader block, so a code record there
// programs fresh addresses (none written before in this transfer) over cells
// the loader's download cleared: the read-back fails where the record wants a
// bit set that the cell has lost, and every cell holds the AND either way.
struct OverLoaderCase {
    const char* name;
    std::vector<uint8_t> loader;
    std::vector<uint8_t> code;
    uint8_t verdict;
};

class ModelOverLoader : public ::testing::TestWithParam<OverLoaderCase> {};

TEST_P(ModelOverLoader, ReadBackFindsBitsTheLoaderClearedWantedSet) {
    const OverLoaderCase& c = GetParam();
    constexpr uint16_t kAt = 0x0100;
    Image loader;
    loader.add(record(0x02, 0, {0xC0, 0x00}));
    loader.add(record(0x00, kAt, c.loader));
    loader.add(record(0x01, 0, {}));
    Image code;
    code.add(record(0x02, 0, {0xC0, 0x00}));
    code.add(record(0x00, kAt, c.code));
    code.add(record(0x01, 0, {}));
    Rig rig;
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    ASSERT_EQ(rig.transfer(loader, 57600), kOk);
    ASSERT_TRUE(rig.handshake_and_erase(57600, kCodeCommand));
    EXPECT_EQ(rig.transfer(code, 57600), std::vector<uint8_t>({c.verdict}));
    for (size_t i = 0; i < c.code.size(); i++) {
        uint8_t old = i < c.loader.size() ? c.loader[i] : 0xFF;
        ASSERT_EQ(rig.model->flash()[modem::kLoaderBlock + kAt + i], old & c.code[i]) << i;
    }
}

const OverLoaderCase kOverLoaderCases[] = {
    {"the_same", {0xF0, 0x3C, 0x55}, {0xF0, 0x3C, 0x55}, wire::kDownloadOk},
    {"only_bits_cleared", {0xF0, 0x3C, 0x55}, {0x80, 0x00, 0x54}, wire::kDownloadOk},
    {"one_bit_wanted_back_in_the_last_byte", {0xF0, 0x3C, 0x55}, {0xF0, 0x3C, 0x57}, wire::kBadCrc},
    // Sixteen bytes, the ninth wanting bits back: a whole vector of cells.
    {"the_ninth_byte_of_sixteen",
     std::vector<uint8_t>(16, 0x3C),
     {0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0xC3, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C,
      0x3C},
     wire::kBadCrc},
    // Past the loader's bytes the cells are still blank.
    {"longer_than_the_loader_record", {0x3C}, {0x3C, 0x11, 0x22, 0x33}, wire::kDownloadOk},
};

INSTANTIATE_TEST_SUITE_P(Cases, ModelOverLoader, ::testing::ValuesIn(kOverLoaderCases),
                         [](const ::testing::TestParamInfo<OverLoaderCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ModelTransfer, DataOffsetsWrapInsideTheirSegment) {
    Image image;
    image.add(record(0x02, 0, {0xC0, 0x00}));
    image.add(record(0x00, 0xFFFE, {1, 2, 3, 4}));
    image.add(record(0x01, 0, {}));
    Rig rig;
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    EXPECT_EQ(rig.transfer(image, 57600), kOk);
    const auto& flash = rig.model->flash();
    EXPECT_EQ(flash[0xCFFFE], 1);
    EXPECT_EQ(flash[0xCFFFF], 2);
    EXPECT_EQ(flash[0xC0000], 3);
    EXPECT_EQ(flash[0xC0001], 4);
}

TEST(ModelTransfer, APcThatFallsSilentMidRecordGetsTheGapTimeout) {
    for (const char* gap : {"", "gap=0.5"}) {
        SCOPED_TRACE(gap);
        Rig rig(gap);
        Image image = small_loader();
        ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
        size_t m = rig.mark();
        Streamer s(rig.port, *rig.model, image.bytes, 57600);
        size_t stop = image.record_ends[3] + 5;
        s.stop_after(stop);
        s.start();
        rig.wait(5 * kSecond);
        ASSERT_EQ(rig.bytes(m), std::vector<uint8_t>({wire::kGapTimeout}));
        EXPECT_EQ(rig.port.sent[m].at,
                  s.delivered_at(stop) + rig.model->options().gap + emu::bit_times(10, 57600));
        EXPECT_EQ(rig.model->state(), Model::State::idle);
    }
}

TEST(ModelTransfer, TheGapCountsFromWhenTheModemStartsWaiting) {
    Rig rig;
    Image image = small_loader();
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    size_t m = rig.mark();
    Streamer s(rig.port, *rig.model, image.bytes, 57600);
    size_t stop = image.record_ends[3];  // a whole 16-byte data record
    s.stop_after(stop);
    s.start();
    rig.wait(5 * kSecond);
    ASSERT_EQ(rig.bytes(m), std::vector<uint8_t>({wire::kGapTimeout}));
    Nanos programmed = s.delivered_at(stop) + 16 * 20 * kUs + 50 * kUs;
    EXPECT_EQ(rig.port.sent[m].at, programmed + 2 * kSecond + emu::bit_times(10, 57600));
}

TEST(ModelTransfer, SlowProgrammingOfBufferedRecordsIsNoGap) {
    Rig rig("program=200000");  // 3.2 s for each 16-byte record, longer than the gap
    Image image = make_image({{0xC000, 64}}, 0xC000);
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    EXPECT_EQ(rig.transfer(image, 57600, 16 * kSecond), kOk);
    for (auto [a, d] : image.data) ASSERT_EQ(rig.model->flash()[a], d);
}

TEST(ModelTransfer, XoffHeldStopsThePcForGoodAndNeverTimesOut) {
    Rig rig("fault=xoff-held@30");
    Image image = small_loader();
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    size_t m = rig.mark();
    Streamer s(rig.port, *rig.model, image.bytes, 57600);
    s.start();
    rig.wait(20 * kSecond);
    ASSERT_EQ(rig.bytes(m), std::vector<uint8_t>({wire::kXoff}));
    EXPECT_EQ(rig.port.sent[m].at, s.delivered_at(30) + emu::bit_times(10, 57600));
    EXPECT_LE(s.delivered(), 32u);
    EXPECT_TRUE(rig.model->holding());
    EXPECT_EQ(rig.model->state(), Model::State::transfer);
}

// Each fault on the loader download, from the wake-up on. `at` says where
// the first byte after the erase shows: after byte N of the transfer, or
// after the last byte of record N.
struct FaultCase {
    const char* options;
    std::vector<uint8_t> bytes;
    enum { anywhere, after_byte, after_record } at = anywhere;
    size_t n = 0;
};

const std::vector<uint8_t> kId = {wire::kReady, wire::kSync, 2, 13, 0, 0x17};

std::vector<uint8_t> id_then(std::vector<uint8_t> more) {
    std::vector<uint8_t> v = kId;
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

TEST(ModelTransfer, EachFaultShowsItsByteAtItsPoint) {
    const FaultCase cases[] = {
        {"", id_then({21, 22, 20})},
        {"fault=silent", {}},
        {"fault=no-sync", {wire::kReady}},
        {"fault=wrong-sync", {wire::kReady, wire::kNotSync}},
        {"fault=erase-error", id_then({21, 27})},
        {"fault=erase-hang", id_then({21})},
        {"fault=erase-silent", kId},
        {"fault=bad-checksum@3", id_then({21, 22, 24}), FaultCase::after_record, 3},
        {"fault=noise@40", id_then({21, 22, 24}), FaultCase::after_record, 3},
        {"fault=garbage@30", id_then({21, 22, 0x55, 26}), FaultCase::after_byte, 30},
        {"fault=status=99@30", id_then({21, 22, 99, 26}), FaultCase::after_byte, 30},
        {"fault=status=0@1", id_then({21, 22, 0, 26}), FaultCase::after_byte, 1},
        {"fault=gap-timeout@30", id_then({21, 22, 26}), FaultCase::after_byte, 30},
        {"fault=write-error@2", id_then({21, 22, 28}), FaultCase::after_record, 2},
        {"fault=bad-voltage@4", id_then({21, 22, 29}), FaultCase::after_record, 4},
        {"fault=bad-crc", id_then({21, 22, 25})},
        {"fault=verdict=7", id_then({21, 22, 7})},
        {"fault=silent-verdict", id_then({21, 22})},
        // Faults aimed at the modem code leave the loader alone.
        {"fault=erase-error:target=code", id_then({21, 22, 20})},
        {"fault=silent:target=code", id_then({21, 22, 20})},
        {"fault=bad-checksum@1:target=code", id_then({21, 22, 20})},
    };
    Image image = small_loader();
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.options);
        Rig rig(c.options);
        rig.identify(57600);
        rig.send(kLoaderCommand, 57600);
        rig.wait(rig.model->options().erase_start + rig.model->options().erase + 10 * kMs);
        size_t m = rig.mark();
        std::vector<uint8_t> got = rig.bytes();
        if (!got.empty() && got.back() == wire::kEraseComplete) {
            std::vector<uint8_t> rest = rig.transfer(image, 57600, 3 * kSecond);
            got.insert(got.end(), rest.begin(), rest.end());
        } else {
            rig.wait(10 * kSecond);
            got = rig.bytes();
        }
        EXPECT_EQ(got, c.bytes);
        if (c.at != FaultCase::anywhere) {
            ASSERT_GT(rig.port.sent.size(), m);
            size_t byte = c.at == FaultCase::after_byte ? c.n : image.record_ends[c.n - 1];
            EXPECT_EQ(rig.port.sent[m].at, rig.delivered.at(byte - 1) + emu::bit_times(10, 57600));
        }
    }
}

TEST(ModelTransfer, BadCrcShowsInTheFlash) {
    Rig rig("fault=bad-crc");
    Image image = small_loader();
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    ASSERT_EQ(rig.transfer(image, 57600), std::vector<uint8_t>({wire::kBadCrc}));
    size_t wrong = 0;
    for (auto [a, d] : image.data) wrong += rig.model->flash()[a] != d;
    EXPECT_EQ(wrong, 1u);
    // No reset after a bad verdict: the boot code still wants the loader.
    rig.wait(2 * kSecond);
    EXPECT_EQ(rig.model->state(), Model::State::idle);
    EXPECT_EQ(rig.model->download(), modem::Download::loader);
}

TEST(ModelTransfer, FaultsAimedAtTheModemCodeHitTheSecondDownload) {
    struct Case {
        const char* options;
        std::vector<uint8_t> after_command;  // XON/XOFF aside
    };
    const Case cases[] = {
        {"target=code:fault=erase-error", {21, 27}},
        {"target=code:fault=bad-checksum@2", {21, 22, 24}},
        {"target=code:fault=verdict=25", {21, 22, 25}},
        {"target=code:fault=silent", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Rig rig(c.options);
        ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
        ASSERT_EQ(rig.transfer(small_loader(), 57600), kOk);
        size_t m = rig.mark();
        if (rig.handshake_and_erase(57600, kCodeCommand)) {
            rig.transfer(small_code(), 57600);
        }
        std::vector<uint8_t> got = rig.bytes(m);
        // Drop the handshake, which the table does not repeat.
        if (got.size() >= kId.size() && std::equal(kId.begin(), kId.end(), got.begin())) {
            got.erase(got.begin(), got.begin() + kId.size());
        }
        EXPECT_EQ(got, c.after_command);
    }
}

class Firmware : public ::testing::Test {
  protected:
    void SetUp() override {
        both_downloads(rig, 38400, small_loader(), small_code());
        verdict_at = rig.port.sent.back().at;
    }
    Rig rig;
    Nanos verdict_at = 0;
};

TEST_F(Firmware, BytesBeforeItIsUpAreLost) {
    rig.run_until(verdict_at + kSecond);
    size_t m = rig.mark();
    rig.send(text("AT\r"), 38400);
    rig.run_until(verdict_at + 2 * kSecond + kMs);
    EXPECT_TRUE(rig.bytes(m).empty());
    EXPECT_EQ(rig.model->state(), Model::State::firmware);
    rig.send(text("AT\r"), 38400);
    rig.wait(20 * kMs);
    EXPECT_EQ(rig.bytes(m), text("\r\nOK\r\n"));
    EXPECT_EQ(rig.model->command_lines(), std::vector<std::string>({"AT"}));
}

TEST_F(Firmware, EachCommandLineGetsOkWithoutEcho) {
    rig.wait(3 * kSecond);
    size_t m = rig.mark();
    rig.send(text("ATZ\r"), 38400);
    Nanos cr = rig.now();
    rig.wait(100 * kMs);
    ASSERT_EQ(rig.bytes(m), text("\r\nOK\r\n"));
    // The answer follows its carriage return at once, at the line rate.
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(rig.port.sent[m + i].at,
                  cr + static_cast<Nanos>(i + 1) * emu::bit_times(10, 38400));
        EXPECT_EQ(rig.port.sent[m + i].rate, 38400u);
    }
    m = rig.mark();
    rig.send(text("\rAT&F\r"), 38400);
    rig.wait(100 * kMs);
    EXPECT_EQ(rig.bytes(m), text("\r\nOK\r\n\r\nOK\r\n"));
    EXPECT_EQ(rig.model->command_lines(), std::vector<std::string>({"ATZ", "", "AT&F"}));
}

// A script of any length: every line answered and counted, only the last
// ones kept.
TEST_F(Firmware, KeepsTheCountAndTheLastLinesOfALongScript) {
    rig.wait(3 * kSecond);
    const size_t lines = 3 * Model::kKeptCommandLines + 5;
    std::string script;
    std::vector<std::string> last;
    for (size_t i = 0; i < lines; ++i) {
        std::string line = "ATS" + std::to_string(i) + "=1";
        script += line + "\r";
        if (i + Model::kKeptCommandLines >= lines) last.push_back(line);
    }
    size_t m = rig.mark();
    rig.send(text(script.c_str()), 38400);
    rig.wait(10 * kSecond);
    EXPECT_EQ(rig.bytes(m).size(), 6 * lines);  // an OK for each
    EXPECT_EQ(rig.model->command_line_count(), lines);
    EXPECT_EQ(rig.model->command_lines(), last);
}

TEST_F(Firmware, ALineAtAnotherRateIsNotUnderstood) {
    rig.wait(3 * kSecond);
    size_t m = rig.mark();
    rig.send(text("AT\r"), 9600);
    rig.wait(100 * kMs);
    EXPECT_TRUE(rig.bytes(m).empty());
}

TEST(FlashFile, AFileThatCannotBeWrittenIsReportedOnStderr) {
    std::string path = "/nonexistent-dir/flash.bin";
    Rig rig("flash=" + path);
    ::testing::internal::CaptureStderr();
    rig.model->finish();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string(program_invocation_short_name) + ": cannot write modem flash to " +
                       path + ": No such file or directory\n");
}

TEST(FlashFile, UntouchedFlashHoldsTheOldFirmware) {
    std::string path = ::testing::TempDir() + "modem_flash_old.bin";
    Rig rig("flash=" + path);
    rig.model->finish();
    std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(file.size(), modem::kFlashSize);
    for (uint32_t a = 0; a < modem::kFlashSize; a += 997) {
        ASSERT_EQ(file[a], Model::old_firmware(a)) << a;
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace modem_test
