// Why a halt could never end: the 8259A's mask and in-service levels, and
// each open level's sources, put into words for the message that stops the run.
#include <cstdarg>
#include <cstdio>

#include "platform/machine_impl.h"

namespace emu {

namespace {

// Adds to the text at `out + used`. vsnprintf returns the length it wanted, so after a cut `used`
// can pass `size`; the first test then turns later calls into no-ops and keeps `size - used` from
// wrapping.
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
    // `bits` must not be 0, for which both builtins are undefined; callers test first. 0xF8 gives
    // low 3 and high 7, so "IRQ 3-7".
    int low = __builtin_ctz(bits), high = 31 - __builtin_clz(bits);
    if (low == high) {
        std::snprintf(out, size, "IRQ %d", low);
    } else {
        std::snprintf(out, size, "IRQ %d-%d", low, high);
    }
}

}  // namespace

// True means that no interrupt can end the halt, with the reason in `why`. On false `why` may hold
// a half-built text, so it counts only with true.
bool Machine::Impl::never_wakes(char* why, size_t size) const {
    if (pic.spurious) return false;
    uint8_t open = pic.open_levels();
    if (open == 0) {
        char held[16] = "", shut[16] = "";
        // The lowest set bit is the in-service level of highest priority: isr 0x28 gives 0x08,
        // level 3.
        uint8_t serving = static_cast<uint8_t>(pic.isr & -pic.isr);
        int level = serving != 0 ? __builtin_ctz(serving) : -1;
        // That level and all below it in priority: 0x08 gives 0xF8, IRQ 3-7. The complement, 0x07,
        // is IRQ 0-2, which only the mask can be shutting. With nothing in service the complement
        // is 0xFF, every IRQ.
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
    // The tick's own timer is left out of the count: it raises IRQ 0, which is not open here.
    bool armed_other = scheduler.armed() > (tick.armed() ? 1 : 0);
    for (int irq = 1; irq < 8; ++irq) {
        if (!(open & (1u << irq))) continue;
        bool can_rise = false;
        if (irq == Keyboard::kIrq) {
            if (keyboard.full) {
                // Only a read of port 60h drops the line, and link_event delivers no further key
                // while `full` is set.
                append(why, size, used,
                       " IRQ 1 stays high, the 8042 waiting for port 60h to be read;");
            } else if (owner->keyboard_closed()) {
                append(why, size, used, " IRQ 1 gets no more keys;");
            } else {
                can_rise = true;
            }
        }
        // Ports may share a line (COM1 and COM3 both default to IRQ 4), so one UART that can
        // interrupt is enough.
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
                // On the real clock input can come from the host with no timer armed.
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
    // Cuts the last clause's semicolon. After a truncation `used` may exceed `size`, and the index
    // would fall outside the buffer.
    if (used > 0 && used <= size && why[used - 1] == ';') why[used - 1] = '\0';
    return true;
}

}  // namespace emu
