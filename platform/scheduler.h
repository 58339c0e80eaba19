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

    void arm(Timer& timer, Nanos when);
    void disarm(Timer& timer);
    Nanos next_due() const { return next_due_; }
    int armed() const { return count_; }
    // Takes the earliest timer due at or before `now` off the table.
    Timer* pop_due(Nanos now);
    static void fire(Timer& timer) { timer.fire_(timer.context_); }

  private:
    void find_next();

    Timer* slots_[kSlots] = {};
    int count_ = 0;
    Timer* next_ = nullptr;
    Nanos next_due_ = kNever;
    uint64_t sequence_ = 0;  // orders timers due at the same time: first armed, first run
};

}  // namespace emu
