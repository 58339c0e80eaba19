// A byte as a receiver at another rate samples it off the wire.
#include "platform/machine_impl.h"

namespace emu {

// The sender's frame, in its own bit times from the falling edge: the start
// bit (0) in slot 0, data bit i in slot 1 + i, then the stop bit and the idle
// line (1). The receiver samples data bit i at (1.5 + i) of its own bit times
// and the stop bit at 9.5; in the sender's bit times that is
// (3 + 2i) * sent / (2 * received).
uint8_t garble_frame(uint8_t byte, uint32_t sent_rate, uint32_t receive_rate, bool* stop_bit) {
    if (sent_rate == 0 || receive_rate == 0) {  // no such line: nothing readable
        if (stop_bit != nullptr) *stop_bit = false;
        return 0;
    }
    auto level = [&](int half_bits) {
        uint64_t slot = static_cast<uint64_t>(half_bits) * sent_rate / (2ull * receive_rate);
        if (slot == 0) return 0;
        if (slot <= 8) return (byte >> (slot - 1)) & 1;
        return 1;
    };
    uint8_t got = 0;
    for (int i = 0; i < 8; ++i) got |= static_cast<uint8_t>(level(3 + 2 * i) << i);
    if (stop_bit != nullptr) *stop_bit = level(19) != 0;
    return got;
}

uint8_t garble(uint8_t byte, uint32_t sent_rate, uint32_t receive_rate) {
    if (sent_rate == receive_rate && sent_rate != 0) return byte;
    return garble_frame(byte, sent_rate, receive_rate, nullptr);
}

}  // namespace emu
