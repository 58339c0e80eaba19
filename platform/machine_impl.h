// Inside the emulated PC: the event scheduler and the chips. Only platform/
// sources include this header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "platform/emu.h"

namespace emu {

constexpr Nanos kNever = std::numeric_limits<Nanos>::max();

// How far the machine's time may fall behind the host's on the real clock
// before the machine gives the rest up. Catching up runs events faster than
// real time, so a far end sees what was due meanwhile in one burst: 10 ms is
// 116 bytes at 115,200 bit/s, well inside a modem's receive margin (the
// model's is 256 bytes) and far more than a busy host's usual lateness.
constexpr Nanos kMaxLag = 10'000'000;
// A machine this far behind the host looks at the host's input before it
// catches up (about two frames at 115,200 bit/s).
constexpr Nanos kInputLook = 200'000;

// The table of armed timers. A handful are armed at any time (the tick, a
// UART or two, a line end, the keyboard), so the earliest is found by a scan;
// it is cached so that the check made at every port access is one compare.
class Scheduler {
  public:
    static constexpr int kSlots = 64;

    ~Scheduler();  // leaves every timer still armed here disarmed

    void arm(Timer& timer, Nanos when);
    void disarm(Timer& timer);
    Nanos next_due() const { return next_due_; }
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

// Sources that can drive an IRQ input at the same time (two UARTs share IRQ 4
// and IRQ 3 on a standard PC): the input is high while any of them drives it.
enum Source : uint8_t {
    kSourceCom1 = 1 << 0,
    kSourceCom2 = 1 << 1,
    kSourceCom3 = 1 << 2,
    kSourceCom4 = 1 << 3,
    kSourceTimer = 1 << 4,
    kSourceKeyboard = 1 << 5,
};

// 8259A, single, edge-triggered, fixed priority (IRQ 0 highest).
struct Pic {
    // Registers.
    uint8_t irr = 0;     // interrupt request register
    uint8_t isr = 0;     // in-service register
    uint8_t imr = 0xFC;  // mask: timer and keyboard open at start-up, as the BIOS leaves it
    // Hidden state.
    bool read_isr = false;  // OCW3 read-register select: port 0x20 reads ISR instead of IRR
    int icw_expected = 0;   // initialisation words still to come at 0x21 after an ICW1
    bool icw4_wanted = false;
    uint8_t sources[8] = {};  // who drives each input now; the input level is "any"

    // An input changes level. A rising edge latches a request; an input that
    // falls before the request was acknowledged withdraws it (no spurious IRQ 7).
    void drive(int irq, uint8_t source, bool high);
    // The IRQ the CPU would be given now, or -1: unmasked, and above every
    // level in service.
    int deliverable() const;
    int acknowledge();  // IRR bit -> ISR bit of the deliverable request
    void end_of_interrupt();
    void specific_end_of_interrupt(int irq);
};

class Uart;
struct Keyboard;

}  // namespace emu

// The 8250/16450 behind one COM port. Fixed wiring (number, base, IRQ) apart
// from the registers and the hidden latches.
class emu::Uart : public emu::Port {
  public:
    // Register offsets from the base address.
    static constexpr int kRbr = 0;  // read: received byte (DLAB 0)
    static constexpr int kThr = 0;  // write: byte to send (DLAB 0)
    static constexpr int kDll = 0;  // divisor latch low (DLAB 1)
    static constexpr int kIer = 1;  // interrupt enable (DLAB 0)
    static constexpr int kDlm = 1;  // divisor latch high (DLAB 1)
    static constexpr int kIir = 2;  // read: interrupt identification
    static constexpr int kFcr = 2;  // write: FIFO control (a 16550's; ignored here)
    static constexpr int kLcr = 3;  // line control
    static constexpr int kMcr = 4;  // modem control
    static constexpr int kLsr = 5;  // line status
    static constexpr int kMsr = 6;  // modem status
    static constexpr int kScr = 7;  // scratch

    // IER bits.
    static constexpr uint8_t kIerReceived = 0x01;     // received data available
    static constexpr uint8_t kIerTransmitter = 0x02;  // transmitter holding register empty
    static constexpr uint8_t kIerLineStatus = 0x04;   // receiver line status
    static constexpr uint8_t kIerModemStatus = 0x08;  // modem status change
    static constexpr uint8_t kIerMask = 0x0F;         // bits 4-7 read 0 on the 8250

    // IIR values (bits 6-7 always 0: no FIFOs).
    static constexpr uint8_t kIirNone = 0x01;         // nothing pending
    static constexpr uint8_t kIirModemStatus = 0x00;  // lowest priority
    static constexpr uint8_t kIirTransmitter = 0x02;
    static constexpr uint8_t kIirReceived = 0x04;
    static constexpr uint8_t kIirLineStatus = 0x06;  // highest priority

    // LCR bits.
    static constexpr uint8_t kLcrDlab = 0x80;  // offsets 0 and 1 reach the divisor latch

