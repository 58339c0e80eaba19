// The machine's clocks: events run at their own times, the real clock's
// catch-up behind a late host, halt and the other waits, the BIOS tick, and
// the UARTs run down once the program has ended.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/machine_impl.h"
#include "platform/uart_short.h"

namespace emu {

Nanos monotonic_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<Nanos>(t.tv_sec) * kSecond + t.tv_nsec;
}

Nanos Machine::Impl::host_now() const {
    return monotonic_ns() - real_start_ - slip_;
}

void Machine::Impl::run_due() {
    for (;;) {
        Timer* timer = scheduler.pop_due(now_);
        if (timer == nullptr) return;
        Scheduler::fire(*timer);
    }
}

void Machine::Impl::spend(Nanos cost) {
    Nanos target = now_ + cost;
    while (scheduler.next_due() <= target) {
        if (scheduler.next_due() > now_) now_ = scheduler.next_due();
        run_due();
    }
    now_ = target;
}

void Machine::Impl::catch_up() {
    Nanos host = host_now();
    Nanos target = host + lead_;
    // What the devices sent since the host was last looked at, an XOFF say,
    // is taken first, as early as it can count, instead of after the
    // machine's own events: a machine that never gets far enough ahead to
    // wait (behind, or descheduled a frame at a time) would otherwise not
    // look at all.
    if (host - host_looked_ > kInputLook) poll_host_now();
    for (;;) {
        Nanos due = scheduler.next_due();
        if (due > target) break;
        if (target - due > kMaxLag) {
            slip_ += target - due - kMaxLag;
            target = due + kMaxLag;
        }
        if (due > now_) now_ = due;
        run_due();  // everything due at this one time, as the virtual clock does
        if (pic.intr()) {
            // Back to the program at the time of the interrupt, as halt does
            // on the virtual clock: it must get to act (refill a queue, say)
            // between one interrupt and the next, however late the host was.
            dispatch();
            return;
        }
    }
    if (target > now_) now_ = target;
}

void Machine::Impl::halt() {
    if (!interrupts) fatal("halt with interrupts disabled");
    // Nearly every halt on the short way's terms finds nothing due, nothing
    // to take and the tick's level open (so nothing to diagnose): straight
    // to the next event, where the loop would get to.
    if (attention.load(std::memory_order_relaxed) == 0 && bytes_short_ &&
        now_ < scheduler.next_due() && !pic.may_signal() && ((pic.imr | pic.isr) & 1) == 0) {
        now_ = scheduler.next_due();
        if (byte_sent_short()) return;
    }
    halt_in_full();
}

void Machine::Impl::halt_in_full() {
    close_handler_ports();  // a halt in a handler: the general way serves the rest
    uint64_t before = served;
    for (;;) {
        service();
        if (served != before) return;
        // The tick wakes any halt while its level is open (unmasked, not in
        // service): only then is the slower look at the other levels needed.
        if ((pic.imr | pic.isr) & 1) check_wakes();
        Nanos due = scheduler.next_due();
        if (real_) {
            wait_host(due);
        } else {
            now_ = due;
            if (attention.load(std::memory_order_relaxed) == 0 && bytes_short_ && byte_sent_short())
                return;
        }
    }
}

// The event of nearly every byte sent, on a virtual clock with no code cost,
// no GEV_PREEMPT and no trace: a UART's stop bit ends with the next byte in
// THR, and the transmitter-empty interrupt it raises is taken straight away,
// without the general loop over due events and the 8259A's priority
// resolution, when nothing else is due by then and the 8259A has nothing
// else requested or in service. Any other case, found before or after the
// event, takes the general way from where it stands. True when an
// interrupt was served, either way.
inline bool Machine::Impl::byte_sent_short() {
    Uart* u = Uart::plain_stop_bit(scheduler.first());
    if (u == nullptr) return false;
    // Not taken off the table: the UART arms the same timer again at once,
    // and one due first still is after the move, as a rule, so it stays put.
    u->end_plain_stop_bit(now_);
    int irq = u->irq();
    uint8_t bit = static_cast<uint8_t>(1u << irq);
    // What acknowledge() would find: the UART's request alone, unmasked,
    // nothing in service, and the CPU's flag still set.
    bool alone = pic.irr == bit && (pic.isr | (pic.imr & bit) | pic.spurious) == 0;
    if (!alone || now_ >= scheduler.next_due() || !interrupts) {
        close_handler_ports();  // the same
        uint64_t before = served;
        service_short();
        return served != before;
    }
    pic.irr = 0;
    pic.isr = bit;
    served = served + 1;
    interrupts = false;
    handler_ports = {uint32_t{u->base()} + Uart::kIir, pic::kCommand, u};
    vectors[8 + irq]();
    close_handler_ports();
    interrupts = true;
    if (pic.may_signal()) dispatch();
    return true;
}

