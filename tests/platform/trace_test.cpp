// The wire trace: one line per event, exact times.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/platform/machine_fixture.h"

namespace {

using emu::bit_times;

// Splits t into whole seconds and the nanoseconds left over, padding the second part with zeros to
// nine digits: 1 ns past two seconds gives "2.000000001". Expects t >= 0.
std::string at(emu::Nanos t) {
    char s[32];
    std::snprintf(s, sizeof s, "%lld.%09lld", static_cast<long long>(t / emu::kSecond),
                  static_cast<long long>(t % emu::kSecond));
    return s;
}

// Never needs to do anything; its address stands for a vector that is not the BIOS one.
void program_tick() {}

class Trace : public ::testing::Test {
  protected:
    Trace() : file(open_memstream(&text, &size)) {}
    // The stream is closed before the buffer is freed because open_memstream may still write to
    // the buffer until then. A test's machine is a local of the test body, so it is gone before
    // this runs.
    ~Trace() override {
        if (file != nullptr) std::fclose(file);
        std::free(text);
    }
    // text and size are brought up to date only by a flush or a close, so the flush must come
    // before they are read.
    std::string contents() {
        std::fflush(file);
        return std::string(text, size);
    }
    // text and size must stay declared above file. Members are initialised in this order, and
    // these initialisers would otherwise overwrite what open_memstream stored.
    char* text = nullptr;
    size_t size = 0;
    FILE* file;
};

TEST_F(Trace, VectorMaskRateAndBytesEachWay) {
    emu::ScriptedPeer peer;
    emu::Machine machine({emu::ClockKind::virtual_clock, file});
    machine.wire(2, &peer);
    const uint16_t base = 0x2F8;

    pc::Handler bios = pc::get_vector(0x1C);
    pc::set_vector(0x1C, program_tick);
    pc::out(kPicMask, 0xF4);
    pc::out(kPicMask, 0xF4);  // no change, no line
    pc::out(base + uart::kLcr, 0x83);
    pc::out(base + uart::kDll, 6);
    pc::out(base + uart::kDlm, 0);
    pc::out(base + uart::kLcr, 0x03);
    pc::out(base + uart::kThr, 0x41);
    // One bit time in THR, then a ten-bit frame: start, eight data bits, stop.
    const emu::Nanos tx_end = bit_times(1, 19200) + bit_times(10, 19200);
    machine.run_until(tx_end);

    peer.send({0x55}, 19200);
    const emu::Nanos rx1 = tx_end + bit_times(10, 19200);
    machine.run_until(rx1);
    peer.send({0x0F}, 9600);  // RBR still full: overrun, and garbled
    const emu::Nanos rx2 = rx1 + bit_times(10, 9600);
    machine.run_until(rx2);
    pc::in(base + uart::kRbr);
    // Nothing reads RBR after this byte, so it is still there when the last 0x0F ends at rx4, and
    // that line carries the overrun too.
    peer.send({0x33}, 19200);
    const emu::Nanos rx3 = rx2 + bit_times(10, 19200);
    machine.run_until(rx3);
    peer.send({0x0F}, 9600);  // garbled only
    const emu::Nanos rx4 = rx3 + bit_times(10, 9600);
    machine.run_until(rx4);
    pc::set_vector(0x1C, bios);

    const std::string zero = at(0);
    // 0x0F at half the receiver's rate gives start, 0, then ones: the start bit fills two samples,
    // so bit 0 reads 0 and the byte is FE.
    const std::string expected =
        zero + " vector 1C bios -> program\n" +  //
        zero + " mask FC -> F4\n" +              //
        zero + " COM2 rate 19200\n" +            //
        at(tx_end) + " COM2 tx 41 19200\n" +     //
        at(rx1) + " COM2 rx 55 19200\n" +        //
        at(rx2) + " COM2 rx 0F 9600 got FE overrun\n" + at(rx3) + " COM2 rx 33 19200\n" + at(rx4) +
        " COM2 rx 0F 9600 got FE overrun\n" + at(rx4) + " vector 1C program -> bios\n";
    EXPECT_EQ(contents(), expected);
}

TEST_F(Trace, ByteWhoseRateChangedWhileItShiftedOutCarriesBothRatesAndTheTime) {
    emu::ScriptedPeer peer;
    emu::Machine machine({emu::ClockKind::virtual_clock, file});
    machine.wire(2, &peer);
    const uint16_t base = 0x2F8;
    pc::out(base + uart::kThr, 0x41);  // 9,600 from reset
    const emu::Nanos change = bit_times(1, 9600) + bit_times(3, 9600);
    machine.run_until(change);
    pc::out(base + uart::kLcr, 0x83);
    pc::out(base + uart::kDll, 1);
    pc::out(base + uart::kDlm, 0);
    pc::out(base + uart::kLcr, 0x03);
    // Start bit and two data bits are out, so seven of the ten bits remain. Multiplying first
    // leaves one truncation, at the end.
    const emu::Nanos end = change + 7 * emu::kSecond / 115200;
    machine.run_until(end);
    machine.finish();  // hands the buffered byte lines to the file
    EXPECT_EQ(contents(), at(change) + " COM2 rate 115200\n" + at(end) +
                              " COM2 tx 41 115200 from 9600 at " + at(change) + "\n");
}

TEST_F(Trace, TimeHasNineDecimalsAfterWholeSeconds) {
    emu::Machine machine({emu::ClockKind::virtual_clock, file});
    machine.run_until(12 * emu::kSecond + 345678901);
    pc::out(kPicMask, 0xB8);
    // Written out as a literal, so the format is checked without relying on at().
    EXPECT_EQ(contents(), "12.345678901 mask FC -> B8\n");
}

TEST(TraceOff, NoTraceFileMeansNothingIsWritten) {
    emu::ScriptedPeer peer;
    emu::Machine machine;
    machine.wire(1, &peer);
    pc::out(kPicMask, 0xE4);
    pc::out(0x3F8, 0x12);
    machine.run_until(emu::kSecond);
    EXPECT_EQ(peer.received_bytes(), std::vector<uint8_t>{0x12});
}

}  // namespace
