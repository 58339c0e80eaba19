// Interrupt points for the interrupts-anywhere build: the program's folders
// are compiled with clang's -fsanitize-coverage=trace-pc-guard,trace-loads,
// trace-stores, which calls these before every basic block and every memory
// access. Each call lets the machine take a pending interrupt there (see
// Machine::Impl::interrupt_point), so a race between the foreground and a
// handler over a shared word can show up as it would on a PC. They reach the
// machine through a hook and nothing else, so that a test with a pc:: of its
// own can link the program's code without the machine.
#include <cstdint>

namespace emu {
void (*interrupt_point_hook)(bool block) = nullptr;
}

namespace {
inline void point(bool block) {
    if (emu::interrupt_point_hook != nullptr) emu::interrupt_point_hook(block);
}
}  // namespace

extern "C" {
void __sanitizer_cov_trace_pc_guard_init(uint32_t* start, uint32_t* stop) {
    for (uint32_t* g = start; g < stop; ++g) *g = 1;  // every guard live
}
void __sanitizer_cov_trace_pc_guard(uint32_t*) {
    point(true);
}
void __sanitizer_cov_load1(uint8_t*) {
    point(false);
}
void __sanitizer_cov_load2(uint16_t*) {
    point(false);
}
void __sanitizer_cov_load4(uint32_t*) {
    point(false);
}
void __sanitizer_cov_load8(uint64_t*) {
    point(false);
}
void __sanitizer_cov_load16(__int128*) {
    point(false);
}
void __sanitizer_cov_store1(uint8_t*) {
    point(false);
}
void __sanitizer_cov_store2(uint16_t*) {
    point(false);
}
void __sanitizer_cov_store4(uint32_t*) {
    point(false);
}
void __sanitizer_cov_store8(uint64_t*) {
    point(false);
}
void __sanitizer_cov_store16(__int128*) {
    point(false);
}
}
