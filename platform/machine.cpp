// The machine: clocks, the CPU's interrupt flag and dispatch, the port map,
// the BIOS tick, and pc:: on top of it all.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/machine_impl.h"

namespace emu {

Machine::Impl* current_machine = nullptr;

namespace {

// Set from a signal handler; looked at in every service and after every wait.
volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t ctrl_c_requested = 0;

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "gev: %s\n", message);
    std::abort();
}

Nanos monotonic() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<Nanos>(t.tv_sec) * kSecond + t.tv_nsec;
}

// COM index 0-3 of a UART address, or -1.
int com_of(uint16_t port) {
    for (int i = 0; i < 4; ++i) {
        if ((port & ~7u) == kComBases[i]) return i;
    }
    return -1;
}

}  // namespace

CpuCost cpu_cost(CpuKind kind) {
    switch (kind) {
        case CpuKind::fast:
            return {1'000, 100, 1};
        case CpuKind::at:
            return {1'000, 7'000, 3'000};
        case CpuKind::xt:
            return {2'000, 16'000, 14'000};
        case CpuKind::none:
            break;
    }
    return {0, 0, 0};
}

bool parse_cpu(const char* name, CpuKind* kind) {
    static constexpr struct {
        const char* name;
        CpuKind kind;
    } kKinds[] = {
        {"none", CpuKind::none}, {"fast", CpuKind::fast}, {"at", CpuKind::at}, {"xt", CpuKind::xt}};
    for (const auto& k : kKinds) {
        if (std::strcmp(name, k.name) == 0) {
            *kind = k.kind;
            return true;
        }
    }
    return false;
}

Machine::Impl& machine_impl() {
    if (current_machine == nullptr) fatal("no machine");
    return *current_machine;
}

Machine::Impl::Impl(const MachineOptions& options)
    : trace(options.trace),
      real_(options.clock == ClockKind::real_clock),
      cpu_(real_ ? CpuCost{} : cpu_cost(options.cpu)),
      pic(*this),
      tick(tick_event, this, "tick"),
      uart_store{{*this, 1}, {*this, 2}, {*this, 3}, {*this, 4}},
      keyboard(*this) {
    if (real_) {
        // Wake-ups as close to their deadlines as the kernel can: the
        // default 50 us slack is more than half a frame at 115,200 bit/s.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        real_start_ = monotonic();
    }
    bios::install(vectors);
    scheduler.arm(tick, tick_time(1));
    read_preempt();
}

Nanos Machine::Impl::host_now() const {
    return monotonic() - real_start_ - slip_;
}

bool Machine::Impl::stop_pending() {
    return (stop_requested | ctrl_c_requested) != 0;
}

void Machine::Impl::stop_hook() {
    if (ctrl_c_requested) {
        ctrl_c_requested = 0;
        keyboard.push({3, false});
        keyboard.kick();
    }
    if (stop_requested && stop_handler != nullptr) {
        stop_requested = 0;
        stop_handler();
    }
}

void Machine::Impl::run_due() {
    for (;;) {
        Timer* timer = scheduler.pop_due(now_);
        if (timer == nullptr) return;
        Scheduler::fire(*timer);
    }
}

void Machine::Impl::catch_up() {
    Nanos host = host_now();
    Nanos target = host + lead_;
    // Behind the host (it woke late, or was busy): what the devices sent
    // meanwhile, an XOFF say, is taken first, as early as it can count,
    // instead of after the machine has caught up on its own events.
    if (target - scheduler.next_due() > kInputLook && host - host_looked_ > kInputLook) {
        host_looked_ = host;
        poll_host_now();
    }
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

void Machine::Impl::dispatch() {
    while (interrupts) {
        int irq = pic.acknowledge();
        if (irq < 0) return;
        served = served + 1;
        interrupts = false;  // INTA, then the CPU clears IF as it enters the handler
        if (cpu_.interrupt_entry != 0) spend(cpu_.interrupt_entry);
        vectors[8 + irq]();
        interrupts = true;  // iret brings back the flags pushed, which had IF set
    }
}

namespace {

__attribute__((format(printf, 4, 5))) void append(char* out, size_t size, size_t& used,
                                                  const char* format, ...) {
    if (used >= size) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out + used, size - used, format, args);
    va_end(args);
    if (n > 0) used += static_cast<size_t>(n);
}

// "IRQ 3-7", "IRQ 5", "every IRQ" for the levels in `bits`, which are one run.
void put_levels(char* out, size_t size, uint8_t bits) {
    if (bits == 0xFF) {
        std::snprintf(out, size, "every IRQ");
        return;
    }
    int low = __builtin_ctz(bits), high = 31 - __builtin_clz(bits);
    if (low == high) {
        std::snprintf(out, size, "IRQ %d", low);
    } else {
        std::snprintf(out, size, "IRQ %d-%d", low, high);
    }
}

}  // namespace

bool Machine::Impl::never_wakes(char* why, size_t size) const {
    if (pic.spurious) return false;
    uint8_t open = pic.open_levels();
    if (open == 0) {
        char held[16] = "", shut[16] = "";
        uint8_t serving = static_cast<uint8_t>(pic.isr & -pic.isr);
        int level = serving != 0 ? __builtin_ctz(serving) : -1;
        uint8_t below = serving != 0 ? static_cast<uint8_t>(~(serving - 1)) : 0;
        if (serving != 0) put_levels(held, sizeof held, below);
        uint8_t masked = static_cast<uint8_t>(~below);
        if (masked != 0) put_levels(shut, sizeof shut, masked);
        if (level == 0) {
            std::snprintf(why, size, "IRQ 0 (the tick) is in service, which holds back %s", held);
        } else if (serving == 0) {
            std::snprintf(why, size, "the 8259A's mask %02X shuts %s", pic.imr, shut);
        } else {
            std::snprintf(why, size,
                          "IRQ %d is in service, which holds back %s, and the 8259A's mask %02X "
                          "shuts %s",
                          level, held, pic.imr, shut);
        }
        return true;
    }
    // Open levels with nothing behind them that can make an edge.
    if (open & (pic.foreign | 1u)) return false;  // the tick comes whatever happens
    size_t used = static_cast<size_t>(
        std::snprintf(why, size, "the open levels cannot rise (mask %02X):", pic.imr));
    bool armed_other = scheduler.armed() > (tick.armed() ? 1 : 0);
    for (int irq = 1; irq < 8; ++irq) {
        if (!(open & (1u << irq))) continue;
        bool can_rise = false;
        if (irq == Keyboard::kIrq) {
            if (keyboard.full) {
                append(why, size, used,
                       " IRQ 1 stays high, the 8042 waiting for port 60h to be read;");
            } else if (owner->keyboard_closed()) {
                append(why, size, used, " IRQ 1 gets no more keys;");
            } else {
                can_rise = true;
            }
        }
        for (const Uart* u : uarts) {
            if (u == nullptr || u->irq() != irq) continue;
            if (u->irq_high()) {
                append(why, size, used,
                       " COM%d holds IRQ %d high (its cause still pending), so no new edge comes;",
                       u->number(), irq);
            } else if (!u->may_interrupt()) {
                append(why, size, used,
                       " COM%d on IRQ %d has no cause enabled in IER, or OUT2 clear;", u->number(),
                       irq);
            } else if (real_ || armed_other) {
                can_rise = true;  // a byte may come
            } else {
                append(why, size, used,
                       " COM%d on IRQ %d: nothing is armed that could bring it a byte;",
                       u->number(), irq);
            }
        }
        if (can_rise) return false;
        if (irq != Keyboard::kIrq && pic.sources[irq] == 0) {
            bool any = false;
            for (const Uart* u : uarts) any = any || (u != nullptr && u->irq() == irq);
            if (!any) append(why, size, used, " IRQ %d has nothing wired to it;", irq);
        }
    }
    if (used > 0 && used <= size && why[used - 1] == ';') why[used - 1] = '\0';
    return true;
}

void Machine::Impl::halt() {
    if (!interrupts) fatal("halt with interrupts disabled");
    uint64_t before = served;
    for (;;) {
        service();
        if (served != before) return;
        // The tick wakes any halt while its level is open (unmasked, not in
        // service): only then is the slower look at the other levels needed.
        char why[256];
        if (((pic.imr | pic.isr) & 1) && never_wakes(why, sizeof why)) {
            std::fprintf(stderr, "gev: halt that nothing can wake: %s\n", why);
            std::abort();
        }
        Nanos due = scheduler.next_due();
        if (real_) {
            wait_host(due);
        } else {
            now_ = due;
        }
    }
}

void Machine::Impl::run_until(Nanos when) {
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
    if (timeout > 0) flush_trace();  // idle anyway: a run killed now leaves its trace up to date
    timespec t = {static_cast<time_t>(timeout / kSecond), static_cast<long>(timeout % kSecond)};
    int ready = ppoll(fds, static_cast<nfds_t>(n), &t, nullptr);
    if (ready <= 0) return;  // time is up, or a signal: the caller looks again
    // Input is taken at the host's time, but never past an event still due:
    // what it schedules must not jump ahead of the machine's own events.
    Nanos host = host_now();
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
    m.tick_number = m.tick_number + 1;
    // The timer's output falls and rises again: a tick still waiting in IRR
    // merges with this one, as on the PC (a lost tick).
    m.drive(pit::kIrq, kSourceTimer, false);
    m.drive(pit::kIrq, kSourceTimer, true);
    m.scheduler.arm(m.tick, tick_time(m.tick_number + 1));
    // Host input is looked at every tick as well, so that a program busy in
    // a loop without halt still gets its keys and serial bytes.
    if (m.real_) {
        m.poll_host_now();
    } else if (m.keyboard.count == 0 && m.keyboard.wants_key()) {
        m.keyboard.read_host();
    }
}

uint8_t Machine::Impl::in(uint16_t port) {
    if (cpu_.port_access != 0) spend(cpu_.port_access);
    Uart* u = uart_at(port);
    uint8_t value = u != nullptr ? u->read(port & 7) : in_other(port);
    service();
    return value;
}

uint8_t Machine::Impl::in_other(uint16_t port) {
    if (Pic::decodes(port)) return pic.read(port);
    if (Keyboard::decodes(port)) return keyboard.read(port);
    unwired_access(port);
    return 0xFF;  // nothing drives the bus
}

void Machine::Impl::out(uint16_t port, uint8_t value) {
    if (cpu_.port_access != 0) spend(cpu_.port_access);
    Uart* u = uart_at(port);
    if (u != nullptr) {
        u->write(port & 7, value);
    } else {
        out_other(port, value);
    }
    service();
}

void Machine::Impl::out_other(uint16_t port, uint8_t value) {
    if (Pic::decodes(port)) {
        pic.write(port, value);
    } else if (Keyboard::decodes(port)) {
        keyboard.write(port, value);
    } else {
        unwired_access(port);
    }
}

// A COM port's address with no UART behind it (a wired one never gets here:
// uart_at decodes it first). The hook hears of each such port once.
void Machine::Impl::unwired_access(uint16_t port) {
    int com = com_of(port);
    if (com < 0 || unwired_told[com]) return;
    unwired_told[com] = true;
    if (unwired_hook != nullptr) unwired_hook(com + 1);
}

void Machine::Impl::trace_line(const char* format, ...) {
    if (trace == nullptr) return;
    char* p = trace_room();
    Nanos t = now();
    int n = std::snprintf(p, kTraceLineRoom, "%lld.%09lld ", static_cast<long long>(t / kSecond),
                          static_cast<long long>(t % kSecond));
    va_list args;
    va_start(args, format);
    const int left = static_cast<int>(kTraceLineRoom) - n - 1;  // and the newline
    int more = std::vsnprintf(p + n, static_cast<size_t>(left), format, args);
    va_end(args);
    n += std::min(more, left - 1);  // cut at the room, never past it
    p[n++] = '\n';
    trace_used += static_cast<size_t>(n);
    flush_trace();  // few and far between, and what a reader of the trace looks for first
}

namespace {

char* put_decimal(char* p, unsigned long long v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

char* put_hex(char* p, uint8_t v) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    *p++ = kHex[v >> 4];
    *p++ = kHex[v & 15];
    return p;
}

}  // namespace

// The file gets whole lines only, a batch at a time (the stream is
// unbuffered), so a run killed at any moment leaves a trace that ends with a
// whole line; only a full disk or a file size limit can cut one.
void Machine::Impl::flush_trace() {
    if (trace == nullptr || trace_used == 0) return;
    fwrite(trace_buffer, 1, trace_used, trace);
    trace_used = 0;
}

char* Machine::Impl::trace_room() {
    if (trace_buffer == nullptr) {
        trace_buffer = new char[kTraceBuffer];
        // Nothing is written before the first line. A stream with no file
        // below it (a test's memory stream) keeps its own buffer.
        if (fileno(trace) >= 0) std::setvbuf(trace, nullptr, _IONBF, 0);
    }
    if (kTraceBuffer - trace_used < kTraceLineRoom) flush_trace();
    return trace_buffer + trace_used;
}

void Machine::Impl::trace_byte(int com, const char* way, uint8_t byte, uint32_t rate,
                               const char* extra) {
    if (trace == nullptr) return;
    char* p = trace_room();
    long long whole = now_ / kSecond;
    if (whole != trace_seconds_of) {
        trace_seconds_of = whole;
        char* e = put_decimal(trace_seconds, static_cast<unsigned long long>(whole));
        *e++ = '.';
        trace_seconds_length = static_cast<size_t>(e - trace_seconds);
    }
    std::memcpy(p, trace_seconds, trace_seconds_length);
    p += trace_seconds_length;
    // Nine digits of nanoseconds, two at a time.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    unsigned ns = static_cast<unsigned>(now_ % kSecond);
    p[8] = static_cast<char>('0' + ns % 10);
    ns /= 10;
    for (int i = 6; i >= 0; i -= 2) {
        std::memcpy(p + i, kPairs + 2 * (ns % 100), 2);
        ns /= 100;
    }
    p += 9;
    std::memcpy(p, " COM", 4);
    p[4] = static_cast<char>('0' + com);
    p[5] = ' ';
    p[6] = way[0];
    p[7] = way[1];
    p[8] = ' ';
    p = put_hex(p + 9, byte);
    *p++ = ' ';
    p = put_decimal(p, rate);
    for (; *extra != '\0'; ++extra) *p++ = *extra;  // at most 47 characters
    *p++ = '\n';
    trace_used = static_cast<size_t>(p - trace_buffer);
}

// Machine.

Machine::Machine(const MachineOptions& options) {
    if (current_machine != nullptr) fatal("a second machine while one exists");
    // The devices' timers are armed while the machine is built, so the
    // machine is current before its parts are constructed.
    impl_ = static_cast<Impl*>(::operator new(sizeof(Impl)));
    current_machine = impl_;
    new (impl_) Impl(options);
    impl_->owner = this;
    connect_interrupt_points(true);
}

Machine::~Machine() {
    connect_interrupt_points(false);
    impl_->flush_trace();
    delete[] impl_->trace_buffer;
    impl_->~Impl();  // still current: the devices' timers disarm themselves
    ::operator delete(impl_);
    current_machine = nullptr;
}

Machine& Machine::current() {
    return *machine_impl().owner;
}

Nanos Machine::now() const {
    return impl_->now();
}

ClockKind Machine::clock_kind() const {
    return impl_->real_ ? ClockKind::real_clock : ClockKind::virtual_clock;
}

Nanos Machine::next_event() const {
    return impl_->scheduler.next_due();
}

void Machine::wire(int com, LineEnd* end) {
    if (com < 1 || com > 4) fatal("wire: no such COM port");
    Uart& u = impl_->uart_store[com - 1];
    impl_->uarts[com - 1] = end != nullptr ? &u : nullptr;
    impl_->uart_blocks[kComBases[com - 1] >> 3] = impl_->uarts[com - 1];
    u.wire(end);
}

void Machine::set_irq(int com, int irq) {
    if (com < 1 || com > 4) fatal("set_irq: no such COM port");
    if (irq < 0 || irq > 7) fatal("set_irq: the 8259A has IRQ 0 to 7");
    impl_->uart_store[com - 1].set_irq(irq);
}

void Machine::on_uart_chosen(void (*hook)(uint16_t base, uint8_t irq)) {
    impl_->chosen_hook = hook;
}

int Machine::irq_of(int com) const {
    if (com < 1 || com > 4) fatal("irq_of: no such COM port");
    return impl_->uart_store[com - 1].irq();
}

uint16_t Machine::com_base(int com) {
    return (com >= 1 && com <= 4) ? kComBases[com - 1] : 0;
}

void Machine::await_host_key() {
    Impl& m = *impl_;
    Keyboard& k = m.keyboard;
    if (m.real_ || k.fd < 0 || k.count > 0 || k.full || k.bios_count > 0) return;
    pollfd p = {k.fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        if (m.stop_pending()) m.stop_hook();
    }
    k.read_host();
}

void Machine::set_lead(Nanos lead) {
    impl_->lead_ = lead;
}

bool Machine::tracing() const {
    return impl_->trace != nullptr;
}

void Machine::trace_note(const char* text) {
    impl_->trace_line("%s", text);
}

void Machine::request_stop() {
    stop_requested = 1;
}

void Machine::request_ctrl_c() {
    ctrl_c_requested = 1;
}

void Machine::on_stop(void (*handler)()) {
    impl_->stop_handler = handler;
}

void Machine::on_unwired_access(void (*hook)(int com)) {
    impl_->unwired_hook = hook;
}

void Machine::type(Key key) {
    impl_->keyboard.push(key);
    impl_->keyboard.kick();
}

void Machine::type_at(Nanos when, Key key) {
    Keyboard& k = impl_->keyboard;
    auto later = std::upper_bound(
        k.script.begin() + static_cast<std::ptrdiff_t>(k.script_next), k.script.end(), when,
        [](Nanos t, const std::pair<Nanos, Key>& e) { return t < e.first; });
    k.script.insert(later, {when, key});
    k.script_timer.arm(k.script[k.script_next].first);
}

void Machine::keyboard_from(int fd) {
    impl_->keyboard.fd = fd;
    impl_->keyboard.source_ended = fd < 0;
}

bool Machine::keyboard_closed() const {
    const Keyboard& k = impl_->keyboard;
    return k.source_ended && k.count == 0 && !k.full && k.bios_count == 0 &&
           k.script_next == k.script.size();
}

bool Machine::interrupt_flag() const {
    return impl_->interrupts;
}
uint8_t Machine::pic_mask() const {
    return impl_->pic.imr;
}
uint8_t Machine::pic_in_service() const {
    return impl_->pic.isr;
}
uint8_t Machine::pic_requests() const {
    return impl_->pic.irr;
}
uint64_t Machine::ticks() const {
    return impl_->ticks;
}
int Machine::bios_keys() const {
    return impl_->keyboard.bios_count;
}

void Machine::run_until(Nanos when) {
    impl_->run_until(when);
}

bool Machine::bios_key_available() const {
    return impl_->keyboard.bios_count > 0;
}

uint16_t Machine::bios_take_key() {
    Keyboard& k = impl_->keyboard;
    if (k.bios_count == 0) return 0;
    uint16_t key = k.bios[k.bios_head];
    k.bios_head = (k.bios_head + 1) % Keyboard::kBiosBuffer;
    k.bios_count = k.bios_count - 1;
    k.kick();  // room again: a key held back in the host queue may come
    return key;
}

bool Machine::take_break_request() {
    Keyboard& k = impl_->keyboard;
    if (k.break_requests == 0) return false;
    k.break_requests = k.break_requests - 1;
    return true;
}

void Machine::finish() {
    if (impl_->finished) return;
    impl_->finished = true;
    impl_->drain_uarts();
    impl_->flush_trace();
    for (Uart* u : impl_->uarts) {
        if (u != nullptr && u->end() != nullptr) u->end()->finish();
    }
}

}  // namespace emu

// The program's view.
namespace pc {

using emu::machine_impl;

uint8_t in(uint16_t port) {
    return machine_impl().in(port);
}

void out(uint16_t port, uint8_t value) {
    machine_impl().out(port, value);
}

Handler get_vector(uint8_t n) {
    return machine_impl().vectors[n];
}

void set_vector(uint8_t n, Handler handler) {
    emu::Machine::Impl& m = machine_impl();
    Handler old = m.vectors[n];
    m.vectors[n] = handler;
    if (m.trace) {
        m.trace_line("vector %02X %s -> %s", n, emu::bios::owns(old) ? "bios" : "program",
                     emu::bios::owns(handler) ? "bios" : "program");
    }
    if (n == 9) m.keyboard.kick();  // the BIOS buffer's room no longer holds keys back
}

void chain(Handler handler) {
    emu::Machine::Impl& m = machine_impl();
    bool flag = m.interrupts;
    handler();
    m.interrupts = flag;  // the callee's iret pops the flags pushed here
    if (flag) m.service();
}

void disable() {
    machine_impl().interrupts = false;
}

void enable() {
    emu::Machine::Impl& m = machine_impl();
    m.interrupts = true;
    m.service();
}

Flags save_disable() {
    emu::Machine::Impl& m = machine_impl();
    Flags flags{m.interrupts};
    m.interrupts = false;
    return flags;
}

void restore(Flags flags) {
    emu::Machine::Impl& m = machine_impl();
    m.interrupts = flags.interrupts;
    if (flags.interrupts) m.service();
}

void halt() {
    machine_impl().halt();
}

void uart_chosen(uint16_t base, uint8_t irq) {
    emu::Machine::Impl& m = machine_impl();
    if (m.chosen_hook != nullptr) m.chosen_hook(base, irq);
}

}  // namespace pc
