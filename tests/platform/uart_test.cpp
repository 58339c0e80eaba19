// The 8250/16450 behind COM2: transmitter timing, interrupt identification,
// OUT2, receive errors, the divisor latch and addresses with no UART.
#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/machine_fixture.h"
#include "tests/platform/wire_oracle.h"

namespace {

using emu::bit_times;
using emu::Nanos;

// The PC maps IRQ 0 to 7 to vectors 08h to 0Fh, so COM2's IRQ 3 arrives at 0Bh.
constexpr uint8_t kVector = 0x08 + 3;
// A clear bit opens a line: F4 is 1111 0100, with bits 0, 1 and 3 clear.
constexpr uint8_t kMaskCom2Open = 0xF4;  // IRQ 0, 1 and 3 open

struct Rate {
    uint16_t divisor;
    uint32_t rate;
};
// Rate is 115,200 divided by the divisor, for example 115,200 / 6 = 19,200. Entry 12 is also the
// divisor in force after reset.
const Rate kRates[] = {{1, 115200}, {2, 57600}, {3, 38400}, {6, 19200}, {12, 9600}};

class Uart : public MachineTest {};

TEST_F(Uart, ResetStateHasAnEmptyTransmitterAndNothingPending) {
    EXPECT_EQ(reg(uart::kLsr), uart::kLsrThre | uart::kLsrTemt);
    // Bit 0 of IIR is inverted: set means that no interrupt is pending.
    EXPECT_EQ(reg(uart::kIir), 0x01);
    EXPECT_EQ(reg(uart::kIer), 0x00);
    EXPECT_EQ(reg(uart::kMsr), 0xB0);  // CTS, DSR and DCD on
}

TEST_F(Uart, ThreComesBackOneBitTimeAfterTheWriteAndTheByteEndsTenBitsLater) {
    for (const Rate& r : kRates) {
        SCOPED_TRACE(r.rate);
        set_divisor(r.divisor);
        peer.clear();
        const Nanos t0 = machine.now();
        reg(uart::kThr, 0x41);
        EXPECT_EQ(reg(uart::kLsr) & (uart::kLsrThre | uart::kLsrTemt), 0);
        const Nanos moved = t0 + bit_times(1, r.rate);
        // Looking one nanosecond before and then exactly at the deadline pins the change to a
        // single instant. The same pair of checks is used below for the end of the frame.
        machine.run_until(moved - 1);
        EXPECT_EQ(reg(uart::kLsr) & uart::kLsrThre, 0);
        machine.run_until(moved);
        // THRE alone means THR is free while the byte is still in the shift register. TEMT joins
        // it when the stop bit is over.
        EXPECT_EQ(reg(uart::kLsr) & (uart::kLsrThre | uart::kLsrTemt), uart::kLsrThre);
        const Nanos end = moved + bit_times(10, r.rate);
        machine.run_until(end - 1);
        EXPECT_TRUE(peer.received().empty());
        machine.run_until(end);
        ASSERT_EQ(peer.received().size(), 1u);
        EXPECT_EQ(peer.received()[0].at, end);
        EXPECT_EQ(peer.received()[0].byte, 0x41);
        EXPECT_EQ(peer.received()[0].rate, r.rate);
        EXPECT_EQ(reg(uart::kLsr) & uart::kLsrTemt, uart::kLsrTemt);
        run_for(emu::kSecond / 100);
    }
}

TEST_F(Uart, ByteWrittenWhileAnotherShiftsMovesInWhenThatOneEnds) {
    const uint32_t rate = 9600;
    const Nanos t0 = machine.now();
    reg(uart::kThr, 0x01);
    const Nanos moved = t0 + bit_times(1, rate);
    machine.run_until(moved);
    reg(uart::kThr, 0x02);
    EXPECT_EQ(reg(uart::kLsr) & uart::kLsrThre, 0);
    const Nanos first_end = moved + bit_times(10, rate);
    machine.run_until(first_end - 1);
    EXPECT_EQ(reg(uart::kLsr) & uart::kLsrThre, 0);
    machine.run_until(first_end);
    // The second byte moves over at the very instant the first one ends, so the one-bit wait
    // applies only when the shift register was idle. THR is free again, but TEMT stays clear.
    EXPECT_EQ(reg(uart::kLsr) & (uart::kLsrThre | uart::kLsrTemt), uart::kLsrThre);
    machine.run_until(first_end + bit_times(10, rate));
    ASSERT_EQ(peer.received_bytes(), (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_EQ(peer.received()[1].at, first_end + bit_times(10, rate));
}

// A driver that refills THR at each transmitter-empty interrupt.
std::vector<uint8_t> to_send;
// Index of the next byte for the ISR to write. The test sends to_send[0] itself, so it sets this
// to 1 before the first interrupt.
size_t sent = 0;
// Loops until IIR reports nothing pending, because an edge-triggered PIC sees no new edge while a
// cause keeps the line up. Reading 0x02 from IIR already clears the transmitter cause, so the loop
// also ends when there is no byte left to write. EOI comes last.
void transmit_isr() {
    for (;;) {
        uint8_t iir = pc::in(0x2F8 + uart::kIir);
        if (iir & 1) break;
        if (iir == 0x02 && sent < to_send.size()) {
            pc::out(0x2F8 + uart::kThr, to_send[sent]);
            sent = sent + 1;
        }
    }
    pc::out(kPicCommand, kEoi);
}

TEST_F(Uart, InterruptDrivenStreamLeavesNoGapsOnTheWire) {
    for (const Rate& r : kRates) {
        SCOPED_TRACE(r.rate);
        set_divisor(r.divisor);
        peer.clear();
        to_send.clear();
        // The cast wraps modulo 256, so i = 37 gives 259, stored as 3.
        for (int i = 0; i < 200; ++i) to_send.push_back(static_cast<uint8_t>(i * 7));
        sent = 1;
        pc::set_vector(kVector, transmit_isr);
        reg(uart::kMcr, uart::kMcrOut2);
        pc::out(kPicMask, kMaskCom2Open);
        const Nanos t0 = machine.now();
        // THR is filled before the interrupt is enabled. The other way round, the IER write would
        // find THR empty and interrupt at once, and the ISR would send to_send[1] ahead of
        // to_send[0].
        reg(uart::kThr, to_send[0]);
        reg(uart::kIer, 0x02);
        // One bit time for the first move plus 200 frames of ten bits, 2,001 bit times in all.
        machine.run_until(t0 + bit_times(1 + 10 * 200, r.rate) + 1);
        ASSERT_EQ(peer.received_bytes(), to_send);
        for (size_t i = 0; i < peer.received().size(); ++i) {
            // Byte i must end exactly i + 1 frames after the first start bit. A single late refill
            // would shift that byte and those after it.
            ASSERT_EQ(peer.received()[i].at, t0 + bit_times(1, r.rate) +
                                                 bit_times(10, r.rate) * static_cast<Nanos>(i + 1));
        }
        // Keeps the ISR from running while the next round changes the divisor and rebuilds to_send
        // and sent.
        reg(uart::kIer, 0x00);
    }
}

// Overrun, received data and the THRE latch all pending at once.
void make_all_pending(MachineTest& t, emu::ScriptedPeer& peer, emu::Machine& machine) {
    (void)t;
    // Nothing reads RBR during these two frames, so 0x22 replaces 0x11 and sets the overrun bit.
    // THR has been empty since reset, and the transmitter cause appears once the caller writes IER
    // with bit 1 set.
    peer.send({0x11, 0x22}, 9600);
    machine.run_until(machine.now() + bit_times(20, 9600));
}

TEST_F(Uart, InterruptIdentificationFollowsPriorityAndEachReadClearsItsCause) {
    make_all_pending(*this, peer, machine);
    // Enables all four causes. IIR then names them by priority: 6 for line status, 4 for received
    // data, 2 for transmitter empty. Modem status has nothing to report here.
    reg(uart::kIer, 0x0F);
    EXPECT_EQ(reg(uart::kIir), 0x06);
    // Reading LSR is what clears the line status cause; reading IIR as 6 did not. In the same way,
    // code 4 goes away with the RBR read.
    EXPECT_EQ(reg(uart::kLsr) & (uart::kLsrDataReady | uart::kLsrOverrun),
              uart::kLsrDataReady | uart::kLsrOverrun);
    EXPECT_EQ(reg(uart::kIir), 0x04);
    EXPECT_EQ(reg(uart::kRbr), 0x22);
    EXPECT_EQ(reg(uart::kIir), 0x02);
    EXPECT_EQ(reg(uart::kIir), 0x01);  // the read that reported 2 cleared it
}

TEST_F(Uart, InterruptIdentificationOnlyReportsEnabledCauses) {
    struct Row {
        uint8_t ier;
        uint8_t iir;
    };
    // Each IER write with bit 1 re-arms the transmitter-empty cause (THR is empty).
    const Row rows[] = {{0x0F, 0x06}, {0x04, 0x06}, {0x03, 0x04}, {0x01, 0x04},
                        {0x02, 0x02}, {0x00, 0x01}, {0x08, 0x01}, {0x0A, 0x02}};
    make_all_pending(*this, peer, machine);
    // LSR and RBR are never read in this loop, so overrun and data stay pending through all rows,
    // and IER alone decides what IIR shows. That is why 0x00 still gives 0x01, and 0x03 gives 0x04
    // because data outranks the transmitter.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ier);
        reg(uart::kIer, row.ier);
        EXPECT_EQ(reg(uart::kIir), row.iir);
    }
}

// An IIR read that returns 2 also clears the cause, so the reads below change state and cannot be
// reordered or repeated freely.
TEST_F(Uart, IerWriteWithBitOneRearmsTransmitterEmptyOnlyWhileThrIsEmpty) {
    reg(uart::kIer, 0x02);
    EXPECT_EQ(reg(uart::kIir), 0x02);
    EXPECT_EQ(reg(uart::kIir), 0x01);
    reg(uart::kIer, 0x02);  // the same value again still re-arms
    EXPECT_EQ(reg(uart::kIir), 0x02);
    reg(uart::kThr, 0x55);  // writing THR clears the cause
    EXPECT_EQ(reg(uart::kIir), 0x01);
    reg(uart::kIer, 0x02);  // THR full: nothing to re-arm
    EXPECT_EQ(reg(uart::kIir), 0x01);
    run_for(bit_times(1, 9600));  // moved into the shift register: THR empty again
    EXPECT_EQ(reg(uart::kIir), 0x02);
}

int irq3_count = 0;
// The IIR read clears a transmitter cause and the RBR read clears a data cause. Line status would
// need an LSR read and would keep this loop going, so tests using this handler enable only IER
// bits 0 and 1.
void counting_isr() {
    irq3_count = irq3_count + 1;
    while (!(pc::in(0x2F8 + uart::kIir) & 1)) pc::in(0x2F8 + uart::kRbr);
    pc::out(kPicCommand, kEoi);
}

TEST_F(Uart, Out2GatesTheInterruptLineToThePic) {
    irq3_count = 0;
    pc::set_vector(kVector, counting_isr);
    pc::out(kPicMask, kMaskCom2Open);
    reg(uart::kMcr, 0x03);  // DTR and RTS, no OUT2
    // THR is empty, so this makes a cause pending inside the UART at once. With OUT2 off, the PIC
    // must not see it.
    reg(uart::kIer, 0x02);
    EXPECT_EQ(machine.pic_requests() & 0x08, 0);
    EXPECT_EQ(irq3_count, 0);
    // 0x0B adds OUT2 (bit 3). The waiting cause reaches the PIC and the handler has run by the
    // time this write returns.
    reg(uart::kMcr, 0x0B);
    EXPECT_EQ(irq3_count, 1);

    // OUT2 goes off before the receive interrupt is enabled, so the byte below arrives with the
    // line to the PIC cut.
    reg(uart::kMcr, 0x03);
    reg(uart::kIer, 0x01);
    peer.send({0x42}, 9600);
    run_for(bit_times(10, 9600));
    EXPECT_EQ(irq3_count, 1);
    // Reading code 4 leaves the data cause pending, so turning OUT2 on again still delivers the
    // interrupt.
    EXPECT_EQ(reg(uart::kIir), 0x04);  // pending in the UART all the same
    reg(uart::kMcr, 0x0B);
    EXPECT_EQ(irq3_count, 2);
}

TEST_F(Uart, ByteArrivingWhileRbrIsFullOverrunsAndTakesItsPlace) {
    peer.send({0x11, 0x22, 0x33}, 9600);
    run_for(bit_times(30, 9600));
    EXPECT_EQ(reg(uart::kLsr) & (uart::kLsrDataReady | uart::kLsrOverrun),
              uart::kLsrDataReady | uart::kLsrOverrun);
    EXPECT_EQ(reg(uart::kLsr) & uart::kLsrOverrun, 0);  // reading LSR cleared it
    // Two bytes were lost but there is one overrun bit, and the newest byte is the survivor. Data
    // ready stays set until this read.
    EXPECT_EQ(reg(uart::kRbr), 0x33);
    EXPECT_EQ(reg(uart::kLsr) & uart::kLsrDataReady, 0);
}

TEST_F(Uart, BytesReadInTimeNeverOverrun) {
    peer.send({0x11, 0x22, 0x33}, 9600);
    std::vector<uint8_t> got;
    for (int i = 0; i < 3; ++i) {
        run_for(bit_times(10, 9600));
        // LSR is read once into a local because the read itself clears the error bits; a second
        // read could miss an overrun.
        uint8_t lsr = reg(uart::kLsr);
        EXPECT_EQ(lsr & uart::kLsrOverrun, 0);
        if (lsr & uart::kLsrDataReady) got.push_back(reg(uart::kRbr));
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{0x11, 0x22, 0x33}));
}

TEST_F(Uart, RateMismatchGarblesTheByteAndAZeroStopSampleIsAFramingError) {
    struct Row {
        uint8_t sent;
        uint32_t sent_rate;
        uint16_t divisor;
        uint8_t got;
        // Whether the receiver's stop sample reads 0. With 0x00 sent at half its rate, the ten
        // samples cover the start bit and four data bits, all 0, so it does.
        bool framing;
    };
    // Worked out from the waveform: a receiver twice as fast reads each of
    // the first four bits twice; one twice as slow reads bits 2, 4, 6, stop.
    const Row rows[] = {
        {0x00, 9600, 6, 0x00, true},    {0x0F, 9600, 6, 0xFE, false},
        {0x00, 19200, 12, 0xF8, false}, {0x54, 19200, 12, 0xFF, false},
        {0xA5, 57600, 2, 0xA5, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sent);
        set_divisor(row.divisor);
        peer.send({row.sent}, row.sent_rate);
        // Ten bits at the sender's rate are enough even when the receiver is slower: the byte is
        // in RBR when the sender's frame ends.
        run_for(bit_times(10, row.sent_rate));
        uint8_t lsr = reg(uart::kLsr);
        ASSERT_TRUE(lsr & uart::kLsrDataReady);
        EXPECT_EQ((lsr & uart::kLsrFraming) != 0, row.framing);
        EXPECT_EQ(reg(uart::kRbr), row.got);
    }
}

TEST_F(Uart, DivisorTakesEffectOnlyWhenDlabIsCleared) {
    // Set to a nonzero value first, so that the DLM write of 0 at the same offset would show if it
    // reached IER.
    reg(uart::kIer, 0x01);
    reg(uart::kLcr, 0x83);
    reg(uart::kDll, 6);
    reg(uart::kDlm, 0);
    EXPECT_TRUE(peer.rate_changes().empty());
    EXPECT_EQ(reg(uart::kDll), 6);  // offsets 0 and 1 reach the latch
    EXPECT_EQ(reg(uart::kDlm), 0);
    reg(uart::kLcr, 0x03);
    EXPECT_EQ(reg(uart::kIer), 0x01);  // IER untouched by the latch writes
    ASSERT_EQ(peer.rate_changes().size(), 1u);
    EXPECT_EQ(peer.rate_changes()[0].second, 19200u);
    EXPECT_EQ(peer.rate_changes()[0].first, machine.now());
    reg(uart::kThr, 0x5A);
    // Eleven bit times: one in THR and ten for the frame.
    run_for(bit_times(11, 19200));
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0].rate, 19200u);
}

