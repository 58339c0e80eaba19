// The machine: its construction and its parts' wiring, the CPU's
// interrupt flag and dispatch, stop requests, the code-cost table, and the
// Machine class that line ends, the wiring and tests use.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/machine_impl.h"

namespace emu {

Machine::Impl* current_machine = nullptr;

std::atomic<uint32_t> Machine::Impl::attention{0};
Machine::Impl::HandlerPorts Machine::Impl::handler_ports;
static_assert(std::atomic<uint32_t>::is_always_lock_free, "set from signal handlers");

namespace {

// Set from a signal handler; looked at in every service and after every wait.
volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t ctrl_c_requested = 0;

}  // namespace

void fatal(const char* message) {
    say("%s", message);
    std::abort();
}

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
        real_start_ = monotonic_ns();
    }
    if (real_) attention.fetch_or(kRealClock);
    if (cpu_.port_access != 0) attention.fetch_or(kCodeCost);
    bios::install(vectors);
    scheduler.arm(tick, tick_time(1));
    read_preempt();
    bytes_short_ = !preempt_ && !trace && cpu_.interrupt_entry == 0;
}

bool Machine::Impl::stop_pending() {
    return (attention.load(std::memory_order_relaxed) & kSignalled) != 0;
}

// Cleared first: a signal that comes while this runs sets it again.
void Machine::Impl::stop_hook() {
    attention.fetch_and(~kSignalled);
    if (ctrl_c_requested) {
        ctrl_c_requested = 0;
        keyboard.push({3, false});
        keyboard.kick();
    }
    if (stop_requested && stop_handler != nullptr) {
        stop_requested = 0;
        stop_handler();
    }
    // No handler yet: asked again at the next service.
    if (stop_requested) attention.fetch_or(kSignalled);
}

void Machine::Impl::dispatch() {
    while (interrupts) {
        int irq = pic.acknowledge();
        if (irq < 0) return;
        served = served + 1;
        dispatched = dispatched + 1;
        interrupts = false;  // INTA, then the CPU clears IF as it enters the handler
        if (cpu_.interrupt_entry != 0) spend(cpu_.interrupt_entry);
        vectors[8 + irq]();
        interrupts = true;  // iret brings back the flags pushed, which had IF set
    }
}

// Machine.

Machine::Machine(const MachineOptions& options) {
    if (current_machine != nullptr) fatal("a second machine while one exists");
    // The devices' timers are armed while the machine is built, so the
    // machine is current before its parts are constructed.
    impl_ = static_cast<Impl*>(::operator new(sizeof(Impl)));
    current_machine = impl_;
    timer_clock = {&impl_->now_, impl_->scheduler.next_due_at()};
    new (impl_) Impl(options);
    impl_->owner = this;
    connect_interrupt_points(true);
}

Machine::~Machine() {
    connect_interrupt_points(false);
    impl_->trace.flush();
    impl_->~Impl();  // still current: the devices' timers disarm themselves
    // A machine left from inside the short way's handler leaves no port of
    // its UART to the next.
    Impl::close_handler_ports();
    Impl::attention.fetch_and(Impl::kSignalled);  // a signal still waiting outlives the machine
    ::operator delete(impl_);
    current_machine = nullptr;
    timer_clock = {};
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

Nanos Machine::host_input_came_at() const {
    return impl_->input_came_at_;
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

void Machine::host_end_lost() {
    Impl& m = *impl_;
    if (!m.real_) return;
    for (Uart* u : m.uarts) {
        if (u != nullptr && u->end() != nullptr && u->end()->faces_host()) return;
    }
    m.leave_real_clock();
}

bool Machine::tracing() const {
    return static_cast<bool>(impl_->trace);
}

void Machine::trace_note(const char* text) {
    impl_->trace.line(impl_->now(), "%s", text);
}

void Machine::request_stop() {
    stop_requested = 1;
    Impl::attention.fetch_or(Impl::kSignalled);
}

void Machine::request_ctrl_c() {
    ctrl_c_requested = 1;
    Impl::attention.fetch_or(Impl::kSignalled);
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
    return impl_->bios_ticks;
}
uint64_t Machine::bytes_sent_short() const {
    return impl_->served - impl_->dispatched;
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
    impl_->trace.flush();
    for (Uart* u : impl_->uarts) {
        if (u != nullptr && u->end() != nullptr) u->end()->finish();
    }
}

}  // namespace emu
