// What a receiver reads off a wire, worked out from the edges: an oracle for
// the receiver model, written the other way round (the sender's bit
// boundaries listed, each sample placed among them).
#pragma once

#include <cstdint>

namespace wire_oracle {

// `byte` sent with its first `change` sixteenths of a bit at `first` bit/s
// and the rest at `later`, read at `receiver` bit/s. A sample that falls on
// an edge reads the bit after it.
inline uint8_t read(uint8_t byte, uint32_t first, uint32_t later, int change, uint32_t receiver,
                    bool* stop_bit) {
    // Time in units of 1 / (32 * first * later * receiver) s: a sixteenth of
    // a bit at `first` is 2 * later * receiver units, at `later`
    // 2 * first * receiver, and half a receiver bit 16 * first * later.
    const uint64_t f = first, l = later, r = receiver;
    auto edge = [&](int sixteenths) {  // time of the sender's position in sixteenths
        if (sixteenths <= change) return static_cast<uint64_t>(sixteenths) * 2 * l * r;
        return static_cast<uint64_t>(change) * 2 * l * r +
               static_cast<uint64_t>(sixteenths - change) * 2 * f * r;
    };
    auto level = [&](int half_bits) {
        uint64_t t = static_cast<uint64_t>(half_bits) * 16 * f * l;
        int slot = 0;
        while (slot < 10 && edge(16 * (slot + 1)) <= t) ++slot;
        if (slot == 0) return 0;
        if (slot <= 8) return (byte >> (slot - 1)) & 1;
        return 1;  // stop bit, then the idle line
    };
    uint8_t got = 0;
    for (int i = 0; i < 8; ++i) got |= static_cast<uint8_t>(level(3 + 2 * i) << i);
    if (stop_bit != nullptr) *stop_bit = level(19) != 0;
    return got;
}

}  // namespace wire_oracle