    // MCR bits.
    static constexpr uint8_t kMcrDtr = 0x01;
    static constexpr uint8_t kMcrRts = 0x02;
    static constexpr uint8_t kMcrOut2 = 0x08;  // connects the interrupt output to the 8259A
    static constexpr uint8_t kMcrMask = 0x1F;  // bits 5-7 read 0

    // LSR bits.
    static constexpr uint8_t kLsrDataReady = 0x01;
    static constexpr uint8_t kLsrOverrun = 0x02;
    static constexpr uint8_t kLsrParity = 0x04;
    static constexpr uint8_t kLsrFraming = 0x08;
    static constexpr uint8_t kLsrBreak = 0x10;
    static constexpr uint8_t kLsrErrors = 0x1E;  // bits 1-4, cleared by reading LSR
    static constexpr uint8_t kLsrThre = 0x20;    // transmitter holding register empty
    static constexpr uint8_t kLsrTemt = 0x40;    // holding and shift register both empty

    // MSR bits.
    static constexpr uint8_t kMsrDeltas = 0x0F;  // change bits, cleared by reading MSR
    static constexpr uint8_t kMsrCts = 0x10;
    static constexpr uint8_t kMsrDsr = 0x20;
    static constexpr uint8_t kMsrDcd = 0x80;

    static constexpr uint32_t kClockRate = 115200;  // rate at divisor 1
    // Power-on divisor: the chip's latch is undefined at reset; we start at
    // 9,600 bit/s (divisor 12) so that a line end always sees a real rate.
    static constexpr uint32_t kResetDivisor = 12;

    Uart(Machine::Impl& machine, int number);

    // Port, for the line end.
    void to_pc(uint8_t byte, uint32_t rate) override;
    uint32_t pc_rate() const override { return rate_; }
    int number() const override { return number_; }

    uint8_t read(int offset);
    void write(int offset, uint8_t value);

    void wire(LineEnd* end);
    void set_irq(int irq);
    int irq() const { return irq_; }
    LineEnd* end() const { return end_; }
    // THR or the shift register still holds a byte (LSR TEMT clear).
    bool sending() const { return !(lsr_ & kLsrTemt); }
    Nanos frame_time() const { return frame_time_; }

  private:
    static void transmitter_event(void* self);
    uint8_t identify() const;  // the IIR value the state gives now
    // Works out the interrupt output (and iir_); call after every change of
    // IER, LSR, MSR, MCR or thre_pending_.
    void update_irq();
    void start_shift(Nanos at);
    void latch_divisor();

    // Fixed wiring.
    Machine::Impl& machine_;
    const int number_;
    const uint8_t source_;
    int irq_;
    LineEnd* end_ = nullptr;

    // Registers.
    uint8_t rbr_ = 0;
    uint8_t thr_ = 0;
    uint8_t ier_ = 0;
    uint8_t lcr_ = 0;
    uint8_t mcr_ = 0;
    uint8_t lsr_ = kLsrThre | kLsrTemt;
    uint8_t msr_ = kMsrCts | kMsrDsr | kMsrDcd;  // the far end always looks present
    uint8_t scr_ = 0;
    uint8_t dll_ = kResetDivisor & 0xFF;
    uint8_t dlm_ = kResetDivisor >> 8;

    // Hidden state.
    // Transmitter-empty interrupt pending. Set when THR empties (and again by
    // an IER write with bit 1 while THR is empty); cleared by writing THR or
    // by reading an IIR that reports it, so it cannot be read back from LSR.
    bool thre_pending_ = false;
    uint8_t tsr_ = 0;        // transmitter shift register
    bool shifting_ = false;  // a byte is in the shift register (its stop bit not ended)
    bool moving_ = false;    // THR waits its one bit time to move into an idle shift register
    uint32_t rate_ = kClockRate / kResetDivisor;  // rate of the divisor in force
    Nanos bit_time_ = 0;                          // one bit and one frame at rate_, worked
    Nanos frame_time_ = 0;                        // out when the rate changes
    bool irq_high_ = false;                       // the interrupt output as the 8259A sees it
    uint8_t iir_ = kIirNone;                      // identify() as of the last update_irq()
    Timer transmitter_;  // the next move into the shift register or end of a stop bit
};

// The 8042 with its host queue, and the BIOS keyboard buffer.
struct emu::Keyboard {
    static constexpr int kHostQueue = 1024;  // keys from the host not yet taken
    static constexpr int kBiosBuffer = 16;   // BIOS type-ahead buffer
    // The keyboard's serial link to the 8042 takes about a millisecond per
    // scan code, so the next key reaches port 0x60 that long after the 8042
    // could take one. It also lets the BIOS handler finish with the key it
    // read before the room test for the next one is made.
    static constexpr Nanos kLinkDelay = 1'000'000;

    Keyboard(Machine::Impl& machine);
    bool wants_key() const;  // output buffer free and (BIOS handler) buffer room
    void kick();             // the 8042 may take a key: let the link deliver one
    void read_host();        // reads what the host fd has, as far as the queue has room
    bool host_room() const { return count < kHostQueue; }
    void push(Key key);
    static void link_event(void* self);
    static void script_event(void* self);

