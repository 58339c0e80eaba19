// What code costs on the virtual clock (GEV_CPU): port accesses and
// interrupt entries take the time the chosen PC takes, events due meanwhile
// run at their own times, and a handler too slow for the line overruns.
#include <gtest/gtest.h>

#include <string>

#include "platform/emu.h"
#include "platform/pc.h"
#include "platform/scripted_peer.h"

namespace {

using emu::CpuKind;
using emu::Nanos;

constexpr uint16_t kBase = 0x2F8;  // COM2, IRQ 3

struct Cpu {
    const char* name;
    CpuKind kind;
};
const Cpu kCpus[] = {
    {"none", CpuKind::none}, {"fast", CpuKind::fast}, {"at", CpuKind::at}, {"xt", CpuKind::xt}};

std::string cpu_name(const ::testing::TestParamInfo<Cpu>& info) {
    return info.param.name;
}

class CodeCost : public ::testing::TestWithParam<Cpu> {
  protected:
    CodeCost() : machine({emu::ClockKind::virtual_clock, nullptr, GetParam().kind}) {
        machine.wire(2, &peer);
    }
    emu::ScriptedPeer peer;
    emu::Machine machine;
};

TEST_P(CodeCost, EveryPortAccessTakesTheBusTime) {
    const Nanos cost = emu::cpu_cost(GetParam().kind).port_access;
    const Nanos start = machine.now();
    for (int i = 0; i < 1000; ++i) pc::in(kBase + 5);
    EXPECT_EQ(machine.now() - start, 1000 * cost);
}

TEST_P(CodeCost, NamesParseAndOnlyThose) {
    CpuKind kind = CpuKind::none;
    EXPECT_TRUE(emu::parse_cpu(GetParam().name, &kind));
    EXPECT_EQ(kind, GetParam().kind);
    for (const char* bad : {"", "AT", "286", "at ", "none,at"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(emu::parse_cpu(bad, &kind));
    }
}

TEST_P(CodeCost, EventsDueDuringAnAccessRunAtTheirOwnTimes) {
    // The byte's stop bit ends at its own time, however long the polls
    // around it take; the poll that sees it is the first one after.
    const Nanos cost = emu::cpu_cost(GetParam().kind).port_access;
    if (cost == 0) GTEST_SKIP() << "nothing costs time: a poll loop would never see the byte";
    peer.send_at(1'000'000, {0x41}, 9600);
    const Nanos arrives = 1'000'000 + emu::bit_times(10, 9600);
    int polls = 0;
    while (!(pc::in(kBase + 5) & 0x01)) {
        ASSERT_LT(++polls, 10'000'000) << "the byte never came";
    }
    ASSERT_EQ(peer.received().size(), 0u);
    EXPECT_GE(machine.now(), arrives);
    EXPECT_LT(machine.now(), arrives + cost + cost);
    EXPECT_EQ(pc::in(kBase), 0x41);
}

// A receive handler that makes `extra` port accesses beyond IIR, LSR, RBR and
// the end of interrupt, against a burst of back-to-back bytes at 115,200
// bit/s (86.8 us each). Per byte it costs the entry plus 4 + extra accesses:
// fast 0.1 + 1 us each, at 7 + 1 us each, xt 16 + 2 us each.
struct Burst {
    int bytes = 0, overruns = 0;
};
Burst burst_through_handler(emu::Machine& machine, emu::ScriptedPeer& peer, int extra) {
    static int spare;
    static Burst seen;
    spare = extra;
    seen = {};
    pc::set_vector(0x0B, [] {
        pc::in(kBase + 2);  // IIR
        if (pc::in(kBase + 5) & 0x02) seen.overruns = seen.overruns + 1;
        pc::in(kBase);  // RBR
        seen.bytes = seen.bytes + 1;
        for (int i = 0; i < spare; ++i) pc::in(kBase + 7);
        pc::out(0x20, 0x20);
    });
    pc::out(kBase + 3, 0x80);  // 115,200: divisor 1
    pc::out(kBase, 1);
    pc::out(kBase + 1, 0);
    pc::out(kBase + 3, 0x03);
    pc::out(kBase + 1, 0x01);  // received data
    pc::out(kBase + 4, 0x08);  // OUT2
    pc::out(0x21, static_cast<uint8_t>(pc::in(0x21) & ~0x08));
    peer.send(std::vector<uint8_t>(200, 0x5A), 115200);
    machine.run_until(machine.now() + 100'000'000);
    return seen;
}

INSTANTIATE_TEST_SUITE_P(Cpus, CodeCost, ::testing::ValuesIn(kCpus), cpu_name);

TEST(CodeCostBurst, HandlerTooSlowForTheLineOverrunsOnTheSlowerPcs) {
    struct Row {
        int extra;
        bool overruns[4];  // none, fast, at, xt
    };
    const Row rows[] = {
        {10, {false, false, false, false}},  // xt: 44 us a byte
        {40, {false, false, false, true}},   // at: 51 us; xt: 104 us
        {90, {false, true, true, true}},     // fast: 94 us; at: 101 us
    };
    for (const Row& row : rows) {
        for (const Cpu& cpu : kCpus) {
            SCOPED_TRACE(::testing::Message()
                         << cpu.name << ", " << row.extra << " extra accesses");
            emu::ScriptedPeer peer;
            emu::Machine machine({emu::ClockKind::virtual_clock, nullptr, cpu.kind});
            machine.wire(2, &peer);
            Burst seen = burst_through_handler(machine, peer, row.extra);
            if (row.overruns[static_cast<int>(cpu.kind)]) {
                EXPECT_GT(seen.overruns, 0);
                EXPECT_LT(seen.bytes, 200);  // each overrun lost the byte before
            } else {
                EXPECT_EQ(seen.overruns, 0);
                EXPECT_EQ(seen.bytes, 200);
            }
        }
    }
}

}  // namespace
