// Compiled with interrupt points in the interrupts-anywhere build (see
// tests/platform/CMakeLists.txt).
#include "tests/platform/planted_queue.h"

namespace planted {

namespace {
constexpr int kSize = 64;
volatile uint8_t ring[kSize];
volatile int head = 0;   // sound: the handler's; racy: the handler's
volatile int tail = 0;   // sound: the foreground's; racy: the foreground's
volatile int count = 0;  // racy only: written by both
}  // namespace

void reset() {
    head = 0;
    tail = 0;
    count = 0;
}

void sound_put(uint8_t byte) {
    int h = head;
    if ((h + 1) % kSize == tail) return;  // full: the byte is dropped
    ring[h] = byte;
    head = (h + 1) % kSize;
}

bool sound_get(uint8_t* byte) {
    int t = tail;
    if (t == head) return false;
    *byte = ring[t];
    tail = (t + 1) % kSize;
    return true;
}

void racy_put(uint8_t byte) {
    if (count == kSize - 1) return;
    ring[head] = byte;
    head = (head + 1) % kSize;
    count = count + 1;  // the race: the foreground may be between its load and store of count
}

bool racy_get(uint8_t* byte) {
    if (count == 0) return false;
    *byte = ring[tail];
    tail = (tail + 1) % kSize;
    count = count - 1;
    return true;
}

}  // namespace planted