TEST_F(Uart, HalfWrittenDivisorIsNeverUsed) {
    reg(uart::kThr, 0x77);  // goes out while the latch is open
    reg(uart::kLcr, 0x83);
    // With the high half still 0, the latch now holds 128, which would mean 900 bit/s. The byte on
    // the wire must end at 9,600 all the same.
    reg(uart::kDll, 0x80);  // low half of 384 (300 bit/s)
    run_for(bit_times(11, 9600));
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0].rate, 9600u);
    // Completes 0x0180 = 384, and 115,200 / 384 = 300. The peer hears of it only when DLAB is
    // cleared below.
    reg(uart::kDlm, 0x01);
    EXPECT_TRUE(peer.rate_changes().empty());
    reg(uart::kLcr, 0x03);
    ASSERT_EQ(peer.rate_changes().size(), 1u);
    EXPECT_EQ(peer.rate_changes()[0].second, 300u);
}

TEST_F(Uart, ReloadingTheSameDivisorIsNoRateChange) {
    // 12 is already the divisor after reset, so the peer is told nothing.
    set_divisor(12);
    EXPECT_TRUE(peer.rate_changes().empty());
    set_divisor(2);
    set_divisor(2);
    ASSERT_EQ(peer.rate_changes().size(), 1u);
    EXPECT_EQ(peer.rate_changes()[0].second, 57600u);
}

