// Inside the emulated PC: the machine's state and the calls its parts make
// on each other. Only platform/ sources include this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/bios.h"
#include "platform/emu.h"
#include "platform/keyboard.h"
#include "platform/pic.h"
#include "platform/pit.h"
#include "platform/scheduler.h"
#include "platform/trace_writer.h"
#include "platform/uart.h"

namespace emu {

// How far the machine's time may fall behind the host's on the real clock
// before the machine gives the rest up. Catching up runs events faster than
// real time, so a far end sees what was due meanwhile in one burst: 10 ms is
// 116 bytes at 115,200 bit/s, well inside a modem's receive margin (the
// model's is 256 bytes) and far more than a busy host's usual lateness.
constexpr Nanos kMaxLag = 10'000'000;
// The host's input is looked at at least this often while the machine runs
// without waiting for the host (a lead's worth of events after a wake-up,
// catching up, or a host that deschedules us between one event and the
// next): a quarter of a frame at 115,200 bit/s, so that a modem's XOFF that
// comes in meanwhile is seen before another byte goes out. A look that
// finds nothing is one ppoll; a host that keeps up waits in ppoll anyway.
constexpr Nanos kInputLook = 20'000;
// At the end, how long a byte held for a device's wire (Uart::held) may
// wait for that wire to take it.
constexpr Nanos kHeldWait = 200'000'000;

// Ends the process on a fault in the machine's use, said as one line.
[[noreturn]] void fatal(const char* message);

}  // namespace emu

struct emu::Machine::Impl {
    explicit Impl(const MachineOptions& options);

    // The machine's time. Both clocks keep it the same way: it moves to each
    // event's time as the event runs, so an event never sees the time the
    // host happened to wake at. On the real clock it then follows the host's
    // monotonic clock (less what was given up to a stall, `slip_`).
    Nanos now() const { return now_; }
    Nanos host_now() const;  // real clock: the host's time on the machine's scale