// Out of line, with its message buffer: halt runs once a byte and should
// not carry the frame.
void Machine::Impl::check_wakes() const {
    char why[256];
    if (never_wakes(why, sizeof why)) {
        say("halt that nothing can wake: %s", why);
        std::abort();
    }
}

void Machine::Impl::run_until(Nanos when) {
    close_handler_ports();
    bool flag = interrupts;
    interrupts = true;
    for (;;) {
        service();
        if (real_) {
            if (now_ >= when) break;
            wait_host(std::min(scheduler.next_due(), when));
        } else {
            Nanos due = scheduler.next_due();
            if (due > when) break;
            now_ = due;
        }
    }
    if (!real_ && now_ < when) now_ = when;
    interrupts = flag;
}

void Machine::Impl::wait_host(Nanos when) {
    pollfd fds[5];
    LineEnd* ends[5] = {};
    int n = 0;
    if (keyboard.fd >= 0 && keyboard.host_room()) fds[n++] = {keyboard.fd, POLLIN, 0};
    for (Uart* u : uarts) {
        if (u == nullptr || u->end() == nullptr) continue;
        int fd = u->end()->host_fd();
        if (fd < 0) continue;
        ends[n] = u->end();
        fds[n++] = {fd, POLLIN, 0};
    }
    // The deadline is absolute on the machine's scale; only the last step
    // to ppoll's relative timeout is taken here, so lateness never adds up.
    Nanos timeout = when == kNever ? kSecond : when - host_now();
    if (timeout < 0) timeout = 0;
    if (timeout > 0) {
        trace.flush();  // idle anyway: a run killed now leaves its trace up to date
        for (Uart* u : uarts) {
            if (u != nullptr && u->end() != nullptr) u->end()->host_waits();
        }
    }
    timespec t = {static_cast<time_t>(timeout / kSecond), static_cast<long>(timeout % kSecond)};
    Nanos called = monotonic_ns();
    int ready = ppoll(fds, static_cast<nfds_t>(n), &t, nullptr);
    Nanos looked = monotonic_ns();
    Nanos host = looked - real_start_ - slip_;
    host_looked_ = host;
    // When what is ready now came: as the wait for it ended, or, found
    // there at once, after the look before.
    constexpr Nanos kWaited = 20'000;
    input_came_at_ = looked - called > kWaited ? looked : last_look_;
    last_look_ = looked;
    if (ready <= 0) return;  // time is up, or a signal: the caller looks again
    // Input is taken at the host's time, but never past an event still due:
    // what it schedules must not jump ahead of the machine's own events.
    Nanos cap = scheduler.next_due();
    Nanos at = host < cap ? host : cap;
    if (at > now_) now_ = at;
    for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (ends[i] != nullptr) {
            ends[i]->host_ready();
        } else {
            keyboard.read_host();
        }
    }
}

void Machine::Impl::poll_host_now() {
    wait_host(0);  // long past: ppoll does not wait
}

void Machine::Impl::leave_real_clock() {
    real_ = false;
    lead_ = 0;
    attention.fetch_and(~kRealClock);
}

void Machine::Impl::drain_uarts() {
    Nanos limit = now_;
    for (Uart* u : uarts) {
        if (u == nullptr || !u->sending()) continue;
        // A byte held for a device's wire waits for that wire too, a little.
        Nanos wait = u->held() ? 2 * u->frame_time() + kHeldWait : 2 * u->frame_time();
        limit = std::max(limit, now_ + wait);
    }
    if (limit == now_) return;
    interrupts = false;  // the program is gone: no handler of it may run
    auto sending = [this] {
        for (Uart* u : uarts) {
            if (u != nullptr && u->sending()) return true;
        }
        return false;
    };
    while (sending()) {
        Nanos due = scheduler.next_due();
        if (due > limit) break;
        if (real_) {
            // Nothing to serve meanwhile: sleep to the deadline itself.
            Nanos at = due + real_start_ + slip_;
            timespec t = {static_cast<time_t>(at / kSecond), static_cast<long>(at % kSecond)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
            }
        }
        if (due > now_) now_ = due;
        run_due();
    }
}

void Machine::Impl::tick_event(void* self) {
    Impl& m = *static_cast<Impl*>(self);
    m.ticks_raised = m.ticks_raised + 1;
    // The timer's output falls and rises again: a tick still waiting in IRR
    // merges with this one, as on the PC (a lost tick).
    m.drive(pit::kIrq, kSourceTimer, false);
    m.drive(pit::kIrq, kSourceTimer, true);
    m.scheduler.arm(m.tick, tick_time(m.ticks_raised + 1));
    // Host input is looked at every tick as well, so that a program busy in
    // a loop without halt still gets its keys and serial bytes.
    if (m.real_) {
        m.poll_host_now();
    } else if (m.keyboard.count == 0 && m.keyboard.wants_key()) {
        m.keyboard.read_host();
    }
}

}  // namespace emu