TEST_F(Uart, DivisorZeroCountsAs65536) {
    set_divisor(0);
    ASSERT_EQ(peer.rate_changes().size(), 1u);
    // The quotient is about 1.76 and is truncated to 1.
    EXPECT_EQ(peer.rate_changes()[0].second, 1u);  // 115,200 / 65,536
}

TEST_F(Uart, RateChangeActsAtOnceOnTheByteShiftingOut) {
    reg(uart::kThr, 0x10);
    // One bit time in THR and four on the wire, so the change lands inside the frame. The peer is
    // then given the new rate for the whole byte.
    run_for(bit_times(5, 9600));
    set_divisor(6);
    run_for(bit_times(11, 9600));
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0].rate, 19200u);
}

// A rate change while a byte shifts out: the bits sent so far went at the old
// rate, the rest go at the new one, and a receiver reads what that wire holds.
TEST_F(Uart, RateChangeInsideAFrameSendsTheRestAtTheNewRate) {
    struct Pair {
        uint16_t from_divisor, to_divisor;
        uint32_t from, to;
    };
    const Pair pairs[] = {
        {12, 6, 9600, 19200}, {6, 12, 19200, 9600}, {12, 1, 9600, 115200}, {1, 12, 115200, 9600}};
    const uint8_t kByte = 0x35;
    for (const Pair& pair : pairs) {
        // Bits counted from the start bit's edge. 0 changes the rate as the frame begins and 10 as
        // it ends, so both give a frame at a single rate; 2, 5 and 9 split it.
        for (int bits : {0, 2, 5, 9, 10}) {
            SCOPED_TRACE(::testing::Message()
                         << pair.from << " -> " << pair.to << " after " << bits << " bits");
            set_divisor(pair.from_divisor);
            peer.clear();
            reg(uart::kThr, kByte);
            const Nanos start = machine.now() + bit_times(1, pair.from);  // the start bit's edge
            machine.run_until(start + bit_times(bits, pair.from));
            const Nanos change = machine.now();
            set_divisor(pair.to_divisor);
            // About 67 ms, far longer than any frame here, so the byte is complete and the line
            // idle before the next case.
            run_for(bit_times(20, 300));
            ASSERT_EQ(peer.received().size(), 1u);
            const emu::ScriptedPeer::Received& got = peer.received()[0];
            const emu::Frame& frame = got.frame;
            EXPECT_EQ(frame.byte, kByte);
            if (bits == 0 || bits == 10) {  // the whole frame at one rate
                EXPECT_FALSE(frame.two_rates());
                EXPECT_EQ(frame.rate, bits == 0 ? pair.to : pair.from);
                EXPECT_EQ(got.at, bits == 0 ? start + bit_times(10, pair.to)
                                            : start + bit_times(10, pair.from));
            } else {
                EXPECT_TRUE(frame.two_rates());
                EXPECT_EQ(frame.first_rate, pair.from);
                EXPECT_EQ(frame.rate, pair.to);
                // The position is counted in sixteenths of a bit, so two bits are 32 of the
                // frame's 160.
                EXPECT_EQ(frame.change, 16 * bits);
                EXPECT_EQ(frame.change_at, change);
                // What is left goes at the new rate. Two bits into a change from 9,600 to 19,200,
                // 128 sixteenths remain: eight bits at 19,200, about 416.7 microseconds.
                EXPECT_EQ(got.at, change + (160 - 16 * bits) * emu::kSecond / (16 * pair.to));
            }
            // The frame is read back at both rates and compared with the oracle, which works from
            // the list of edges rather than from the receiver model.
            for (uint32_t receiver : {pair.from, pair.to}) {
                bool stop = false, want_stop = false;
                uint8_t want =
                    wire_oracle::read(kByte, pair.from, pair.to, 16 * bits, receiver, &want_stop);
                EXPECT_EQ(emu::receive(frame, receiver, &stop), want) << "read at " << receiver;
                EXPECT_EQ(stop, want_stop) << "read at " << receiver;
            }
            // What the wire does that relabelling the byte would not: a peer
            // already at the new rate loses a byte changed early, one still
            // at the old rate keeps a byte changed just before its stop bit.
            if (bits == 2) {
                EXPECT_NE(emu::receive(frame, pair.to, nullptr), kByte);
            }
            if (bits == 9) {
                bool stop = false;
                EXPECT_EQ(emu::receive(frame, pair.from, &stop), kByte);
                EXPECT_TRUE(stop);
            }
            if (bits == 0) {
                EXPECT_EQ(emu::receive(frame, pair.to, nullptr), kByte);
            }
            if (bits == 10) {
                EXPECT_EQ(emu::receive(frame, pair.from, nullptr), kByte);
            }
        }
    }
}

