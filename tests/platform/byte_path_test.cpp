// Halt's short way for a byte sent (a stop bit with the next byte in THR and
// its transmitter-empty interrupt) against the general way, which a trace
// forces: the same handler run, the same bytes at the same times both ways,
// whatever else comes due beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "tests/platform/machine_fixture.h"

namespace {

using emu::bit_times;
using emu::Nanos;

constexpr int kCom = 2;
constexpr uint16_t kBase = 0x2F8;
constexpr uint8_t kVector = 0x08 + 3;
constexpr uint8_t kMaskCom2Open = 0xF4;  // IRQ 0, 1 and 3 open
constexpr int kBytes = 300;

// What the handler does besides its IIR reads, THR write and end of
// interrupt: each asks the machine for something in the middle, after which
// a port access must serve what came due, as the general way does.
enum class Handler {
    plain,
    looks_at_lsr,  // reads LSR between the IIR read and the THR write
    arms_for_now,  // every 7th byte, has the peer's next stop bit end now: it comes in
                   // at the THR write, and the IIR read after it reports it
    enables,       // sets the CPU's flag after the first IIR read, up to its return
};

struct Case {
    const char* name;
    uint16_t divisor;
    uint8_t ier;      // 0x02 transmitter only, 0x03 with received data
    int peer_offset;  // the peer's stop bits this many 1/16 frames after the PC's; -1: none
    int peer_bytes;   // (with no offset: what the handler has it send)
    bool answers;     // the peer answers each byte at once: its stop bit ends with the PC's next
    bool short_way;   // some bytes take the short way
    bool all_short;   // every byte after the first that another byte follows does
    emu::CpuKind cpu = emu::CpuKind::none;
    uint8_t mask = kMaskCom2Open;  // the 8259A's IMR
    bool paced = false;            // the peer's own wire paces it (never full here)
    Handler handler = Handler::plain;
};

// What the handler saw, as it saw it: time, IIR, the byte read or written,
// and the 8259A's requests after it.
using Seen = std::tuple<Nanos, uint8_t, int, uint8_t>;

struct Outcome {
    std::vector<Seen> seen;
    std::vector<std::pair<Nanos, uint8_t>> wire;
    uint64_t short_bytes = 0;
    uint64_t ticks = 0;
};

std::vector<Seen>* g_seen = nullptr;
std::vector<uint8_t> g_to_send;
size_t g_sent = 0;
Handler g_handler = Handler::plain;
emu::ScriptedPeer* g_peer = nullptr;
uint32_t g_rate = 0;

void isr() {
    emu::Machine& machine = emu::Machine::current();
    bool enabled = false;
    for (;;) {
        uint8_t iir = pc::in(kBase + uart::kIir);
        Nanos now = machine.now();
        if (iir & 1) break;
        if (g_handler == Handler::enables && !enabled) {
            pc::enable();
            enabled = true;
        }
        if (iir == 0x02) {
            int byte = -1;
            if (g_sent < g_to_send.size()) {
                byte = g_to_send[g_sent];
                if (g_handler == Handler::looks_at_lsr) pc::in(kBase + uart::kLsr);
                if (g_handler == Handler::arms_for_now && g_sent % 7 == 0)
                    g_peer->send_at(now - bit_times(10, g_rate), {0x55}, g_rate);
                pc::out(kBase + uart::kThr, g_to_send[g_sent]);
                g_sent = g_sent + 1;
            }
            g_seen->emplace_back(now, iir, byte, machine.pic_requests());
        } else if (iir == 0x04) {
            g_seen->emplace_back(now, iir, pc::in(kBase + uart::kRbr), machine.pic_requests());
        } else {
            g_seen->emplace_back(now, iir, pc::in(kBase + uart::kLsr), machine.pic_requests());
        }
    }
    pc::out(kPicCommand, kEoi);  // with the flag set, a request behind it comes in here
}

// GEV_PREEMPT (the interrupts-anywhere suite's runs set it) keeps every byte
// on the general way: left out here, where no code has interrupt points.
class NoPreempt {
  public:
    NoPreempt() {
        const char* value = std::getenv("GEV_PREEMPT");
        had_ = value != nullptr;
        if (had_) old_ = value;
        unsetenv("GEV_PREEMPT");
    }
    ~NoPreempt() {
        if (had_) setenv("GEV_PREEMPT", old_.c_str(), 1);
    }

