// The 8250/16450 UART behind each COM port: the wire's frame, the ports the
// PC gives the four COM ports, the register map and bits, and the chip.
#pragma once

#include <cstdint>

#include "platform/emu.h"
#include "platform/pic.h"

namespace emu {

// The PC's COM ports: base addresses and the IRQ each is wired to.
constexpr uint16_t kComBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int kStandardIrq[4] = {4, 3, 4, 3};

// The 8250/16450 behind one COM port. Fixed wiring (number, base, IRQ) apart
// from the registers and the hidden latches.
class Uart : public Port {
  public:
    // Register offsets from the base address.
    static constexpr int kRbr = 0;  // read: received byte (DLAB 0)
    static constexpr int kThr = 0;  // write: byte to send (DLAB 0)
    static constexpr int kDll = 0;  // divisor latch low (DLAB 1)
    static constexpr int kIer = 1;  // interrupt enable (DLAB 0)
    static constexpr int kDlm = 1;  // divisor latch high (DLAB 1)
    static constexpr int kIir = 2;  // read: interrupt identification
    static constexpr int kFcr = 2;  // write: FIFO control (a 16550's; ignored here)
    static constexpr int kLcr = 3;  // line control
    static constexpr int kMcr = 4;  // modem control
    static constexpr int kLsr = 5;  // line status
    static constexpr int kMsr = 6;  // modem status
    static constexpr int kScr = 7;  // scratch

    // IER bits.
    static constexpr uint8_t kIerReceived = 0x01;     // received data available
    static constexpr uint8_t kIerTransmitter = 0x02;  // transmitter holding register empty
    static constexpr uint8_t kIerLineStatus = 0x04;   // receiver line status
    static constexpr uint8_t kIerModemStatus = 0x08;  // modem status change
    static constexpr uint8_t kIerMask = 0x0F;         // bits 4-7 read 0 on the 8250

    // IIR values (bits 6-7 always 0: no FIFOs).
    static constexpr uint8_t kIirNone = 0x01;         // nothing pending
    static constexpr uint8_t kIirModemStatus = 0x00;  // lowest priority
    static constexpr uint8_t kIirTransmitter = 0x02;
    static constexpr uint8_t kIirReceived = 0x04;
    static constexpr uint8_t kIirLineStatus = 0x06;  // highest priority

    // LCR bits.
    static constexpr uint8_t kLcrDlab = 0x80;  // offsets 0 and 1 reach the divisor latch

    // MCR bits.
    static constexpr uint8_t kMcrDtr = 0x01;
    static constexpr uint8_t kMcrRts = 0x02;
    static constexpr uint8_t kMcrOut2 = 0x08;  // connects the interrupt output to the 8259A
    static constexpr uint8_t kMcrMask = 0x1F;  // bits 5-7 read 0

    // LSR bits.
    static constexpr uint8_t kLsrDataReady = 0x01;
    static constexpr uint8_t kLsrOverrun = 0x02;
    static constexpr uint8_t kLsrParity = 0x04;
    static constexpr uint8_t kLsrFraming = 0x08;
    static constexpr uint8_t kLsrBreak = 0x10;
    static constexpr uint8_t kLsrErrors = 0x1E;  // bits 1-4, cleared by reading LSR
    static constexpr uint8_t kLsrThre = 0x20;    // transmitter holding register empty
    static constexpr uint8_t kLsrTemt = 0x40;    // holding and shift register both empty

    // MSR bits.
    static constexpr uint8_t kMsrDeltas = 0x0F;  // change bits, cleared by reading MSR
    static constexpr uint8_t kMsrCts = 0x10;
    static constexpr uint8_t kMsrDsr = 0x20;
    static constexpr uint8_t kMsrDcd = 0x80;

    static constexpr uint32_t kClockRate = 115200;  // rate at divisor 1
    // Power-on divisor: the chip's latch is undefined at reset; we start at
    // 9,600 bit/s (divisor 12) so that a line end always sees a real rate.
    static constexpr uint32_t kResetDivisor = 12;