// A line end that keeps only a rate (the modem model, a host device) is
// handed what a receiver at the new rate reads off the wire.
TEST(RateChangeInsideAFrame, LineEndWithOnlyARateGetsWhatTheNewRateReads) {
    struct PlainEnd : emu::LineEnd {
        // Gets a byte and one rate, with no sign that the frame was split, so the byte has to be
        // converted before this call.
        void from_pc(uint8_t byte, uint32_t rate) override { got.push_back({byte, rate}); }
        std::vector<std::pair<uint8_t, uint32_t>> got;
    } end;
    emu::Machine machine;
    machine.wire(1, &end);
    pc::out(0x3F8, 0x35);  // 9,600 from reset
    // One bit time in THR, then the start bit and data bit 0. The rate thus changes 32 sixteenths
    // into the frame, the figure passed to the oracle below.
    machine.run_until(bit_times(1, 9600) + bit_times(2, 9600));
    pc::out(0x3F8 + uart::kLcr, uart::kLcrDlab);
    pc::out(0x3F8 + uart::kDll, 6);
    pc::out(0x3F8 + uart::kLcr, 0);
    machine.run_until(emu::kSecond);
    ASSERT_EQ(end.got.size(), 1u);
    // The start bit and bit 0 of 0x35 each last two samples at 19,200. The data samples are 0, 1,
    // 1, 0, 1, 0, 1, 1 from the lowest bit up, which is 0xD6.
    EXPECT_EQ(end.got[0].first, wire_oracle::read(0x35, 9600, 19200, 32, 19200, nullptr));
    EXPECT_NE(end.got[0].first, 0x35);
    EXPECT_EQ(end.got[0].second, 19200u);
}

