// The table of armed timers, which every clock runs its events from. Only
// platform/ sources include this header.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/emu.h"

namespace emu {

constexpr Nanos kNever = std::numeric_limits<Nanos>::max();

// A handful of timers are armed at any time (the tick, a UART or two, a line
// end, the keyboard), so the table is kept in order, the earliest last: the
// event each byte brings is taken off the end, and the next one armed sooner
// than every other goes back on the end, both without a search. A timer moved
// later that stays where it is in the order (a line end's gap timer, always
// the latest) is set in place. The check made at every port access is one
// compare with the cached earliest time. A timer that never fires holds the
// table's first slot, so that the table is never empty: the one due first,
// the one before it and the earliest time are there without a test.
class Scheduler {
  public:
    static constexpr int kSlots = 64;

    Scheduler();
    ~Scheduler();  // leaves every timer still armed here disarmed

    // The two cases of every byte inline: a timer armed as the new first (a
    // device's own event, its slot given up as it ran), and one set in place.
    [[gnu::always_inline]] void arm(Timer& timer, Nanos when) {
        int slot = timer.slot_;
        if (slot < 0 && when < next_due_ && count_ <= kSlots) {
            timer.slot_ = count_;
            slots_[count_] = &timer;
            count_ = count_ + 1;
            set(timer, when);
            next_due_ = when;
        } else if (slot >= 0 && stays(slot, when)) {
            set(timer, when);
            if (slot == count_ - 1) next_due_ = when;
        } else {
            arm_any(timer, when);
        }
    }
    // The timer due first, still on the table as it runs, armed again (the
    // short way's stop bit): it keeps its place, as arm() would find, when
    // the one before it is due later still.
    [[gnu::always_inline]] void arm_first(Timer& timer, Nanos when) {
        if (slots_[count_ - 2]->when_ > when) {
            timer.when_ = when;
            next_due_ = when;
        } else {
            arm_any(timer, when);
        }
    }
    void disarm(Timer& timer);
    Nanos next_due() const { return next_due_; }
    const Nanos* next_due_at() const { return &next_due_; }  // for timer_clock
    int armed() const { return count_ - 1; }
    // Takes the earliest timer due at or before `now` off the table.
    Timer* pop_due(Nanos now) {
        if (next_due_ > now) return nullptr;
        count_ = count_ - 1;
        Timer* timer = slots_[count_];
        timer->slot_ = -1;
        timer->armed_ = false;
        next_due_ = slots_[count_ - 1]->when_;
        return timer;
    }
    static void fire(Timer& timer) { timer.fire_(timer.context_); }
    // The timer due first (the table's end, which fires nothing, when none
    // is armed); and what it fires, for a caller that runs one kind of
    // event its own way.
    Timer& first() const { return *slots_[count_ - 1]; }
    static bool fires(const Timer& timer, Timer::Fire fire) { return timer.fire_ == fire; }
    static void* context(const Timer& timer) { return timer.context_; }

  private:
    void set(Timer& timer, Nanos when) {
        timer.when_ = when;
        timer.armed_ = true;
    }
    // Whether the timer in `slot`, armed again for `when` (and so after every
    // other timer due then), keeps its place: those before it in the table
    // are due later, those after it no later.
    bool stays(int slot, Nanos when) const {
        return slots_[slot - 1]->when_ > when &&
               (slot == count_ - 1 || slots_[slot + 1]->when_ <= when);
    }
    [[gnu::noinline]] void arm_any(Timer& timer, Nanos when);  // keeps arm() small enough to inline
    void remove(int slot);

    static void never_fires(void* self);
    // Ordered latest first: slots_[count_ - 1] is due first, and of timers
    // due at the same time the one armed first comes later in the table.
    // slots_[0] is end_, due never.
    Timer end_{never_fires, nullptr, "the table's end"};
    Timer* slots_[kSlots + 1] = {};
    int count_ = 0;
    Nanos next_due_ = kNever;  // slots_[count_ - 1]'s time
};

}  // namespace emu
