// The table of armed timers, which every clock runs its events from. Only
// platform/ sources include this header.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/emu.h"

namespace emu {

constexpr Nanos kNever = std::numeric_limits<Nanos>::max();

// A handful of timers are armed at any time (the tick, a UART or two, a line
// end, the keyboard), so the earliest is found by a scan; it is cached so
// that the check made at every port access is one compare.
class Scheduler {
  public:
    static constexpr int kSlots = 64;

    ~Scheduler();  // leaves every timer still armed here disarmed

    // The two cases of every byte inline: a device's own event armed again
    // as the new first (its slot was given up as it ran), and a timer moved
    // later while another one stays first (a line end's gap timer).
    void arm(Timer& timer, Nanos when) {
        if (timer.slot_ < 0 && when < next_due_ && count_ < kSlots) {
            timer.slot_ = count_;
            slots_[count_] = &timer;
            count_ = count_ + 1;
            set(timer, when);
            next_ = &timer;
            next_due_ = when;
        } else if (timer.slot_ >= 0 && next_ != &timer && when >= next_due_) {
            set(timer, when);
        } else {
            arm_any(timer, when);
        }
    }
    void disarm(Timer& timer);
    Nanos next_due() const { return next_due_; }
    int armed() const { return count_; }
    // Takes the earliest timer due at or before `now` off the table.
    Timer* pop_due(Nanos now);
    static void fire(Timer& timer) { timer.fire_(timer.context_); }

  private:
    void set(Timer& timer, Nanos when) {
        timer.when_ = when;
        timer.armed_ = true;
        timer.sequence_ = sequence_++;
    }
    void arm_any(Timer& timer, Nanos when);
    void find_next();

    Timer* slots_[kSlots] = {};
    int count_ = 0;
    Timer* next_ = nullptr;
    Nanos next_due_ = kNever;
    uint64_t sequence_ = 0;  // orders timers due at the same time: first armed, first run
};

}  // namespace emu