TEST_F(Uart, PlainRegistersAndNoFifos) {
    reg(uart::kScr, 0x5A);
    EXPECT_EQ(reg(uart::kScr), 0x5A);
    reg(uart::kFcr, 0xC7);  // a 16550 would turn its FIFOs on
    EXPECT_EQ(reg(uart::kIir), 0x01);
    // 0x1B leaves DLAB clear, so offset 1 still reaches IER at the end of this test.
    reg(uart::kLcr, 0x1B);
    EXPECT_EQ(reg(uart::kLcr), 0x1B);
    // MCR keeps its low five bits, and IER below its low four; the others read back as 0.
    reg(uart::kMcr, 0xFF);
    EXPECT_EQ(reg(uart::kMcr), 0x1F);
    reg(uart::kIer, 0xF0);
    EXPECT_EQ(reg(uart::kIer), 0x00);
}

// At file scope because the callback is a plain function with no context argument. It outlives the
// test, so the test clears it first.
std::vector<int> unwired;
void tell_unwired(int com) {
    unwired.push_back(com);
}

TEST(UnwiredPort, ReadsFfIgnoresWritesAndIsToldOncePerPort) {
    unwired.clear();
    emu::Machine machine;
    machine.on_unwired_access(tell_unwired);
    // Two rounds of eight offsets, each written and read, make 32 accesses to COM1 but a single
    // report.
    for (int round = 0; round < 2; ++round) {
        for (uint16_t offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE(offset);
            pc::out(0x3F8 + offset, 0x00);
            EXPECT_EQ(pc::in(0x3F8 + offset), 0xFF);
        }
    }
    EXPECT_EQ(unwired, std::vector<int>{1});
    EXPECT_EQ(pc::in(0x3E8 + 5), 0xFF);
    EXPECT_EQ(pc::in(0x2E8 + 2), 0xFF);
    EXPECT_EQ(pc::in(0x378), 0xFF);  // no device at all: no COM port to tell of
    EXPECT_EQ(unwired, (std::vector<int>{1, 3, 4}));
}

