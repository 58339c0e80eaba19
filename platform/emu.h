// The emulated PC seen from the outside: the clock and its events, the line
// ends wired to the COM ports, the host keyboard, and what tests look at.
// The program never includes this header; line ends, the wiring and tests do.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/pc.h"
#include "platform/pit.h"
#include "wire/line.h"

namespace emu {

using Nanos = int64_t;
constexpr Nanos kSecond = 1'000'000'000;

// The BIOS tick: IRQ 0 every 65,536 / 1,193,182 s (see pit.h). Tick n (from
// 1) fires at tick_time(n) = floor(n * 65,536 s / 1,193,182), exact to the
// nanosecond without drift. n * 65,536 s itself would overflow 64 bits from
// tick 140,738 (2 h 9 min) on, so the whole nanoseconds of a tick and their
// remainder are multiplied apart; n * remainder stays below 2^63 for every n
// whose time fits in Nanos (292 years).
constexpr Nanos kTickNanos = pit::kBiosCount * kSecond / pit::kInputRate;        // 54,925,401
constexpr int64_t kTickRemainder = pit::kBiosCount * kSecond % pit::kInputRate;  // of kInputRate
constexpr Nanos tick_time(int64_t n) {
    return n * kTickNanos + n * kTickRemainder / pit::kInputRate;
}

using line::kFrameBits;

// Time of `bits` bit times at `rate` bit/s, rounded down to the nanosecond.
// Split the same way: exact while bits * rate stays below 2^63 (over 20
// years of bits at 115,200 bit/s).
constexpr Nanos bit_times(int64_t bits, uint32_t rate) {
    return bits * (kSecond / rate) + bits * (kSecond % rate) / rate;
}

// A byte sent at `sent_rate` as a receiver at `receive_rate` samples it:
// start bit on the falling edge, each bit sampled in its middle, the line
// idle (1) outside the frame. Equal rates give the byte itself.
uint8_t garble(uint8_t byte, uint32_t sent_rate, uint32_t receive_rate);

// A character as it went onto the wire. Usually all ten bits at one rate;
// when the sender's rate changed while it shifted the byte out, the bits up
// to the change went at `first_rate` and the rest at `rate`. The sender's
// bit clock runs on through a change (the 8250 counts sixteen ticks of its
// rate clock per bit, and only the tick length changes), so the change can
// come inside a bit: where it came is counted in sixteenths of a bit.
struct Frame {
    static constexpr int kSixteenths = 16;
    uint8_t byte = 0;
    uint32_t rate = 0;        // the rate the frame ended at
    uint32_t first_rate = 0;  // the rate before a change inside the frame; 0 for none
    int change = 0;           // the change, in 1/16 bit times after the start bit's edge (1-159)
    Nanos change_at = 0;      // and when it came
    bool two_rates() const { return first_rate != 0 && first_rate != rate; }
};

// The frame as a receiver at `receive_rate` samples it (as garble does);
// `stop_bit` (may be null) is false for a framing error.
uint8_t receive(const Frame& frame, uint32_t receive_rate, bool* stop_bit);

enum class ClockKind { virtual_clock, real_clock };

// Every line the machine says on standard error starts with the program's
// name: "gev" unless told otherwise (vmodem runs the same machine).
void set_program_name(const char* name);
// "<program>: ", the formatted text and a line end, as one write.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The host's CLOCK_MONOTONIC in nanoseconds: what the real clock follows,
// and what the host line's bounded waits and vmodem's byte log measure by.
Nanos monotonic_ns();

// One event slot, owned by whoever schedules it (a device, a line end). A
// slot is armed for one time at most; arming it again moves it. Slots are
// plain objects so that scheduling allocates nothing.
// Where Timer's inline re-arm reads the running machine's time and its
// earliest event; set while a machine exists (one exists at a time).
struct TimerClock {
    const Nanos* now = nullptr;
    const Nanos* next_due = nullptr;
};
extern TimerClock timer_clock;
// The latest armed timer's slot in the table (its first is the table's end).
constexpr int kLatestSlot = 1;

class Timer {
  public:
    using Fire = void (*)(void* context);
    // `name` (a literal, not copied) says whose slot it is in the machine's
    // messages.
    Timer(Fire fire, void* context, const char* name = "")
        : fire_(fire), context_(context), name_(name) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    void arm(Nanos when);  // absolute time on the machine's clock
    // From now. Inline for a line end's gap timer, re-armed with every
    // byte: the latest on the table and not the first due, moved later
    // still, keeps its place (armed, it has a machine).
    [[gnu::always_inline]] void arm_in(Nanos delay) {
        if (slot_ == kLatestSlot && delay > 0) {
            Nanos when = *timer_clock.now + delay;
            if (when >= when_ && when_ > *timer_clock.next_due) {
                when_ = when;
                return;
            }
        }
        arm_in_any(delay);
    }
    void disarm();
    bool armed() const { return armed_; }
    Nanos when() const { return when_; }

