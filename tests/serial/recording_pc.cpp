// The recording stand-in for the PC (recording_pc.h).
#include "tests/serial/recording_pc.h"

namespace recording {

// Keeps one simulated machine state and turns each pc:: call into a log entry plus its effect on
// that state. The recording:: builders make entries of the same shape, so a test can compare a
// list of them with the log. Each pc:: function records first and changes state afterwards, so an
// entry carries the interrupt flag from before the call. The state outlives a test, so clear() has
// to run between tests that must not share it.
static const char* name(Op op) {
    switch (op) {
        case Op::in:
            return "in";
        case Op::out:
            return "out";
        case Op::get_vector:
            return "get_vector";
        case Op::set_vector:
            return "set_vector";
        case Op::chain:
            return "chain";
        case Op::disable:
            return "disable";
        case Op::enable:
            return "enable";
        case Op::save_disable:
            return "save_disable";
        case Op::restore:
            return "restore";
        case Op::halt:
            return "halt";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, const Access& access) {
    // The int cast matters: a uint8_t would print as a character. For example out(0x3F9, 1) made
    // with interrupts on prints as "out(0x3f9, 0x1) IF=1".
    out << name(access.op) << "(0x" << std::hex << access.port << ", 0x" << int(access.value);
    if (access.handler != nullptr) out << ", handler " << reinterpret_cast<void*>(access.handler);
    return out << std::dec << (access.interrupts ? ") IF=1" : ") IF=0");
}

// The builders leave the interrupt flag false; operator== ignores it, so they match whatever the
// flag was.
Access in(uint16_t port, uint8_t value) {
    return {Op::in, port, value};
}
Access out(uint16_t port, uint8_t value) {
    return {Op::out, port, value};
}
Access get_vector(uint8_t n) {
    return {Op::get_vector, n};
}
Access set_vector(uint8_t n, pc::Handler handler) {
    return {Op::set_vector, n, 0, handler};
}
Access chain(pc::Handler handler) {
    return {Op::chain, 0, 0, handler};
}
Access disable() {
    return {Op::disable};
}
Access enable() {
    return {Op::enable};
}
Access save_disable() {
    return {Op::save_disable};
}
Access restore(bool interrupts) {
    return {Op::restore, 0, static_cast<uint8_t>(interrupts)};
}

State& state() {
    static State s;
    return s;
}

void clear() {
    state() = State{};
}

// Appends, so a second call for the same port extends the pending reads.
void script_reads(uint16_t port, std::vector<uint8_t> values) {
    auto& queue = state().scripted[port];
    queue.insert(queue.end(), values.begin(), values.end());
}

static void record(Access access) {
    access.interrupts = state().interrupts;
    state().log.push_back(access);
}

}  // namespace recording

namespace pc {

using namespace recording;

uint8_t in(uint16_t port) {
    State& s = state();
    // Looks before indexing, since operator[] would insert a steady 0 for the port. A scripted
    // value wins over this one: script {1, 2} with steady 0x60 reads 1, 2, 0x60, 0x60.
    uint8_t value = s.steady.count(port) != 0 ? s.steady[port] : 0xFF;
    auto it = s.scripted.find(port);
    if (it != s.scripted.end() && !it->second.empty()) {
        value = it->second.front();
        it->second.pop_front();
    }
    record({Op::in, port, value});
    return value;
}

void out(uint16_t port, uint8_t value) {
    record({Op::out, port, value});
}

Handler get_vector(uint8_t n) {
    record({Op::get_vector, n});
    return state().vectors[n];
}

void set_vector(uint8_t n, Handler handler) {
    record({Op::set_vector, n, 0, handler});
    state().vectors[n] = handler;
}

void chain(Handler handler) {
    record({Op::chain, 0, 0, handler});
    bool was = state().interrupts;
    // The handler runs with interrupts off, as on a real interrupt entry, and whatever it does to
    // the flag is undone on return. Its own accesses follow the chain entry in the log.
    state().interrupts = false;
    handler();
    state().interrupts = was;
}

void disable() {
    record({Op::disable});
    state().interrupts = false;
}

void enable() {
    record({Op::enable});
    state().interrupts = true;
}

Flags save_disable() {
    record({Op::save_disable});
    Flags flags{state().interrupts};
    state().interrupts = false;
    return flags;
}

void restore(Flags flags) {
    record({Op::restore, 0, static_cast<uint8_t>(flags.interrupts)});
    state().interrupts = flags.interrupts;
}

void halt() {
    record({Op::halt});
}

}  // namespace pc