TEST(ComPorts, StandardBasesAndIrqLines) {
    EXPECT_EQ(emu::Machine::com_base(1), 0x3F8);
    EXPECT_EQ(emu::Machine::com_base(2), 0x2F8);
    EXPECT_EQ(emu::Machine::com_base(3), 0x3E8);
    EXPECT_EQ(emu::Machine::com_base(4), 0x2E8);
    const int irqs[4] = {4, 3, 4, 3};
    for (int com = 1; com <= 4; ++com) {
        SCOPED_TRACE(com);
        emu::ScriptedPeer peer;
        emu::Machine machine;
        machine.wire(com, &peer);
        uint16_t base = emu::Machine::com_base(com);
        // With interrupts disabled the request stays in the PIC, where pic_requests() can show it,
        // instead of being delivered.
        pc::disable();
        pc::out(base + uart::kMcr, uart::kMcrOut2);
        pc::out(base + uart::kIer, 0x02);
        // The whole register is compared, so a request on any other line fails too. COM1 expects 1
        // << 4, which is 0x10.
        EXPECT_EQ(machine.pic_requests(), 1 << irqs[com - 1]);
        // Withdraws the cause before the line is moved, so the next check finds bit 5 alone and
        // nothing left from the old IRQ.
        pc::out(base + uart::kIer, 0x00);
        machine.set_irq(com, 5);
        pc::out(base + uart::kIer, 0x02);
        EXPECT_EQ(machine.pic_requests(), 1 << 5);
        pc::enable();
    }
}

}  // namespace