    Uart(Machine::Impl& machine, int number);

    // Port, for the line end.
    void to_pc(uint8_t byte, uint32_t rate) override;
    void frame_to_pc(const Frame& frame) override;
    uint32_t pc_rate() const override { return rate_; }
    int number() const override { return number_; }
    uint16_t base() const { return base_; }
    [[gnu::cold]] void wire_free() override;  // a device's wire only: off the byte path

    uint8_t read(int offset);
    void write(int offset, uint8_t value);
    // The handler's IIR read, and its THR write while DLAB is clear
    // (thr_open()): read() and write() at those offsets.
    uint8_t read_iir() {
        uint8_t value = iir_;
        if (value != kIirTransmitter) return value;
        thre_pending_ = false;
        // iir_ is what identify() gave at the last change, so no cause above
        // the transmitter's is pending: only a modem status change can be
        // left, and with it the output stays as it is.
        if ((ier_ & kIerModemStatus) && (msr_ & kMsrDeltas)) {
            iir_ = kIirModemStatus;
            return value;
        }
        iir_ = kIirNone;
        if (irq_high_) {
            irq_high_ = false;
            pic_.lower(irq_, source_);
        }
        return value;
    }
    bool thr_open() const { return !(lcr_ & kLcrDlab); }
    void write_thr(uint8_t value) {
        thr_ = value;
        lsr_ &= ~(kLsrThre | kLsrTemt);  // neither bit takes part in identify()
        if (!shifting_ && !(off_short_ & kMoving) && !held_) [[unlikely]]
            start_moving();
        if (!thre_pending_) return;
        thre_pending_ = false;
        update_irq_out_of_line();
    }
    // Every register but IIR and THR, out of the handler's line.
    [[gnu::noinline]] uint8_t read_other(int offset);
    [[gnu::noinline]] void write_other(int offset, uint8_t value);

    void wire(LineEnd* end);
    void set_irq(int irq);
    LineEnd* end() const { return end_; }
    // THR or the shift register still holds a byte (LSR TEMT clear).
    bool sending() const { return !(lsr_ & kLsrTemt); }
    bool held() const { return held_; }  // a byte waits for the far end's wire
    int irq() const { return irq_; }
    // The interrupt output can go high at all: some cause enabled in IER and
    // OUT2 set. Only the program changes either.
    bool may_interrupt() const { return (ier_ & kIerMask) && (mcr_ & kMcrOut2); }
    bool irq_high() const { return irq_high_; }
    Nanos frame_time() const { return frame_time_; }

    // The byte path's short way (Machine::Impl::halt): the UART whose
    // transmitter `timer` is, when its event ends a stop bit with the next
    // byte waiting in THR, no rate change in the frame and nothing pacing
    // the far end; else null, and the event runs as any other.
    [[gnu::always_inline]] static Uart* plain_stop_bit(const Timer& timer);
    // That event, as transmitter_event runs it but with no trace written
    // (the caller sees to that), its timer first on the table and left there.
    [[gnu::always_inline]] void end_plain_stop_bit(Nanos at);
    uint8_t source() const { return source_; }

