// The 8042 keyboard controller, fed from the host, answering its own ports,
// and the BIOS keyboard handler with its type-ahead buffer.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/machine_impl.h"

namespace emu {

namespace {

constexpr uint8_t kAsciiCtrlC = 3;

// US keyboard, scan code set 1 make codes, for the keys a downloader meets;
// 0 for the rest.
uint8_t scan_code(Key key) {
    static constexpr uint8_t kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                             0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                             0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    uint8_t c = key.ascii;
    if (key.ctrl_break) return 0x46;  // the Scroll Lock / Break key
    if (c >= 'a' && c <= 'z') return kLetters[c - 'a'];
    if (c >= 'A' && c <= 'Z') return kLetters[c - 'A'];
    if (c >= 1 && c <= 26 && c != '\r' && c != '\n' && c != '\t' && c != '\b')
        return kLetters[c - 1];  // Ctrl + letter
    if (c >= '1' && c <= '9') return static_cast<uint8_t>(0x02 + (c - '1'));
    if (c == '0') return 0x0B;
    if (c == '\r' || c == '\n') return 0x1C;
    if (c == 27) return 0x01;
    if (c == ' ') return 0x39;
    return 0;
}

}  // namespace

Keyboard::Keyboard(Machine::Impl& m)
    : machine(m), link(link_event, this, "keyboard"), script_timer(script_event, this, "keys") {}

uint8_t Keyboard::read(uint16_t port) {
    if (port == kStatus) return kStatusIdle | (full ? kStatusOutputFull : 0);
    uint8_t value = data;
    if (full) {
        full = false;
        machine.drive(kIrq, kSourceKeyboard, false);
        kick();
    }
    return value;
}

void Keyboard::write(uint16_t port, uint8_t value) {
    (void)port;
    (void)value;  // 8042 and keyboard commands: nothing the program needs
}

bool Keyboard::wants_key() const {
    if (full) return false;
    // Only the BIOS's own handler is held back by a full buffer; a program's
    // handler takes every key.
    return machine.vectors[9] != bios::keyboard || bios_count < kBiosBuffer;
}

void Keyboard::kick() {
    // With nothing queued the host source is looked at again at the next
    // tick or when the real clock's poll says it is readable, not here.
    if (link.armed() || count == 0 || !wants_key()) return;
    link.arm(machine.now() + kLinkDelay);
}

void Keyboard::push(Key key) {
    if (count == kHostQueue) return;  // host queue full: the key is lost
    queue[(head + count) % kHostQueue] = key;
    count = count + 1;
}

void Keyboard::read_host() {
    if (fd < 0 || !host_room()) return;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    uint8_t bytes[256];
    size_t want = std::min<size_t>(sizeof bytes, static_cast<size_t>(kHostQueue - count));
    ssize_t n = ::read(fd, bytes, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        fd = -1;  // end of file or a dead source: no more keys from it
        source_ended = true;
        return;
    }
    for (ssize_t i = 0; i < n; ++i) push(Key{bytes[i], false});
    kick();
}

void Keyboard::link_event(void* self) {
    Keyboard& k = *static_cast<Keyboard*>(self);
    if (!k.wants_key()) return;
    if (k.count == 0) k.read_host();
    if (k.count == 0) return;
    k.latch = k.queue[k.head];
    k.head = (k.head + 1) % kHostQueue;
    k.count = k.count - 1;
    k.data = scan_code(k.latch);
    k.full = true;
    k.machine.drive(kIrq, kSourceKeyboard, true);
}

void Keyboard::script_event(void* self) {
    Keyboard& k = *static_cast<Keyboard*>(self);
    Nanos now = k.script_timer.when();
    while (k.script_next < k.script.size() && k.script[k.script_next].first <= now) {
        k.push(k.script[k.script_next].second);
        k.script_next = k.script_next + 1;
    }
    if (k.script_next < k.script.size()) k.script_timer.arm(k.script[k.script_next].first);
    k.kick();
}

namespace bios {

// INT 09h: the scan code from the 8042, the character from its latch;
// Ctrl-C and Ctrl-Break become break requests instead of keys.
void keyboard() {
    uint8_t scan = pc::in(Keyboard::kData);
    Keyboard& k = machine_impl().keyboard;
    Key key = k.latch;
    if (key.ctrl_break || key.ascii == kAsciiCtrlC) {
        k.break_requests = k.break_requests + 1;
    } else if (k.bios_count < Keyboard::kBiosBuffer) {
        k.bios[(k.bios_head + k.bios_count) % Keyboard::kBiosBuffer] =
            static_cast<uint16_t>(scan << 8 | key.ascii);
        k.bios_count = k.bios_count + 1;
    }  // a full buffer drops the key, as the BIOS does (it beeps)
    pc::out(pic::kCommand, pic::kEndOfInterrupt);
}

}  // namespace bios

}  // namespace emu