namespace {

// A far end whose wire is slower than the PC's: it says when it is full,
// as a real serial device's line end does, and frees the UART itself.
class SlowWire : public emu::LineEnd {
  public:
    bool full = false;
    // Counts the calls to wire_full(), which shows whether the UART asks once per byte or keeps
    // polling.
    int asked = 0;
    std::vector<std::pair<Nanos, uint8_t>> got;
    bool paced_by_wire() const override { return true; }
    bool wire_full() override {
        asked = asked + 1;
        return full;
    }
    // The time recorded is when the byte is handed over, at the end of its stop bit.
    void from_pc(uint8_t byte, uint32_t) override {
        got.emplace_back(emu::Machine::current().now(), byte);
    }
    // Time advances first with full unchanged, so the wire stays busy right up to `when`. full is
    // cleared before wire_free(), so a question asked during that call already gets the new
    // answer.
    void free_at(Nanos when) {
        emu::Machine::current().run_until(when);
        full = false;
        port_->wire_free();
    }
};

TEST(WireHold, AByteWaitsInThrWhileTheFarEndsWireIsFullAndGoesOutWhenItFrees) {
    SlowWire wire;
    emu::Machine machine;
    machine.wire(2, &wire);
    const uint32_t rate = 9600;  // the reset divisor
    // 0 means THR holds a byte, THRE alone means one is shifting out with THR free, and both bits
    // mean the transmitter is idle.
    auto lsr = [] { return pc::in(0x2F8 + uart::kLsr) & (uart::kLsrThre | uart::kLsrTemt); };

    wire.full = true;
    const Nanos t0 = machine.now();
    pc::out(0x2F8 + uart::kThr, 0x41);
    machine.run_until(t0 + emu::kSecond);
    EXPECT_EQ(wire.asked, 1) << "asked as the byte would move into the shift register";
    EXPECT_TRUE(wire.got.empty());
    EXPECT_EQ(lsr(), 0) << "THR still holds the byte";

    const Nanos freed = t0 + 2 * emu::kSecond;
    wire.free_at(freed);
    // The held byte moves over at the instant the wire frees, without another one-bit wait, so it
    // ends ten bit times after `freed`.
    EXPECT_EQ(lsr(), uart::kLsrThre) << "shifting out from the moment the wire freed";
    pc::out(0x2F8 + uart::kThr, 0x42);  // waits in THR behind it
    // A full wire stops only the next move into the shift register; 0x41, already shifting, still
    // ends on time.
    wire.full = true;                   // and the wire fills again
    const Nanos first_end = freed + bit_times(10, rate);
    machine.run_until(first_end + emu::kSecond);
    ASSERT_EQ(wire.got.size(), 1u);
    EXPECT_EQ(wire.got[0], std::make_pair(first_end, uint8_t{0x41}));
    EXPECT_EQ(lsr(), 0) << "the second byte is held at the first one's stop bit";

    const Nanos again = first_end + 3 * emu::kSecond;
    wire.free_at(again);
    machine.run_until(again + bit_times(10, rate));
    ASSERT_EQ(wire.got.size(), 2u);
    EXPECT_EQ(wire.got[1], std::make_pair(again + bit_times(10, rate), uint8_t{0x42}));
    EXPECT_EQ(lsr(), uart::kLsrThre | uart::kLsrTemt);
}

TEST(WireHold, AFreeWireNeverDelaysAByte) {
    SlowWire wire;
    emu::Machine machine;
    machine.wire(2, &wire);
    const Nanos t0 = machine.now();
    pc::out(0x2F8 + uart::kThr, 0x41);
    // At this instant the first byte has just left THR, so the second can be written without
    // overwriting it.
    machine.run_until(t0 + bit_times(1, 9600));
    pc::out(0x2F8 + uart::kThr, 0x42);
    machine.run_until(t0 + emu::kSecond);
    ASSERT_EQ(wire.got.size(), 2u);
    const Nanos first_end = t0 + bit_times(1, 9600) + bit_times(10, 9600);
    EXPECT_EQ(wire.got[0].first, first_end);
    EXPECT_EQ(wire.got[1].first, first_end + bit_times(10, 9600));
    // One question per byte, and the end times above are those of a wire that never holds anything
    // back.
    EXPECT_EQ(wire.asked, 2);
}

}  // namespace