    Machine::Impl& machine;
    Key queue[kHostQueue] = {};
    int head = 0, count = 0;

    // 8042.
    uint8_t data = 0;   // output buffer at port 0x60
    bool full = false;  // status bit 0: output buffer full (drives IRQ 1)
    // The host key behind the scan code in the output buffer. The BIOS handler
    // takes the character from here instead of translating scan codes.
    Key latch = {};

    // BIOS data.
    uint16_t bios[kBiosBuffer] = {};
    int bios_head = 0, bios_count = 0;
    int break_requests = 0;

    int fd = -1;                                // host source
    bool source_ended = false;                  // end of file seen, or no source at all
    std::vector<std::pair<Nanos, Key>> script;  // type_at keys, in time order
    size_t script_next = 0;
    Timer link;
    Timer script_timer;
};

struct emu::Machine::Impl {
    explicit Impl(const MachineOptions& options);

    // The machine's time. Both clocks keep it the same way: it moves to each
    // event's time as the event runs, so an event never sees the time the
    // host happened to wake at. On the real clock it then follows the host's
    // monotonic clock (less what was given up to a stall, `slip_`).
    Nanos now() const { return now_; }
    Nanos host_now() const;  // real clock: the host's time on the machine's scale

    // What every pc:: call does: run the events that are due, then take the
    // interrupts the 8259A has while the flag is set.
    void service() {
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
        if (interrupts && pic.deliverable() >= 0) dispatch();
    }
    void run_due();
    // Real clock: runs the events due by the host's time, in order, each at
    // its own time, up to the first that raises an interrupt, which is served
    // before the program goes on: the program sees the events one interrupt
    // at a time, as on the virtual clock, however late the host woke. A host
    // more than kMaxLag late gives up the rest: the machine stands still for
    // it, as a frozen PC would.
    void catch_up();
    void dispatch();
    void halt();
    void run_until(Nanos when);
    // Real clock: waits until the host reaches machine time `when` or a host
    // fd has input, and hands that input to its owner.
    void wait_host(Nanos when);
    void poll_host_now();  // real clock: what the host fds have, without waiting
    // The program has ended: runs the devices on, with no CPU to interrupt,
    // until every UART has shifted out what it holds (two frames at most).
    void drain_uarts();
    static bool stop_pending();
    void stop_hook();
    void drive(int irq, uint8_t source, bool high) { pic.drive(irq, source, high); }
    void set_mask(uint8_t mask);

    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t value);
    uint8_t in_other(uint16_t port);  // every port but a wired UART's
    void out_other(uint16_t port, uint8_t value);
    // The wired UART that decodes `port`, or null.
    Uart* uart_at(uint16_t port) const {
        return port < kUartDecodeEnd ? uart_blocks[port >> 3] : nullptr;
    }

    void trace_line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The line of every byte on the wire, "COMn tx|rx XX RATE": formatted by
    // hand, since a download writes hundreds of thousands of them.
    void trace_byte(int com, const char* way, uint8_t byte, uint32_t rate, const char* extra);
    void flush_trace();  // hands trace_buffer to the file (at finish and when full)
    static constexpr size_t kTraceBuffer = 1 << 20;
    char* trace_buffer = nullptr;  // lines not yet handed to `trace`
    size_t trace_used = 0;
    char trace_seconds[24] = {};  // "S." of the last line's time, and for which S
    size_t trace_seconds_length = 0;
    long long trace_seconds_of = -1;
    FILE* trace = nullptr;

    static void tick_event(void* self);

    Machine* owner = nullptr;
    bool real_ = false;
    Nanos now_ = 0;           // the machine's time
    Nanos real_start_ = 0;    // CLOCK_MONOTONIC at start-up (real clock)
    Nanos slip_ = 0;          // real clock: host time given up to stalls past kMaxLag
    Nanos lead_ = 0;          // real clock: how far events may run ahead of the host
    Nanos host_looked_ = 0;   // real clock: host time the host fds were last polled in catch_up
    bool interrupts = true;   // the CPU's interrupt flag
    uint64_t served = 0;      // interrupts taken so far (halt waits for this to move)
    uint64_t ticks = 0;       // counted by the BIOS timer handler
    int64_t tick_number = 0;  // the last tick raised
    pc::Handler vectors[256] = {};
    Scheduler scheduler;
    Pic pic;
    Timer tick;
    Uart* uarts[4] = {};
    // The wired UARTs by block of eight addresses below 0x400, so that a port
    // access finds its UART with one load.
    static constexpr uint16_t kUartDecodeEnd = 0x400;
    Uart* uart_blocks[kUartDecodeEnd >> 3] = {};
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

// The BIOS's own handlers, installed at start-up.
namespace bios {
void timer();      // 08h
void keyboard();   // 09h
void user_tick();  // 1Ch
void install(pc::Handler* vectors);
bool owns(pc::Handler handler);
}  // namespace bios

// The stop bit as the receiver samples it: false is a framing error.
uint8_t garble_frame(uint8_t byte, uint32_t sent_rate, uint32_t receive_rate, bool* stop_bit);
}  // namespace emu
