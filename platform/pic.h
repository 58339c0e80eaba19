// The 8259A interrupt controller as the PC/AT wires it: one chip (IRQ 2 is a
// plain input, nothing is cascaded), edge-triggered inputs, fixed priority.
// Its ports, command words and bits, and the state behind them.
#pragma once

#include <cstdint>

#include "platform/emu.h"

namespace emu {

namespace pic {

constexpr uint16_t kCommand = 0x20;  // write: ICW1, OCW2, OCW3; read: IRR or ISR (OCW3)
constexpr uint16_t kData = 0x21;     // IMR; ICW2-4 right after an ICW1

// Port 0x20 writes, told apart by bits 3 and 4.
constexpr uint8_t kIcw1 = 0x10;           // bit 4: initialisation starts
constexpr uint8_t kIcw1Single = 0x02;     // no ICW3 follows
constexpr uint8_t kIcw1NeedsIcw4 = 0x01;  // ICW4 follows
constexpr uint8_t kOcw3Select = 0x08;     // with bit 4 clear: OCW3, else OCW2
constexpr uint8_t kOcw3ReadRegister = 0x02;
constexpr uint8_t kOcw3ReadIsr = 0x01;
constexpr uint8_t kOcw2CommandMask = 0xE0;
constexpr uint8_t kOcw2NonSpecificEoi = 0x20;
constexpr uint8_t kOcw2SpecificEoi = 0x60;  // + IRQ in bits 0-2

// What a handler writes to kCommand to end its interrupt.
constexpr uint8_t kEndOfInterrupt = kOcw2NonSpecificEoi;

// What the chip answers an acknowledge with when the request it signalled to
// the CPU has gone by then: IRQ 7's vector, with nothing put in service.
constexpr int kSpuriousIrq = 7;

// The BIOS leaves the timer and the keyboard open.
constexpr uint8_t kStartMask = 0xFC;

}  // namespace pic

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

struct Pic {
    explicit Pic(Machine::Impl& machine) : machine(machine) {}

    // Registers.
    uint8_t irr = 0;                // interrupt request register
    uint8_t isr = 0;                // in-service register
    uint8_t imr = pic::kStartMask;  // interrupt mask register
    // Hidden state.
    bool read_isr = false;  // OCW3 read-register select: port 0x20 reads ISR instead of IRR
    int icw_expected = 0;   // initialisation words still to come at 0x21 after an ICW1
    bool icw4_wanted = false;
    uint8_t sources[8] = {};  // who drives each input now; the input level is "any"
    // INTR is up for a request that was deliverable and then withdrawn (its
    // input fell) before the CPU acknowledged it: the acknowledge that comes
    // gives IRQ 7 with ISR clear, unless a real request has come meanwhile.
    bool spurious = false;
    // Inputs driven by something other than the machine's own chips (a
    // test's line): the machine cannot tell when they may rise.
    uint8_t foreign = 0;

    static bool decodes(uint16_t port) { return port == pic::kCommand || port == pic::kData; }
    uint8_t read(uint16_t port) const;
    void write(uint16_t port, uint8_t value);

    // An input changes level. A rising edge latches a request; an input that
    // falls before the request was acknowledged withdraws it, and if the CPU
    // had been signalled it, a spurious IRQ 7 follows.
    void drive(int irq, uint8_t source, bool high) {
        if (source & ~kOwnSources) foreign |= static_cast<uint8_t>(1u << irq);
        if (high) {
            raise(irq, source);
        } else {
            lower(irq, source);
        }
    }
    // The same for one of the machine's own sources, whose direction the
    // caller knows.
    void raise(int irq, uint8_t source) {
        uint8_t before = sources[irq];
        sources[irq] = before | source;
        if (before == 0) irr |= static_cast<uint8_t>(1u << irq);  // rising edge
    }
    void lower(int irq, uint8_t source) {
        uint8_t before = sources[irq];
        uint8_t after = before & static_cast<uint8_t>(~source);
        sources[irq] = after;
        if (before != 0 && after == 0 && (irr & (1u << irq))) {
            withdraw(irq);  // it fell before the acknowledge
        }
    }
    // The IRQ the CPU would be given now, or -1: unmasked, and above every
    // level in service.
    int deliverable() const;
    // INTR: the CPU is signalled an interrupt (a real or a spurious one).
    bool intr() const { return spurious || deliverable() >= 0; }
    // A cheaper test that intr() may be true: an unmasked request, whatever
    // is in service, or a spurious one. acknowledge() sorts out the rest.
    bool may_signal() const { return spurious || (irr & ~imr) != 0; }
    // The CPU's INTA: the deliverable request's IRR bit moves to ISR and its
    // IRQ is returned; kSpuriousIrq (ISR untouched) after a withdrawn one;
    // -1 when nothing is signalled.
    int acknowledge();
    // Levels that can still be delivered while IMR and ISR stay as they are:
    // unmasked and above every level in service.
    uint8_t open_levels() const;
    void end_of_interrupt();
    void specific_end_of_interrupt(int irq);
    [[gnu::noinline]] void set_mask(uint8_t mask);

    static constexpr uint8_t kOwnSources =
        kSourceCom1 | kSourceCom2 | kSourceCom3 | kSourceCom4 | kSourceTimer | kSourceKeyboard;
    [[gnu::noinline]] void withdraw(int irq);

    Machine::Impl& machine;  // for the trace
};

}  // namespace emu
