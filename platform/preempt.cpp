// GEV_PREEMPT, and the machine's end of the interrupt points (see
// interrupt_points.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/machine_impl.h"

namespace emu {

// GEV_PREEMPT=SEED[:RATE]: SEED a decimal number, RATE the chance (above 0,
// at most 1; default 0.001) that an interrupt point runs on to the next
// event. At 0.001 the program still gets about a thousand points between two
// events, more than it needs for a byte. The
// sequence depends on nothing but the seed, so a virtual-clock run is
// repeated exactly by its seed.
void Machine::Impl::read_preempt() {
    const char* text = std::getenv("GEV_PREEMPT");
    if (text == nullptr) return;
    auto refuse = [text](const char* why) {
        say("GEV_PREEMPT=%s %s", text, why);
        std::exit(2);
    };
#ifndef GEV_INTERRUPT_POINTS
    refuse("needs the interrupts-anywhere build (cmake --preset interrupts-anywhere)");
#endif
    char* end = nullptr;
    unsigned long long seed = std::strtoull(text, &end, 10);
    if (end == text || (*end != '\0' && *end != ':')) refuse("is not SEED[:RATE]");
    double rate = 0.001;
    if (*end == ':') {
        const char* r = end + 1;
        rate = std::strtod(r, &end);
        if (end == r || *end != '\0' || !(rate > 0 && rate <= 1)) {
            refuse("has a RATE that is not a number above 0 and at most 1");
        }
    }
    if (real_) return;  // the host's own scheduling already puts interrupts anywhere
    preempt_ = true;
    preempt_state_ = seed;
    preempt_threshold_ = rate >= 1 ? ~0ull : static_cast<uint64_t>(rate * 18446744073709551616.0);
}

#ifndef GEV_INTERRUPT_POINTS
void (*interrupt_point_hook)(bool block) = nullptr;  // no points call it in this build
#endif

namespace {
void machine_point(bool block) {
    if (current_machine != nullptr) current_machine->interrupt_point(block);
}
}  // namespace

void connect_interrupt_points(bool on) {
    interrupt_point_hook = on ? machine_point : nullptr;
}

}  // namespace emu
