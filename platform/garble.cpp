// A byte as a receiver at another rate samples it off the wire.
#include "platform/machine_impl.h"

namespace emu {

// The sender's frame, in its own bit times from the falling edge: the start
// bit (0) in slot 0, data bit i in slot 1 + i, then the stop bit and the idle
// line (1). The receiver samples data bit i at (1.5 + i) of its own bit times
// and the stop bit at 9.5, that is at h / (2 * received) s for h = 3 + 2i and
// 19. Before a change at c sixteenths the sender is at h * first / (2 *
// received) bits then; after it, at c / 16 + (h / (2 * received) - c / (16 *
// first)) * rate bits. Both worked in integers (the largest term is below 2^45).
uint8_t receive(const Frame& frame, uint32_t receive_rate, bool* stop_bit) {
    uint64_t r = frame.two_rates() ? frame.first_rate : frame.rate;
    uint64_t later = frame.rate;
    uint64_t c = frame.two_rates() ? static_cast<uint64_t>(frame.change) : ~0ull;
    uint64_t big_r = receive_rate;
    if (r == 0 || later == 0 || big_r == 0) {  // no such line: nothing readable
        if (stop_bit != nullptr) *stop_bit = false;
        return 0;
    }
    auto level = [&](uint64_t h) {
        uint64_t slot;
        if (c == ~0ull || 8 * h * r < c * big_r) {
            slot = h * r / (2 * big_r);
        } else {
            slot = (c * big_r * r + later * (8 * h * r - c * big_r)) / (16 * big_r * r);
        }
        if (slot == 0) return 0;
        if (slot <= 8) return (frame.byte >> (slot - 1)) & 1;
        return 1;
    };
    uint8_t got = 0;
    for (int i = 0; i < 8; ++i) got |= static_cast<uint8_t>(level(3 + 2 * i) << i);
    if (stop_bit != nullptr) *stop_bit = level(19) != 0;
    return got;
}

uint8_t garble(uint8_t byte, uint32_t sent_rate, uint32_t receive_rate) {
    if (sent_rate == receive_rate && sent_rate != 0) return byte;
    Frame frame;
    frame.byte = byte;
    frame.rate = sent_rate;
    return receive(frame, receive_rate, nullptr);
}

}  // namespace emu
