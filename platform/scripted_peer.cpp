// The scripted line end of the tests: the PC's bytes recorded, planned ones sent on time.
#include "platform/scripted_peer.h"

#include <algorithm>

#include "platform/uart.h"

namespace emu {

ScriptedPeer::ScriptedPeer() : timer_(fire, this, "peer") {}

ScriptedPeer::~ScriptedPeer() = default;

void ScriptedPeer::from_pc(uint8_t byte, uint32_t rate) {
    Frame frame;
    frame.byte = byte;
    frame.rate = rate;
    frame_from_pc(frame);
}

void ScriptedPeer::frame_from_pc(const Frame& frame) {
    received_.push_back({Machine::current().now(), frame.byte, frame.rate, frame});
    if (on_byte) on_byte(*this, frame.byte, frame.rate);
}

void ScriptedPeer::rate_changed(uint32_t rate) {
    rates_.push_back({Machine::current().now(), rate});
}

std::vector<uint8_t> ScriptedPeer::received_bytes() const {
    std::vector<uint8_t> bytes;
    bytes.reserve(received_.size());
    for (const Received& r : received_) bytes.push_back(r.byte);
    return bytes;
}

// Pending bytes stay in time order and never overlap on the wire: a byte
// asked for while another is on the line starts when that one's stop bit
// ends, and bytes already planned after it move up as far as needed.
void ScriptedPeer::send_at(Nanos when, const std::vector<uint8_t>& bytes, uint32_t rate) {
    if (bytes.empty() || rate == 0) return;
    if (next_ == outgoing_.size()) {  // nothing pending: forget what was sent
        outgoing_.clear();
        next_ = 0;
    }
    auto end_of = [](const Pending& p) { return p.start + bit_times(kFrameBits, p.rate); };
    Nanos start = when;
    for (uint8_t b : bytes) {
        size_t at = next_;
        while (at < outgoing_.size() && outgoing_[at].start <= start) {
            start = std::max(start, end_of(outgoing_[at]));
            ++at;
        }
        outgoing_.insert(outgoing_.begin() + static_cast<std::ptrdiff_t>(at), {start, b, rate});
        for (size_t k = at + 1; k < outgoing_.size(); ++k) {
            Nanos free = end_of(outgoing_[k - 1]);
            if (outgoing_[k].start >= free) break;
            outgoing_[k].start = free;
        }
        start = end_of(outgoing_[at]);
    }
    timer_.arm(end_of(outgoing_[next_]));
}

void ScriptedPeer::send(const std::vector<uint8_t>& bytes, uint32_t rate) {
    send_at(Machine::current().now(), bytes, rate);
}

bool ScriptedPeer::sending() const {
    return next_ < outgoing_.size();
}

void ScriptedPeer::fire(void* self) {
    ScriptedPeer& p = *static_cast<ScriptedPeer*>(self);
    if (p.next_ >= p.outgoing_.size()) return;
    Pending byte = p.outgoing_[p.next_];
    p.next_ = p.next_ + 1;
    if (p.next_ < p.outgoing_.size()) {
        const Pending& n = p.outgoing_[p.next_];
        p.timer_.arm(n.start + bit_times(kFrameBits, n.rate));
    }
    if (p.port_ != nullptr) p.port_->to_pc(byte.byte, byte.rate);
}

}  // namespace emu