  private:
    static void transmitter_event(void* self);
    // The IIR value the state gives now.
    uint8_t identify() const {
        if ((ier_ & kIerLineStatus) && (lsr_ & kLsrErrors)) return kIirLineStatus;
        if ((ier_ & kIerReceived) && (lsr_ & kLsrDataReady)) return kIirReceived;
        if ((ier_ & kIerTransmitter) && thre_pending_) return kIirTransmitter;
        if ((ier_ & kIerModemStatus) && (msr_ & kMsrDeltas)) return kIirModemStatus;
        return kIirNone;
    }
    // Works out the interrupt output (and iir_); call after every change of
    // IER, LSR, MSR, MCR or thre_pending_. The 8250's INTRPT output reaches
    // the bus only through OUT2 on the PC.
    void update_irq() {
        iir_ = identify();
        bool high = iir_ != kIirNone && (mcr_ & kMcrOut2);
        if (high == irq_high_) return;
        irq_high_ = high;
        drive(high);
    }
    void drive(bool high);  // the interrupt output to the 8259A
    [[gnu::noinline]] void update_irq_out_of_line();
    [[gnu::noinline]] void stop_bit_with_two_rates(uint8_t byte, Nanos at);
    // THR into the shift register: inline, for the byte path's short way.
    [[gnu::always_inline]] void start_shift(Nanos at);
    // THR into the shift register, unless the far end's wire is full: then
    // the byte waits in THR (THRE stays clear) until wire_free().
    void next_shift(Nanos at) {
        if (paced_ && end_->wire_full()) [[unlikely]] {
            held_ = true;
            return;
        }
        start_shift(at);
    }
    [[gnu::noinline]] void start_moving();
    [[gnu::noinline]] void rate_changes_in_frame(uint32_t rate);
    [[gnu::noinline]] void latch_divisor();

    // Fixed wiring.
    Machine::Impl& machine_;
    Pic& pic_;  // the machine's, for the handler's way inline
    const int number_;
    const uint8_t source_;
    const uint16_t base_;
    int irq_;
    LineEnd* end_ = nullptr;

    // Registers.
    uint8_t rbr_ = 0;
    uint8_t thr_ = 0;
    uint8_t ier_ = 0;
    uint8_t lcr_ = 0;
    uint8_t mcr_ = 0;
    uint8_t lsr_ = kLsrThre | kLsrTemt;
    uint8_t msr_ = kMsrCts | kMsrDsr | kMsrDcd;  // the far end always looks present
    uint8_t scr_ = 0;
    uint8_t dll_ = kResetDivisor & 0xFF;
    uint8_t dlm_ = kResetDivisor >> 8;

    // Hidden state.
    // Transmitter-empty interrupt pending. Set when THR empties (and again by
    // an IER write with bit 1 while THR is empty); cleared by writing THR or
    // by reading an IIR that reports it, so it cannot be read back from LSR.
    bool thre_pending_ = false;
    uint8_t tsr_ = 0;        // transmitter shift register
    bool shifting_ = false;  // a byte is in the shift register (its stop bit not ended)
    Nanos shift_start_ = 0;  // its start bit's falling edge
    // A rate change while it shifts out: the rate before, where in the frame
    // (sixteenths of a bit) and when. A second change in the same frame moves
    // the end again but is not recorded: the frame's rest counts at the last rate.
    uint32_t first_rate_ = 0;
    int change_ = 0;
    Nanos change_at_ = 0;
    // What keeps a stop bit's end off the short way (plain_stop_bit), as
    // bits, so that it takes one look with THRE.
    static constexpr uint8_t kPacedEnd = 1;  // no far end, or one its own wire paces
    static constexpr uint8_t kMoving = 2;    // THR waits a bit time to move into an idle TSR
    static constexpr uint8_t kTwoRates = 4;  // first_rate_ is set
    uint8_t off_short_ = kPacedEnd;
    bool paced_ = false;  // the far end's own wire paces it (LineEnd::paced_by_wire)
    bool held_ = false;   // THR waits for the far end's wire (LineEnd::wire_full)
    uint32_t rate_ = kClockRate / kResetDivisor;  // rate of the divisor in force
    Nanos bit_time_ = 0;                          // one bit and one frame at rate_, worked
    Nanos frame_time_ = 0;                        // out when the rate changes
    bool irq_high_ = false;                       // the interrupt output as the 8259A sees it
    uint8_t iir_ = kIirNone;                      // identify() as of the last update_irq()
    Timer transmitter_;  // the next move into the shift register or end of a stop bit
};

}  // namespace emu
