// Timers and the table of armed ones.
#include <cstdio>
#include <cstdlib>

#include "platform/machine_impl.h"

namespace emu {

Timer::~Timer() {
    if (slot_ >= 0 && current_machine != nullptr) current_machine->scheduler.disarm(*this);
}

// A timer armed for now ends the handler's own ports (see HandlerPorts).
void Timer::arm(Nanos when) {
    Machine::Impl& m = machine_impl();
    if (when <= m.now()) Machine::Impl::close_handler_ports();
    m.scheduler.arm(*this, when);
}

TimerClock timer_clock;

void Timer::arm_in_any(Nanos delay) {
    Machine::Impl& m = machine_impl();
    if (delay <= 0) Machine::Impl::close_handler_ports();
    // The latest timer moved later is Timer::arm_in's inline case; what is
    // left, arm() sorts out (stays() keeps a latest one in place).
    m.scheduler.arm(*this, m.now() + delay);
}

void Timer::disarm() {
    if (slot_ >= 0 && current_machine != nullptr) current_machine->scheduler.disarm(*this);
    armed_ = false;
}

Scheduler::Scheduler() {
    end_.when_ = kNever;
    end_.armed_ = true;
    end_.slot_ = 0;
    slots_[0] = &end_;
    count_ = 1;
}

void Scheduler::never_fires(void*) {
    fatal("the timer table's end ran");
}

Scheduler::~Scheduler() {
    for (int i = 0; i < count_; ++i) {
        slots_[i]->armed_ = false;
        slots_[i]->slot_ = -1;
    }
}

void Scheduler::arm_any(Timer& timer, Nanos when) {
    if (timer.slot_ >= 0) {
        remove(timer.slot_);
    } else if (count_ == kSlots + 1) {
        say("more than %d timers armed at once (arming %s)", kSlots,
            timer.name_[0] != '\0' ? timer.name_ : "an unnamed one");
        std::abort();
    }
    set(timer, when);
    // Armed last, it runs after every timer due no later than it: those stay
    // nearer the end, one place on.
    int slot = count_;
    while (slot > kLatestSlot && slots_[slot - 1]->when_ <= when) {
        slots_[slot] = slots_[slot - 1];
        slots_[slot]->slot_ = slot;
        slot = slot - 1;
    }
    slots_[slot] = &timer;
    timer.slot_ = slot;
    count_ = count_ + 1;
    next_due_ = slots_[count_ - 1]->when_;
}

void Scheduler::remove(int slot) {
    count_ = count_ - 1;
    for (int i = slot; i < count_; ++i) {
        slots_[i] = slots_[i + 1];
        slots_[i]->slot_ = i;
    }
    next_due_ = slots_[count_ - 1]->when_;
}

void Scheduler::disarm(Timer& timer) {
    int slot = timer.slot_;
    if (slot < 0) return;
    remove(slot);
    timer.slot_ = -1;
    timer.armed_ = false;
}

}  // namespace emu