    // What every pc:: call does: run the events that are due, then take the
    // interrupts the 8259A has while the flag is set. A virtual clock with
    // no code cost and no signal waiting takes the short way: one look at
    // `attention`, one compare with the next event, one at the 8259A.
    void service() {
        if (attention.load(std::memory_order_relaxed) != 0) [[unlikely]] {
            service_in_full();
            return;
        }
        service_short();
    }
    void service_short() {
        if (now_ >= scheduler.next_due()) run_due();
        if (interrupts && pic.may_signal()) dispatch();
    }
    // Whether service_short() has anything to do: nearly every port access
    // finds nothing due and no interrupt to take.
    bool service_wanted() const {
        return now_ >= scheduler.next_due() || (interrupts && pic.may_signal());
    }
    // The rest of a port access when it has: out of line, so that the
    // access itself keeps nothing across a call.
    [[gnu::noinline]] uint8_t serve_then(uint8_t value) {
        service_short();
        return value;
    }
    [[gnu::noinline]] void serve() { service_short(); }
    [[gnu::noinline]] void service_in_full() {
        if (stop_pending()) stop_hook();
        // Inside a handler (an interrupt in service) the machine's time
        // stands still even with the flag set, as on the virtual clock: a
        // handler takes microseconds on a PC, and lower interrupts could not
        // be served while it runs anyway.
        if (real_ && interrupts && pic.isr == 0) {
            catch_up();
        } else if (now_ >= scheduler.next_due()) {
            run_due();
        }
        if (interrupts && pic.may_signal()) dispatch();
    }
    // Why a service cannot take the short way: bits of `attention`.
    static constexpr uint32_t kSignalled = 1;  // a stop or a Ctrl-C from a signal waits
    static constexpr uint32_t kRealClock = 2;  // the machine follows the host's clock
    static constexpr uint32_t kCodeCost = 4;   // the program's code costs time (GEV_CPU)
    // Set from signal handlers too, so a lock-free atomic, of the process:
    // one machine exists at a time.
    static std::atomic<uint32_t> attention;
    // Called from the program's instrumented code: before a memory access
    // (`block` false) or at a basic block's start (true, which costs the
    // CPU's interrupt-point time). A pending interrupt is taken here, as the
    // CPU takes one between any two instructions. With GEV_PREEMPT the
    // seeded sequence also picks points at which the code runs on to the
    // machine's next event (kMaxStall away at most), as if it had been that
    // slow: the event runs at its own time and its interrupt lands right
    // there, between two of the program's memory accesses.
    void interrupt_point(bool block) {
        if (block && cpu_.interrupt_point != 0) spend(cpu_.interrupt_point);
        if (preempt_ && interrupts && chance()) {
            Nanos due = scheduler.next_due();
            if (due - now_ <= kMaxStall) spend(due > now_ ? due - now_ : 0);
        }
        if (interrupts && pic.may_signal()) dispatch();
    }
    static constexpr Nanos kMaxStall = 100'000;  // a frame at 115,200 bit/s is 86.8 us
    bool chance() {  // true with the GEV_PREEMPT rate, from the seeded sequence (splitmix64)
        uint64_t z = (preempt_state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (z ^ (z >> 31)) < preempt_threshold_;
    }
    void read_preempt();  // GEV_PREEMPT, at start-up
    void run_due();
    // Virtual clock: the CPU spends `cost` on an instruction; the events due
    // meanwhile run at their own times, and interrupts they raise are taken
    // after it, at the next service.
    // Out of line: it runs only under GEV_CPU, and inlined its loop would
    // cost every port access registers to save.
    [[gnu::noinline]] void spend(Nanos cost);
    // Real clock: runs the events due by the host's time, in order, each at
    // its own time, up to the first that raises an interrupt, which is served
    // before the program goes on: the program sees the events one interrupt
    // at a time, as on the virtual clock, however late the host woke. A host
    // more than kMaxLag late gives up the rest: the machine stands still for
    // it, as a frozen PC would.
    [[gnu::noinline]] void catch_up();
    void dispatch();
    void halt();
    [[gnu::noinline]] void halt_in_full();  // the general loop, and what the short way leaves
    [[gnu::always_inline]] bool byte_sent_short();
    // Why a halt now could never end, written into `why`; false when some
    // source may still interrupt. Only the program changes IMR, ISR, IER and
    // MCR, and it is halted, so what holds now holds for good.
    bool never_wakes(char* why, size_t size) const;
    [[gnu::noinline]] void check_wakes() const;  // aborts when never_wakes
    void run_until(Nanos when);
    // Real clock: waits until the host reaches machine time `when` or a host
    // fd has input, and hands that input to its owner.
    [[gnu::noinline]] void wait_host(Nanos when);
    void poll_host_now();  // real clock: what the host fds have, without waiting
    // Real clock to virtual, for good, at the machine's time now (see
    // Machine::host_end_lost). Safe inside any wait or catch-up: each looks
    // at real_ again before it waits for the host.
    void leave_real_clock();
    // The program has ended: runs the devices on, with no CPU to interrupt,
    // until every UART has shifted out what it holds (two frames at most).
    void drain_uarts();
    static bool stop_pending();
    [[gnu::noinline]] void stop_hook();
    void drive(int irq, uint8_t source, bool high) { pic.drive(irq, source, high); }

    // A port access. The short way as service() has it, `attention` looked
    // at once for both (a signal that comes between is seen at the next
    // service, as if it had come a moment later); a code cost is spent
    // before the access, the long way.
    uint8_t in(uint16_t port) {
        if (attention.load(std::memory_order_relaxed) != 0) [[unlikely]]
            return in_in_full(port);
        // A handler's IIR read, inline with no call on its way; any other
        // port out of line, so that this way keeps nothing across a call.
        Uart* u = uart_at(port);
        if (u == nullptr || (port & 7) != Uart::kIir) [[unlikely]]
            return in_any(port);
        uint8_t value = u->read_iir();
        if (service_wanted()) [[unlikely]]
            return serve_then(value);
        return value;
    }
    void out(uint16_t port, uint8_t value) {
        if (attention.load(std::memory_order_relaxed) != 0) [[unlikely]] {
            out_in_full(port, value);
            return;
        }
        // A handler's THR write and its end of interrupt inline, the rest
        // out of line, as in().
        Uart* u = uart_at(port);
        if (u != nullptr && (port & 7) == Uart::kThr && u->thr_open()) {
            u->write_thr(value);
        } else if (u == nullptr && port == pic::kCommand && value == pic::kEndOfInterrupt) {
            pic.end_of_interrupt();  // every handler's last word
        } else {
            out_any(port, value);
            return;
        }
        if (service_wanted()) [[unlikely]]
            serve();
    }
    // The handler the short way enters (byte_sent_short) reads IIR, writes
    // THR and ends its interrupt at ports decoded once for the byte, with
    // no service after them: the short way found nothing due by now and the
    // CPU's flag is clear in the handler, and none of the three can change
    // either (a THR write arms its move a bit time on). Anything else the
    // handler asks of the machine closes them first (close_handler_ports),
    // as does a timer armed for now, and the general way serves the rest.
    // `attention` counts as the short way found it: a signal meanwhile is
    // seen at the next service after the handler.
    static constexpr uint32_t kNoPort = 0x20000;  // no port, nor 2 above one
    struct HandlerPorts {
        uint32_t iir = kNoPort;  // the UART's IIR; its THR is 2 below
        uint32_t eoi = kNoPort;  // the 8259A's command port
        Uart* uart = nullptr;
    };
    static HandlerPorts handler_ports;
    static void close_handler_ports() {
        handler_ports.iir = kNoPort;
        handler_ports.eoi = kNoPort;
    }
    static uint8_t handler_in() { return handler_ports.uart->read_iir(); }
    // False for a THR write with DLAB set, which takes the general way.
    static bool handler_out_thr(uint8_t value) {
        Uart* u = handler_ports.uart;
        if (!u->thr_open()) [[unlikely]]
            return false;
        u->write_thr(value);
        return true;
    }
    void handler_end_of_interrupt() { pic.end_of_interrupt(); }
    // Any port access on the short way, its service included.
    [[gnu::noinline]] uint8_t in_any(uint16_t port) {
        Uart* u = uart_at(port);
        uint8_t value = u != nullptr ? u->read(port & 7) : in_other(port);
        if (service_wanted()) service_short();
        return value;
    }
    [[gnu::noinline]] void out_any(uint16_t port, uint8_t value) {
        Uart* u = uart_at(port);
        if (u != nullptr) {
            u->write(port & 7, value);
        } else if (port == pic::kCommand && value == pic::kEndOfInterrupt) {
            pic.end_of_interrupt();
        } else {
            out_other(port, value);
        }
        if (service_wanted()) service_short();
    }
    [[gnu::noinline]] uint8_t in_in_full(uint16_t port);
    [[gnu::noinline]] void out_in_full(uint16_t port, uint8_t value);
    // Every port but a wired UART's: the chips that decode their own, and
    // the lines with nothing on them.
    uint8_t in_other(uint16_t port);
    void out_other(uint16_t port, uint8_t value);
    [[gnu::noinline]] void unwired_access(uint16_t port);
    // The wired UART that decodes `port`, or null.
    Uart* uart_at(uint16_t port) const { return uart_blocks[port >> 3]; }

    TraceWriter trace;

    static void tick_event(void* self);

    Machine* owner = nullptr;
    bool real_ = false;
    Nanos now_ = 0;                   // the machine's time
    Nanos real_start_ = 0;            // CLOCK_MONOTONIC at start-up (real clock)
    Nanos slip_ = 0;                  // real clock: host time given up to stalls past kMaxLag
    Nanos lead_ = 0;                  // real clock: how far events may run ahead of the host
    Nanos host_looked_ = 0;           // real clock: host time the host fds were last polled
    Nanos last_look_ = 0;             // real clock: the same on CLOCK_MONOTONIC
    Nanos input_came_at_ = 0;         // real clock: see Machine::host_input_came_at
    CpuCost cpu_ = {};                // what code costs (virtual clock; all 0 for none)
    bool preempt_ = false;            // GEV_PREEMPT set (virtual clock, interrupts-anywhere build)
    bool bytes_short_ = false;        // byte_sent_short may run (no preempt, trace, entry cost)
    uint64_t preempt_state_ = 0;      // the seeded sequence's state
    uint64_t preempt_threshold_ = 0;  // chance() is true below it: rate * 2^64
    bool interrupts = true;           // the CPU's interrupt flag
    uint64_t served = 0;              // interrupts taken so far (halt waits for this to move)
    uint64_t dispatched = 0;          // of them, by dispatch (the rest: bytes sent the short way)
    uint64_t bios_ticks = 0;          // ticks the BIOS timer handler has counted
    int64_t ticks_raised = 0;         // ticks the timer has raised (IRQ 0 edges), from 1
    pc::Handler vectors[256] = {};
    Scheduler scheduler;
    Pic pic;
    Timer tick;
    Uart* uarts[4] = {};
    // The wired UARTs by block of eight addresses, over the whole 64 KiB
    // I/O space, so that a port access finds its UART (or none) with one
    // load and no range test.
    Uart* uart_blocks[0x10000 >> 3] = {};
    Uart uart_store[4];  // wired ones are pointed to from `uarts`
    bool unwired_told[4] = {};
    void (*unwired_hook)(int com) = nullptr;
    void (*chosen_hook)(uint16_t base, uint8_t irq) = nullptr;
    bool finished = false;
    void (*stop_handler)() = nullptr;  // what a stop request (a signal) runs
    Keyboard keyboard;
};

namespace emu {
// The machine pc:: acts on; null when none exists.
extern Machine::Impl* current_machine;
Machine::Impl& machine_impl();  // aborts when none exists

// The program's interrupt points call this while a machine exists
// (interrupt_points.cpp, linked only into the interrupts-anywhere build).
extern void (*interrupt_point_hook)(bool block);
void connect_interrupt_points(bool on);
}  // namespace emu
