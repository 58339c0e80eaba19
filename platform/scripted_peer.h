// A line end for tests: records what the PC sends and sends scripted bytes
// back with the wire's own timing.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/emu.h"

namespace emu {

class ScriptedPeer : public LineEnd {
  public:
    struct Received {
        Nanos at;       // when its stop bit ended
        uint8_t byte;   // as sent by the PC
        uint32_t rate;  // the rate the PC sent it at (the one it ended at)
        Frame frame;    // as it went onto the wire, a rate change inside it included
    };

    ScriptedPeer();
    ~ScriptedPeer() override;

    void from_pc(uint8_t byte, uint32_t rate) override;
    void frame_from_pc(const Frame& frame) override;
    void rate_changed(uint32_t rate) override;

    const std::vector<Received>& received() const { return received_; }
    std::vector<uint8_t> received_bytes() const;
    void clear() { received_.clear(); }
    // Rates the PC's UART switched to, in order, with times.
    const std::vector<std::pair<Nanos, uint32_t>>& rate_changes() const { return rates_; }

    // Sends `bytes` back to back at `rate`, the first one's start bit at
    // `when` (its stop bit ends 10 bit times later). Bytes planned by earlier
    // calls keep their times unless the two would overlap on the wire; then
    // the one planned later waits until the line is free.
    void send_at(Nanos when, const std::vector<uint8_t>& bytes, uint32_t rate);
    void send(const std::vector<uint8_t>& bytes, uint32_t rate);  // from now
    bool sending() const;

    // Called for every byte from the PC, after it is recorded.
    std::function<void(ScriptedPeer&, uint8_t byte, uint32_t rate)> on_byte;

  private:
    static void fire(void* self);
    struct Pending {
        Nanos start;
        uint8_t byte;
        uint32_t rate;
    };
    std::vector<Received> received_;
    std::vector<std::pair<Nanos, uint32_t>> rates_;
    std::vector<Pending> outgoing_;
    size_t next_ = 0;
    Timer timer_;
};

}  // namespace emu
