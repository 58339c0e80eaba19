// The UART's part of halt's short way for a byte sent, inline there: it
// needs the machine's scheduler and 8259A, so it follows machine_impl.h.
#pragma once

#include "platform/machine_impl.h"

namespace emu {

inline Uart* Uart::plain_stop_bit(const Timer& timer) {
    if (!Scheduler::fires(timer, transmitter_event)) return nullptr;
    Uart* u = static_cast<Uart*>(Scheduler::context(timer));
    // A far end its wire does not pace, no move, one rate in the frame, and
    // the next byte in THR.
    bool plain = (u->off_short_ | (u->lsr_ & kLsrThre)) == 0;
    return plain ? u : nullptr;
}

inline void Uart::end_plain_stop_bit(Nanos at) {
    uint8_t byte = tsr_;
    // start_shift() with what plain_stop_bit() found: shifting, no rate
    // change in the frame, and the transmitter's timer first on the table.
    tsr_ = thr_;
    shift_start_ = at;
    lsr_ |= kLsrThre;
    thre_pending_ = true;
    machine_.scheduler.arm_first(transmitter_, at + frame_time_);
    // update_irq() with only thre_pending_ changed: iir_ is identify()
    // as it was, so the transmitter takes IIR unless a cause above it is
    // pending.
    if ((ier_ & kIerTransmitter) && (iir_ == kIirNone || iir_ == kIirModemStatus)) {
        iir_ = kIirTransmitter;
        if (!irq_high_ && (mcr_ & kMcrOut2)) {
            irq_high_ = true;
            machine_.pic.raise(irq_, source_);
        }
    }
    end_->from_pc(byte, rate_);
}

}  // namespace emu
