// The 8250/16450 UART. The transmitter keeps the part's timing: a byte
// written to an empty holding register moves into an idle shift register one
// bit time later (THRE comes back then), and its stop bit ends ten bit times
// after that; a byte written meanwhile moves in the moment that one ends.
#include "platform/machine_impl.h"

namespace emu {

Uart::Uart(Machine::Impl& machine, int number)
    : machine_(machine),
      pic_(machine.pic),
      number_(number),
      source_(static_cast<uint8_t>(kSourceCom1 << (number - 1))),
      base_(kComBases[number - 1]),
      irq_(kStandardIrq[number - 1]),
      bit_time_(bit_times(1, rate_)),
      frame_time_(bit_times(kFrameBits, rate_)),
      transmitter_(transmitter_event, this, "uart") {}

void Uart::wire(LineEnd* end) {
    end_ = end;
    if (end_ != nullptr) end_->attach(*this);
    paced_ = end_ != nullptr && end_->paced_by_wire();
    bool plain = end_ != nullptr && !paced_;
    off_short_ = static_cast<uint8_t>((off_short_ & ~kPacedEnd) | (plain ? 0 : kPacedEnd));
}

void Uart::set_irq(int irq) {
    if (irq_high_) machine_.drive(irq_, source_, false);
    irq_ = irq;
    if (irq_high_) machine_.drive(irq_, source_, true);
}

void Uart::drive(bool high) {
    if (high) {
        machine_.pic.raise(irq_, source_);
    } else {
        machine_.pic.lower(irq_, source_);
    }
}

void Uart::update_irq_out_of_line() {
    update_irq();
}

uint8_t Uart::read(int offset) {
    if (offset == kIir) return read_iir();  // the handler's every visit, first
    return read_other(offset);
}

uint8_t Uart::read_other(int offset) {
    uint8_t value = 0;
    switch (offset) {
        case kRbr:  // also kDll
            if (lcr_ & kLcrDlab) return dll_;
            value = rbr_;
            if (!(lsr_ & kLsrDataReady)) return value;
            lsr_ &= ~kLsrDataReady;
            break;
        case kIer:  // also kDlm
            return (lcr_ & kLcrDlab) ? dlm_ : ier_;
        case kLcr:
            return lcr_;
        case kMcr:
            return mcr_;
        case kLsr:
            value = lsr_;
            if (!(lsr_ & kLsrErrors)) return value;
            lsr_ &= ~kLsrErrors;
            break;
        case kMsr:
            value = msr_;
            if (!(msr_ & kMsrDeltas)) return value;
            msr_ &= ~kMsrDeltas;
            break;
        default:  // kScr (IIR is read in read())
            return scr_;
    }
    update_irq();
    return value;
}

void Uart::write(int offset, uint8_t value) {
    if (offset == kThr && thr_open()) {  // the handler's every byte, first
        write_thr(value);
        return;
    }
    write_other(offset, value);
}

// THR was written with the shift register idle: the byte moves in one bit
// time later.
void Uart::start_moving() {
    off_short_ |= kMoving;
    transmitter_.arm(machine_.now() + bit_time_);
}

void Uart::write_other(int offset, uint8_t value) {
    switch (offset) {
        case kDll:  // THR itself is written in write()
            dll_ = value;
            return;
        case kIer:  // also kDlm
            if (lcr_ & kLcrDlab) {
                dlm_ = value;
                return;
            }
            ier_ = value & kIerMask;
            // The part raises the transmitter interrupt again on any IER write
            // that enables it while THR is empty; drivers use this to kick it.
            if ((ier_ & kIerTransmitter) && (lsr_ & kLsrThre)) thre_pending_ = true;
            break;
        case kFcr:
            return;  // no FIFOs on an 8250/16450
        case kLcr: {
            bool closing = (lcr_ & kLcrDlab) && !(value & kLcrDlab);
            lcr_ = value;
            if (closing) latch_divisor();
            return;
        }
        case kMcr:
            mcr_ = value & kMcrMask;
            if (end_ != nullptr) end_->control_changed(mcr_);
            break;
        case kLsr:
        case kMsr:
            return;  // read-only on the 8250
        default:     // kScr
            scr_ = value;
            return;
    }
    update_irq();
}

// Both halves of the divisor are taken together when DLAB is cleared, so a
// half-written divisor never sets a rate.
void Uart::latch_divisor() {
    uint32_t divisor = static_cast<uint32_t>(dll_) | static_cast<uint32_t>(dlm_) << 8;
    if (divisor == 0) divisor = 65536;
    uint32_t rate = kClockRate / divisor;
    if (rate == 0) rate = 1;
    if (rate == rate_) return;
    if (shifting_) rate_changes_in_frame(rate);
    rate_ = rate;
    bit_time_ = bit_times(1, rate);
    frame_time_ = bit_times(kFrameBits, rate);
    if (machine_.trace) machine_.trace.line(machine_.now(), "COM%d rate %u", number_, rate);
    if (end_ != nullptr) end_->rate_changed(rate);
}

// The transmitter's bit clock runs on through the change: the bits of the
// frame not yet sent go at the new rate, from the next tick of the sixteen
// per bit, and the stop bit ends when they are through.
void Uart::rate_changes_in_frame(uint32_t rate) {
    Nanos now = machine_.now();
    constexpr int64_t kFrame = kFrameBits * Frame::kSixteenths;
    int64_t from = first_rate_ == 0 ? 0 : change_;
    Nanos since = now - (first_rate_ == 0 ? shift_start_ : change_at_);
    int64_t done = from + (since * rate_ * Frame::kSixteenths + kSecond / 2) / kSecond;
    if (done >= kFrame) return;  // the stop bit ends with this very tick
    if (done > 0 && first_rate_ == 0) {
        first_rate_ = rate_;
        off_short_ |= kTwoRates;
        change_ = static_cast<int>(done);
        change_at_ = now;
    }
    Nanos end = now + (kFrame - done) * kSecond / (static_cast<int64_t>(rate) * Frame::kSixteenths);
    machine_.scheduler.arm(transmitter_, end);
}

inline void Uart::start_shift(Nanos at) {
    tsr_ = thr_;
    shifting_ = true;
    shift_start_ = at;
    first_rate_ = 0;
    off_short_ &= static_cast<uint8_t>(~kTwoRates);
    lsr_ |= kLsrThre;
    thre_pending_ = true;
    machine_.scheduler.arm(transmitter_, at + frame_time_);  // our own machine: no lookup
}

void Uart::wire_free() {
    if (!held_) return;
    held_ = false;
    start_shift(machine_.now());
    update_irq();
}

// One timer serves both transmitter steps: the move into the shift register
// and the end of the byte's stop bit. The event's own time is the base of the
// next one, so no drift builds up when the real clock runs it late.
void Uart::transmitter_event(void* self) {
    Uart& u = *static_cast<Uart*>(self);
    Nanos at = u.transmitter_.when();
    if (u.off_short_ & kMoving) {
        u.off_short_ &= static_cast<uint8_t>(~kMoving);
        u.next_shift(at);
        u.update_irq();
        return;
    }
    // Stop bit ended.
    u.shifting_ = false;
    uint8_t byte = u.tsr_;
    if (u.first_rate_ != 0) {
        u.stop_bit_with_two_rates(byte, at);
        return;
    }
    if (!(u.lsr_ & kLsrThre)) {
        u.next_shift(at);  // the next byte follows without a gap
    } else {
        u.lsr_ |= kLsrTemt;
    }
    u.update_irq();
    if (u.machine_.trace)
        u.machine_.trace.byte(u.machine_.now(), u.number_, "tx", byte, u.rate_, "");
    if (u.end_ != nullptr) u.end_->from_pc(byte, u.rate_);
}

// A rate change while the byte shifted out went onto the wire from that
// point on (see rate_changes_in_frame).
void Uart::stop_bit_with_two_rates(uint8_t byte, Nanos at) {
    Frame frame = {byte, rate_, first_rate_, change_, change_at_};
    first_rate_ = 0;
    off_short_ &= static_cast<uint8_t>(~kTwoRates);
    if (!(lsr_ & kLsrThre)) {
        next_shift(at);
    } else {
        lsr_ |= kLsrTemt;
    }
    update_irq();
    if (!frame.two_rates()) {  // back to the rate it started at
        if (machine_.trace) machine_.trace.byte(machine_.now(), number_, "tx", byte, rate_, "");
        if (end_ != nullptr) end_->from_pc(byte, rate_);
        return;
    }
    if (machine_.trace) {
        char extra[48];
        std::snprintf(extra, sizeof extra, " from %u at %lld.%09lld", frame.first_rate,
                      static_cast<long long>(frame.change_at / kSecond),
                      static_cast<long long>(frame.change_at % kSecond));
        machine_.trace.byte(machine_.now(), number_, "tx", byte, rate_, extra);
    }
    if (end_ != nullptr) end_->frame_from_pc(frame);
}

void Uart::to_pc(uint8_t byte, uint32_t rate) {
    Frame frame;
    frame.byte = byte;
    frame.rate = rate;
    frame_to_pc(frame);
}

void Uart::frame_to_pc(const Frame& frame) {
    uint8_t byte = frame.byte;
    uint32_t rate = frame.rate;
    bool stop_bit = true;
    uint8_t got = receive(frame, rate_, &stop_bit);
    bool overrun = (lsr_ & kLsrDataReady) != 0;
    // The 8250 overwrites RBR with the new byte and flags the overrun.
    if (overrun) lsr_ |= kLsrOverrun;
    if (!stop_bit) lsr_ |= kLsrFraming;
    rbr_ = got;
    lsr_ |= kLsrDataReady;
    update_irq();
    if (machine_.trace) {
        if (got != byte || overrun) {
            char extra[24] = "";
            int n = 0;
            if (got != byte) n = std::snprintf(extra, sizeof extra, " got %02X", got);
            if (overrun) std::snprintf(extra + n, sizeof extra - n, " overrun");
            machine_.trace.byte(machine_.now(), number_, "rx", byte, rate, extra);
        } else {
            machine_.trace.byte(machine_.now(), number_, "rx", byte, rate, "");
        }
    }
}

}  // namespace emu