  private:
    friend class Scheduler;
    void arm_in_any(Nanos delay);
    Fire fire_;
    void* context_;
    const char* name_;
    Nanos when_ = 0;
    bool armed_ = false;
    int slot_ = -1;  // index in the scheduler's table while armed
};

// What a line end can do on its side of the wire to the PC's UART.
class Port {
  public:
    virtual ~Port() = default;
    // A byte whose stop bit ends now, sent at `rate` bit/s. The line end paces
    // its own bytes: one every 10 bit times at most.
    virtual void to_pc(uint8_t byte, uint32_t rate) = 0;
    // A frame with a rate change inside (see Frame), whose stop bit ends now.
    // The UART samples it bit by bit; the plain call is for the rest.
    virtual void frame_to_pc(const Frame& frame) { to_pc(frame.byte, frame.rate); }
    // The PC's UART rate (115,200 / divisor) in force now.
    virtual uint32_t pc_rate() const = 0;
    virtual int number() const = 0;  // COM number, 1 to 4
    // The far end can take a byte again after it said wire_full(): a held
    // byte starts shifting out now.
    virtual void wire_free() {}
};

// The far end of one COM port: the modem model, a host serial device, or a
// scripted peer in a test.
class LineEnd {
  public:
    virtual ~LineEnd() = default;
    // Called once when the end is wired to a port.
    virtual void attach(Port& port) { port_ = &port; }
    // A byte from the PC's UART whose stop bit ends now, sent at `rate`.
    virtual void from_pc(uint8_t byte, uint32_t rate) = 0;
    // A byte whose rate changed while the PC's UART shifted it out. An end
    // that keeps no more than a rate is handed what a receiver at the new
    // rate reads off the wire.
    virtual void frame_from_pc(const Frame& frame) {
        from_pc(receive(frame, frame.rate, nullptr), frame.rate);
    }
    // An end whose own wire paces it (a real serial device, which may run
    // slower than the machine): the UART then asks wire_full() as it is
    // about to shift a byte out, and true holds the byte in THR until the end
    // calls Port::wire_free(). Asked once, at wiring; every other end is
    // never asked, so the byte path of the others pays nothing for it.
    virtual bool paced_by_wire() const { return false; }
    virtual bool wire_full() { return false; }
    // The PC's UART switched to `rate` (divisor latch closed).
    virtual void rate_changed(uint32_t rate) { (void)rate; }
    // MCR written (DTR bit 0, RTS bit 1).
    virtual void control_changed(uint8_t mcr) { (void)mcr; }
    // A host descriptor to watch while halted on the real clock, or -1.
    virtual int host_fd() const { return -1; }
    virtual void host_ready() {}
    // Real clock: the machine has run as far ahead as it may and is about to
    // sleep until the host catches up; an end that gathers bytes writes them.
    virtual void host_waits() {}
    // Something outside the process is on the far side now (a host device,
    // open and not lost), so the real clock must keep to the host's time.
    virtual bool faces_host() const { return false; }
    // The process ends: flush, write result files, release devices.
    virtual void finish() {}

