// A stand-in for the PC that records every hardware access the serial code
// makes, in order, with the interrupt flag at the time, and answers port
// reads from a script. No devices run behind it: a test drives the handlers
// itself.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/pc.h"

namespace recording {

enum class Op {
    in,
    out,
    get_vector,
    set_vector,
    chain,
    disable,
    enable,
    save_disable,
    restore,
    halt
};

struct Access {
    Op op;
    uint16_t port = 0;              // port, or vector number
    uint8_t value = 0;              // byte read or written; for restore the flag restored (0/1)
    pc::Handler handler = nullptr;  // set_vector / chain
    bool interrupts = false;        // the interrupt flag when the access was made

    bool operator==(const Access& other) const {
        return op == other.op && port == other.port && value == other.value &&
               handler == other.handler;
    }
};
std::ostream& operator<<(std::ostream& out, const Access& access);

// Expected accesses, for building the lists tests compare against.
Access in(uint16_t port, uint8_t value);
Access out(uint16_t port, uint8_t value);
Access get_vector(uint8_t n);
Access set_vector(uint8_t n, pc::Handler handler);
Access chain(pc::Handler handler);
Access disable();
Access enable();
Access save_disable();
Access restore(bool interrupts);

// The machine's state. Reset by clear().
struct State {
    std::vector<Access> log;
    std::map<uint16_t, std::deque<uint8_t>> scripted;  // next reads of a port, in order
    std::map<uint16_t, uint8_t> steady;  // what a port reads once its script is used up
    pc::Handler vectors[256] = {};
    bool interrupts = true;
};
State& state();
void clear();

// Reads of `port` return these values one after the other, then `steady`.
void script_reads(uint16_t port, std::vector<uint8_t> values);

}  // namespace recording