  private:
    bool had_ = false;
    std::string old_;
};

// A far end whose wire paces it, as a real device's does: the UART asks it
// at every shift, so no byte may take the short way, even with room always.
class PacedPeer : public emu::ScriptedPeer {
  public:
    bool paced_by_wire() const override { return true; }
    bool wire_full() override { return false; }
};

Outcome run(const Case& c, bool traced) {
    NoPreempt no_preempt;
    FILE* trace = traced ? std::tmpfile() : nullptr;
    Outcome out;
    {
        emu::MachineOptions options;
        options.trace = trace;
        options.cpu = c.cpu;
        emu::ScriptedPeer plain;
        PacedPeer paced;
        emu::ScriptedPeer& peer = c.paced ? paced : plain;
        emu::Machine machine(options);
        machine.wire(kCom, &peer);
        g_seen = &out.seen;
        g_to_send.clear();
        for (int i = 0; i < kBytes; ++i) g_to_send.push_back(static_cast<uint8_t>(i * 13 + 1));
        g_sent = 1;
        g_handler = c.handler;
        g_peer = &peer;
        g_rate = 115200u / c.divisor;
        uint32_t rate = 115200u / c.divisor;
        pc::out(kBase + uart::kLcr, uart::kLcrDlab);
        pc::out(kBase + uart::kDll, static_cast<uint8_t>(c.divisor));
        pc::out(kBase + uart::kDlm, 0);
        pc::out(kBase + uart::kLcr, 0x03);
        pc::set_vector(kVector, isr);
        pc::out(kBase + uart::kMcr, uart::kMcrOut2);
        pc::out(kPicMask, c.mask);
        Nanos t0 = machine.now();
        if (c.peer_offset >= 0) {
            // Back to back, the first stop bit at the PC's first plus the offset.
            Nanos frame = bit_times(10, rate);
            Nanos first_end = t0 + bit_times(1, rate) + frame + frame * c.peer_offset / 16;
            std::vector<uint8_t> bytes;
            for (int i = 0; i < c.peer_bytes; ++i) bytes.push_back(static_cast<uint8_t>(0x80 + i));
            peer.send_at(first_end - frame, bytes, rate);
        }
        if (c.answers) {
            peer.on_byte = [](emu::ScriptedPeer& p, uint8_t byte, uint32_t at_rate) {
                p.send({static_cast<uint8_t>(byte ^ 0xFF)}, at_rate);
            };
        }
        pc::out(kBase + uart::kThr, g_to_send[0]);
        pc::out(kBase + uart::kIer, c.ier);
        while (g_sent < g_to_send.size()) pc::halt();
        // Four frames more: the last two bytes and the peer's answer, through the handler.
        Nanos end = machine.now() + 4 * bit_times(10, rate);
        if (c.mask & 1) {
            // With the tick masked only a key could end a halt once the last
            // byte is out: the machine is run to the end instead.
            machine.run_until(end);
        } else {
            while (machine.now() < end) pc::halt();
        }
        for (const auto& r : peer.received()) out.wire.emplace_back(r.at, r.byte);
        out.short_bytes = machine.bytes_sent_short();
        out.ticks = machine.ticks();
        g_seen = nullptr;
        g_peer = nullptr;
    }
    if (trace != nullptr) std::fclose(trace);
    return out;
}

class BytePath : public ::testing::TestWithParam<Case> {};

TEST_P(BytePath, TakesTheShortWayOnlyWhereTheGeneralOneWouldDoTheSame) {
    const Case& c = GetParam();
    Outcome general = run(c, true);
    Outcome fast = run(c, false);
    EXPECT_EQ(general.short_bytes, 0u) << "a trace keeps every byte on the general way";
    ASSERT_EQ(fast.wire.size(), static_cast<size_t>(kBytes));
    EXPECT_EQ(fast.wire, general.wire);
    EXPECT_EQ(fast.seen, general.seen);
    EXPECT_EQ(fast.ticks, general.ticks);
    if (c.short_way) {
        EXPECT_GT(fast.short_bytes, 0u);
    } else {
        EXPECT_EQ(fast.short_bytes, 0u);
    }
    // The last byte's stop bit has none waiting behind it.
    if (c.all_short) {
        EXPECT_EQ(fast.short_bytes, static_cast<uint64_t>(kBytes - 1));
    } else {
        EXPECT_LT(fast.short_bytes, static_cast<uint64_t>(kBytes - 1));
    }
    // What the peer sent came in whole, in order, whichever way.
    size_t received = 0;
    for (const Seen& s : fast.seen) received += std::get<1>(s) == 0x04;
    size_t sent_back = c.answers ? kBytes : static_cast<size_t>(c.peer_bytes);
    EXPECT_EQ(received, (c.ier & 1) ? sent_back : 0u);
}

const Case kCases[] = {
    {"alone_115200", 1, 0x02, -1, 0, false, true, true},
    {"alone_9600", 12, 0x02, -1, 0, false, true, true},
    {"peer_at_the_same_time", 1, 0x03, 0, 200, false, true, false},
    {"peer_half_a_frame_later", 1, 0x03, 8, 200, false, true, true},
    {"peer_unheard_at_the_same_time", 1, 0x02, 0, 200, false, true, false},
    // The answer is armed after the UART's next stop bit, so that one runs
    // first and the answer is due at the same time behind it.
    {"peer_answers_each_byte", 1, 0x03, -1, 0, true, true, false},
    {"peer_answers_unheard", 1, 0x02, -1, 0, true, true, false},
    // Code that costs time: each access may let an event come due.
    {"code_cost", 1, 0x02, -1, 0, false, false, false, emu::CpuKind::fast},
    // The tick masked: every halt looks at what could still wake it first,
    // and only then takes the short way (the last bytes' way out is not a halt).
    {"tick_masked", 1, 0x02, -1, 0, false, true, false, emu::CpuKind::none, 0xF5},
    {"tick_masked_peer_at_the_same_time", 1, 0x03, 0, 200, false, true, false, emu::CpuKind::none,
     0xF5},
    // A far end paced by its own wire is asked before every byte's shift.
    {"paced_far_end", 1, 0x02, -1, 0, false, false, false, emu::CpuKind::none, kMaskCom2Open, true},
    // The handler asks for more than its own ports in the middle.
    {"handler_looks_at_lsr", 1, 0x02, -1, 0, false, true, true, emu::CpuKind::none, kMaskCom2Open,
     false, Handler::looks_at_lsr},
    {"handler_arms_for_now", 1, 0x03, -1, 42, false, true, true, emu::CpuKind::none, kMaskCom2Open,
     false, Handler::arms_for_now},
    {"handler_enables_peer_at_the_same_time", 1, 0x03, 0, 200, false, true, false,
     emu::CpuKind::none, kMaskCom2Open, false, Handler::enables},
};

INSTANTIATE_TEST_SUITE_P(Cases, BytePath, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