  protected:
    Port* port_ = nullptr;
};

// A key as the host hands it to the 8042.
struct Key {
    uint8_t ascii;    // 3 for Ctrl-C
    bool ctrl_break;  // Ctrl-Break (ascii 0)
};

// What the program's code costs on the virtual clock (GEV_CPU). `none` is a
// machine on which nothing the program does takes time, so that the exact
// tick tests keep their meaning; the others charge what that PC would:
//
// clang-format off
//          port access   interrupt entry+iret   interrupt point
//   fast      1 us             0.1 us                 1 ns      a modern PC
//   at        1 us             7 us                   3 us      6 MHz 80286
//   xt        2 us            16 us                  14 us      4.77 MHz 8088
// clang-format on
//
// ISA/LPC I/O still takes about 1 us on a modern PC. INT+IRET takes some
// 40 clocks on the 286 and 75 on the 8088, a basic block some 18 and 65.
// An interrupt point is where the program's code is instrumented (the
// interrupts-anywhere build: one per basic block); other builds have none.
// The real clock charges nothing: the host's own time is the code's time.
enum class CpuKind { none, fast, at, xt };
struct CpuCost {
    Nanos port_access;
    Nanos interrupt_entry;
    Nanos interrupt_point;
};
CpuCost cpu_cost(CpuKind kind);
// "none", "fast", "at", "xt"; false for anything else.
bool parse_cpu(const char* name, CpuKind* kind);

struct MachineOptions {
    ClockKind clock = ClockKind::virtual_clock;
    FILE* trace = nullptr;  // wire trace, not owned; nullptr for none
    CpuKind cpu = CpuKind::none;
};

// The PC. One exists at a time; pc:: and dos:: act on it.
class Machine {
  public:
    explicit Machine(const MachineOptions& options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    static Machine& current();  // aborts when none exists

    Nanos now() const;
    ClockKind clock_kind() const;
    // When the earliest armed timer is due: how long a host loop of its own
    // may sleep before it runs the machine again. The largest Nanos when
    // nothing is armed.
    Nanos next_event() const;
    // Real clock, while host input is being served: when it came, on
    // CLOCK_MONOTONIC, as near as the machine can tell: as the wait it ended
    // ended, or, found there at once, after the look before.
    Nanos host_input_came_at() const;

    // Wiring. `end` is not owned and must outlive the machine. The IRQ line
    // defaults to the standard one (COM1 4, COM2 3, COM3 4, COM4 3).
    void wire(int com, LineEnd* end);
    void set_irq(int com, int irq);
    static uint16_t com_base(int com);  // 0x3F8, 0x2F8, 0x3E8, 0x2E8
    // A port with nothing wired has no UART: its addresses read 0xFF. The hook
    // hears of the first access to each such port (to explain it on stderr).
    void on_unwired_access(void (*hook)(int com));
    // The hook hears the UART the program says it will drive (pc::uart_chosen).
    void on_uart_chosen(void (*hook)(uint16_t base, uint8_t irq));
    int irq_of(int com) const;  // the IRQ line the port's UART drives

    // Keyboard, host side. Keys wait in the host queue until the 8042 takes
    // them (one at a time; see keyboard rules in the implementation).
    void type(Key key);
    void type_at(Nanos when, Key key);  // scripted keystroke (virtual clock)
    // Standard input as the keyboard: raw mode on a terminal, byte by byte on
    // a pipe; `fd` -1 for none.
    void keyboard_from(int fd);
    bool keyboard_closed() const;  // the host source ended and nothing is left
    // Virtual clock: a person's key has no virtual time of its own. With
    // nothing typed yet, block until the host source has input or ends,
    // rather than racing the clock ahead tick by tick. No-op on the real
    // clock (halt waits in poll there) and when a key is already on its way.
    void await_host_key();

    // For tests: inspection and driving.
    bool interrupt_flag() const;
    uint8_t pic_mask() const;
    uint8_t pic_in_service() const;
    uint8_t pic_requests() const;
    uint64_t ticks() const;  // BIOS ticks so far
    int bios_keys() const;   // keys in the BIOS buffer
    // Bytes whose stop bit and transmitter-empty interrupt took halt's
    // short way (see Machine::Impl::byte_sent_short).
    uint64_t bytes_sent_short() const;
    // Runs the clock with the CPU idle (as if halted with interrupts enabled)
    // until `when`, serving every interrupt due; the interrupt flag is left as
    // it was.
    void run_until(Nanos when);

    // The BIOS data the DOS layer reads. Keys are (scan code << 8) | ascii.
    bool bios_key_available() const;
    uint16_t bios_take_key();
    // True once for each Ctrl-C or Ctrl-Break that the BIOS keyboard handler
    // saw (it buffers neither); DOS's break handling asks.
    bool take_break_request();

    // The program has ended (also done by dos::exit): the UARTs shift out
    // what THR and the shift register hold, as a PC's UART goes on after the
    // program, and then every wired end's finish() runs once.
    void finish();

    // Real clock: a line end whose device paces itself (a real serial port)
    // lets events run up to `lead` ahead of the host, so that the host wakes
    // once per few bytes instead of once per byte. Set again at each rate
    // change: a lead kept from a slower rate would let more bytes run ahead
    // of an XOFF than the line end's window.
    void set_lead(Nanos lead);
    // A line end's host device is gone (unplugged, its far program ended).
    // Once no wired end faces the host (LineEnd::faces_host), nothing outside
    // sees the machine's time, so a real clock goes on as a virtual one from
    // where it stands: events back to back, the run's bounds passing at once
    // instead of in the host's time. The keyboard is still read.
    void host_end_lost();

    // The trace (GEV_TRACE), for a line end's own lines: "TIME TEXT".
    bool tracing() const;
    void trace_note(const char* text);

    // A stop (say, SIGTERM) asked for from a signal handler: async-signal-safe.
    // The handler set with on_stop runs at the next port access or wait, in
    // the foreground, where the machine can still be run down in order.
    static void request_stop();
    void on_stop(void (*handler)());
    // A Ctrl-C that reached the host as a signal, for the keyboard: also
    // async-signal-safe, and typed at the next port access or wait.
    static void request_ctrl_c();

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    Impl* impl_;
};

}  // namespace emu
