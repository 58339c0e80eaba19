// The 8259A interrupt controller, as the PC/AT wires it: a single chip here
// (IRQ 2 is a plain input, nothing is cascaded), edge-triggered inputs.
// It answers its own two ports.
#include "platform/machine_impl.h"

namespace emu {

namespace {

constexpr uint8_t kOwnSources =
    kSourceCom1 | kSourceCom2 | kSourceCom3 | kSourceCom4 | kSourceTimer | kSourceKeyboard;

// Bit of the highest-priority (lowest-numbered) set bit; 0 for none.
inline uint8_t highest(uint8_t bits) {
    return bits & static_cast<uint8_t>(-bits);
}

}  // namespace

uint8_t Pic::read(uint16_t port) const {
    if (port == pic::kData) return imr;
    return read_isr ? isr : irr;
}

void Pic::write(uint16_t port, uint8_t value) {
    using namespace pic;
    if (port == kData) {
        if (icw_expected > 0) {
            icw_expected = icw_expected - 1;
            if (icw_expected == 0 && icw4_wanted) {
                icw4_wanted = false;
                icw_expected = 1;
            }
        } else {
            set_mask(value);
        }
        return;
    }
    if (value & kIcw1) {
        // Initialisation: the mask and the levels in service are cleared and
        // the edge detectors reset (an input already high must fall and rise
        // again to request), as the datasheet has it. The words that follow
        // at 0x21 are taken and dropped: the BIOS set-up (vectors 08h-0Fh)
        // stays whatever they say.
        icw_expected = (value & kIcw1Single) ? 1 : 2;
        icw4_wanted = (value & kIcw1NeedsIcw4) != 0;
        read_isr = false;
        set_mask(0);
        isr = 0;
        irr = 0;
        spurious = false;
    } else if (value & kOcw3Select) {
        if (value & kOcw3ReadRegister) read_isr = (value & kOcw3ReadIsr) != 0;
    } else if ((value & kOcw2CommandMask) == kOcw2NonSpecificEoi) {
        end_of_interrupt();
    } else if ((value & kOcw2CommandMask) == kOcw2SpecificEoi) {
        specific_end_of_interrupt(value & 7);
    }  // rotation and priority commands are not used on the PC
}

void Pic::set_mask(uint8_t mask) {
    if (mask != imr && machine.trace)
        machine.trace.line(machine.now(), "mask %02X -> %02X", imr, mask);
    imr = mask;
}

void Pic::drive(int irq, uint8_t source, bool high) {
    if (source & ~kOwnSources) foreign |= static_cast<uint8_t>(1u << irq);
    uint8_t before = sources[irq];
    uint8_t after = high ? (before | source) : (before & ~source);
    sources[irq] = after;
    uint8_t bit = static_cast<uint8_t>(1u << irq);
    if (before == 0 && after != 0) {
        irr |= bit;  // rising edge
    } else if (before != 0 && after == 0) {
        // The part needs the input held until the acknowledge; one that
        // falls first loses its request. If it was the one signalled to the
        // CPU, INTR stays up and the acknowledge finds nothing: IRQ 7.
        bool signalled = deliverable() == irq;
        irr &= ~bit;
        if (signalled && deliverable() < 0) spurious = true;
    }
}

uint8_t Pic::open_levels() const {
    uint8_t serving = highest(isr);
    uint8_t above = serving == 0 ? 0xFF : static_cast<uint8_t>(serving - 1);
    return above & ~imr;
}

int Pic::deliverable() const {
    uint8_t open = irr & ~imr;
    if (open == 0) return -1;
    uint8_t request = highest(open);
    uint8_t serving = highest(isr);
    // Only a level above every one in service gets through.
    if (serving != 0 && request >= serving) return -1;
    return __builtin_ctz(request);
}

int Pic::acknowledge() {
    int irq = deliverable();
    if (irq < 0) {
        if (!spurious) return -1;
        spurious = false;
        return pic::kSpuriousIrq;
    }
    spurious = false;
    uint8_t bit = static_cast<uint8_t>(1u << irq);
    irr &= ~bit;
    isr |= bit;
    return irq;
}

void Pic::end_of_interrupt() {
    isr &= ~highest(isr);
}

void Pic::specific_end_of_interrupt(int irq) {
    isr &= ~static_cast<uint8_t>(1u << irq);
}

}  // namespace emu
