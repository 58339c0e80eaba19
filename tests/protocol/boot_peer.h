// A scripted modem boot code for the protocol tests: answers the handshake
// the way the test asks, then plays status bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/emu.h"
#include "platform/scripted_peer.h"

struct BootScript {
    bool answer_ready = true;
    uint8_t ready = 0xA5;
    // The ready byte lands 1 ms after a BIOS tick, so that the PC's drain
    // after the sync byte starts just after one and lasts nearly two periods.
    bool ready_after_tick = false;
    std::vector<uint8_t> noise_before_ready;  // sent after the wake-up, before the ready byte
    bool answer_sync = true;
    uint8_t sync_answer = 0x6B;
    emu::Nanos sync_turnaround = 150'000'000;
    uint32_t sync_answer_rate = 9600;
    std::vector<uint8_t> id = {2, 13, 0, 0x17};
    std::vector<uint8_t> after_command;  // sent once the command and its pair are in
    emu::Nanos after_command_delay = 5'000'000;
};

class BootPeer {
  public:
    BootPeer(emu::ScriptedPeer& peer, BootScript script) : peer_(peer), script_(script) {
        peer_.on_byte = [this](emu::ScriptedPeer& p, uint8_t b, uint32_t rate) {
            on_byte(p, b, rate);
        };
    }
    std::vector<uint8_t> after_sync;  // bytes the PC sent after the sync byte
    uint32_t operator_rate = 0;
    int wake_bytes = 0;
    bool got_sync = false;

  private:
    void on_byte(emu::ScriptedPeer& p, uint8_t b, uint32_t rate) {
        emu::Nanos now = emu::Machine::current().now();
        if (!got_sync && wake_bytes < 10) {
            wake_bytes = wake_bytes + 1;
            operator_rate = rate;
            if (wake_bytes == 10) {
                std::vector<uint8_t> out = script_.noise_before_ready;
                if (script_.answer_ready) out.push_back(script_.ready);
                emu::Nanos at = now + 1'000'000;
                if (script_.ready_after_tick) {
                    emu::Machine& m = emu::Machine::current();
                    emu::Nanos frames = emu::bit_times(10 * static_cast<int64_t>(out.size()), rate);
                    int64_t tick = static_cast<int64_t>(m.ticks()) + 1;
                    while (emu::tick_time(tick) + 1'000'000 - frames < now) tick = tick + 1;
                    at = emu::tick_time(tick) + 1'000'000 - frames;
                }
                if (!out.empty()) p.send_at(at, out, rate);
            }
            return;
        }
        if (!got_sync) {
            if (rate != 19200 || b != 0x6B) return;
            got_sync = true;
            if (!script_.answer_sync) return;
            emu::Nanos at = now + script_.sync_turnaround;
            p.send_at(at, {script_.sync_answer}, script_.sync_answer_rate);
            p.send_at(at + emu::bit_times(10, script_.sync_answer_rate) + 10'000'000, script_.id,
                      operator_rate);
            return;
        }
        after_sync.push_back(b);
        if (after_sync.size() == 3 && !script_.after_command.empty())
            p.send_at(now + script_.after_command_delay, script_.after_command, operator_rate);
    }
    emu::ScriptedPeer& peer_;
    BootScript script_;
};
