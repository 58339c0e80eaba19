// The 8042 keyboard controller: its ports and bits, the host queue that
// feeds it, and the BIOS keyboard buffer its handler fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/emu.h"

namespace emu {

// The 8042 with its host queue, and the BIOS keyboard buffer.
struct Keyboard {
    // 8042 ports.
    static constexpr uint16_t kData = 0x60;    // read: the scan code in the output buffer
    static constexpr uint16_t kStatus = 0x64;  // read: status; write: controller command
    // Status bits: the output buffer's state in bit 0; bit 2 (self-test
    // passed) and bit 4 (keyboard not inhibited) are set as on any running PC.
    static constexpr uint8_t kStatusOutputFull = 0x01;
    static constexpr uint8_t kStatusIdle = 0x14;
    static constexpr int kIrq = 1;  // the output buffer full drives IRQ 1

    static constexpr int kHostQueue = 1024;  // keys from the host not yet taken
    static constexpr int kBiosBuffer = 16;   // BIOS type-ahead buffer
    // The keyboard's serial link to the 8042 takes about a millisecond per
    // scan code, so the next key reaches port 0x60 that long after the 8042
    // could take one. It also lets the BIOS handler finish with the key it
    // read before the room test for the next one is made.
    static constexpr Nanos kLinkDelay = 1'000'000;

    explicit Keyboard(Machine::Impl& machine);
    static bool decodes(uint16_t port) { return port == kData || port == kStatus; }
    [[gnu::noinline]] uint8_t read(
        uint16_t port);  // reading the data port empties the output buffer
    [[gnu::noinline]] void write(uint16_t port, uint8_t value);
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

}  // namespace emu
