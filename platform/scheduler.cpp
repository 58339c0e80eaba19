// Timers and the table of armed ones.
#include <cstdio>
#include <cstdlib>

#include "platform/machine_impl.h"

namespace emu {

Timer::~Timer() {
    if (slot_ >= 0 && current_machine != nullptr) current_machine->scheduler.disarm(*this);
}

void Timer::arm(Nanos when) {
    machine_impl().scheduler.arm(*this, when);
}

void Timer::arm_in(Nanos delay) {
    Machine::Impl& m = machine_impl();
    m.scheduler.arm(*this, m.now() + delay);
}

void Timer::disarm() {
    if (slot_ >= 0 && current_machine != nullptr) current_machine->scheduler.disarm(*this);
    armed_ = false;
}

Scheduler::~Scheduler() {
    for (int i = 0; i < count_; ++i) {
        slots_[i]->armed_ = false;
        slots_[i]->slot_ = -1;
    }
}

void Scheduler::arm_any(Timer& timer, Nanos when) {
    if (timer.slot_ < 0) {
        if (count_ == kSlots) {
            say("more than %d timers armed at once (arming %s)", kSlots,
                timer.name_[0] != '\0' ? timer.name_ : "an unnamed one");
            std::abort();
        }
        timer.slot_ = count_;
        slots_[count_] = &timer;
        count_ = count_ + 1;
    }
    bool was_next = next_ == &timer;
    set(timer, when);
    if (when < next_due_) {
        next_ = &timer;
        next_due_ = when;
    } else if (was_next) {
        find_next();  // moved later: another one may be first now
    }
}

void Scheduler::disarm(Timer& timer) {
    int slot = timer.slot_;
    if (slot < 0) return;
    count_ = count_ - 1;
    slots_[slot] = slots_[count_];
    slots_[slot]->slot_ = slot;
    timer.slot_ = -1;
    timer.armed_ = false;
    if (next_ == &timer) find_next();
}

Timer* Scheduler::pop_due(Nanos now) {
    if (next_due_ > now) return nullptr;
    Timer* timer = next_;
    disarm(*timer);
    return timer;
}

// Kept in locals so that the scan runs in registers.
void Scheduler::find_next() {
    Timer* best = nullptr;
    Nanos due = kNever;
    for (int i = 0; i < count_; ++i) {
        Timer* t = slots_[i];
        if (best == nullptr || t->when_ < due ||
            (t->when_ == due && t->sequence_ < best->sequence_)) {
            best = t;
            due = t->when_;
        }
    }
    next_ = best;
    next_due_ = due;
}

}  // namespace emu
