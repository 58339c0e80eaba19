// link_open, link_close and set_divisor on the emulated UART and 8259A.
#include <array>

#include "tests/serial/machine_fixture.h"

namespace {

// Copies all 256 handlers, so that a later copy can be compared entry by entry or as a whole.
std::array<pc::Handler, 256> vector_table() {
    std::array<pc::Handler, 256> table;
    for (int n = 0; n < 256; ++n) table[n] = pc::get_vector(static_cast<uint8_t>(n));
    return table;
}

class LinkPerIrq : public SerialMachine, public ::testing::WithParamInterface<int> {
  protected:
    LinkPerIrq() {
        irq_number = static_cast<uint8_t>(GetParam());
        machine.set_irq(kCom, GetParam());
    }
    uint8_t bit() const { return static_cast<uint8_t>(1u << irq_number); }
    uint8_t vector() const { return static_cast<uint8_t>(8 + irq_number); }
};

TEST_P(LinkPerIrq, OpenHooksVectorsAndUnmasksOnlyItsLine) {
    // Timer and keyboard on; a pattern of other lines off, ours among them.
    const uint8_t mask_before = static_cast<uint8_t>(0xA4 | bit());
    // A set bit blocks its line. For IRQ 3 the mask goes from 0xAC to 0xA4 on opening, and for IRQ
    // 2 from 0xA4 to 0xA0; the other bits must not move.
    set_pic_mask(mask_before);
    const auto table_before = vector_table();

    link_open();

    EXPECT_TRUE(machine.interrupt_flag());
    EXPECT_EQ(machine.pic_mask(), mask_before & ~bit());
    const auto table_open = vector_table();
    // Walks the whole table, so a hook put on a wrong vector shows up as well as a missing one.
    for (int n = 0; n < 256; ++n) {
        SCOPED_TRACE(::testing::Message() << "vector " << std::hex << n);
        if (n == kTickVector) {
            EXPECT_EQ(table_open[n], tick_isr);
        } else if (n == vector()) {
            EXPECT_EQ(table_open[n], uart_isr);
        } else {
            EXPECT_EQ(table_open[n], table_before[n]);
        }
    }
    EXPECT_EQ(saved_tick_vector, table_before[kTickVector]);
    EXPECT_EQ(saved_uart_vector, table_before[vector()]);
}

TEST_P(LinkPerIrq, CloseRestoresVectorsAndMasksTheLine) {
    // With IRQ 3 this is 0x50 before opening and 0x58 after closing, so closing does not simply
    // put the old mask back.
    const uint8_t mask_before = static_cast<uint8_t>(0x58 & ~bit());  // ours unmasked before
    set_pic_mask(mask_before);
    const auto table_before = vector_table();

    link_open();
    link_close();

    EXPECT_TRUE(machine.interrupt_flag());
    EXPECT_EQ(machine.pic_mask(), mask_before | bit());  // masked whatever it was before
    EXPECT_EQ(vector_table(), table_before);
}

TEST_P(LinkPerIrq, OpenProgramsTheUartAndCloseLeavesItSo) {
    divisor = 6;
    link_open();
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "after link_close" : "after link_open");
        if (closed) link_close();
        // Received-data and transmitter-empty interrupts are on, the line is 8 data bits, no
        // parity, one stop bit, and the modem control value includes OUT2, which on a PC lets the
        // UART's interrupt through to the 8259A.
        EXPECT_EQ(pc::in(base_address + kIer), 0x03);
        EXPECT_EQ(pc::in(base_address + kLcr), 0x03);
        EXPECT_EQ(pc::in(base_address + kMcr), 0x0B);
        EXPECT_EQ(divisor_latch(kDll), 6);
        EXPECT_EQ(divisor_latch(kDlm), 0);
    }
    // Must be fatal, because back() on an empty list is undefined. Divisor 6 gives 115,200 / 6 =
    // 19,200.
    ASSERT_FALSE(peer.rate_changes().empty());
    EXPECT_EQ(peer.rate_changes().back().second, 19200u);
}

TEST_P(LinkPerIrq, InterruptsReachUartIsrOnlyWhileOpen) {
    link_open();
    peer.send({0x41}, rate());
    ASSERT_TRUE(halt_until([&] { return rx_unread() == 1; }));
    link_close();
    peer.send({0x42}, rate());
    run_for(emu::kSecond / 100);
    // 0x42 arrived after the close, so uart_isr never put it in the ring.
    EXPECT_EQ(take_all(), std::vector<uint8_t>{0x41});
    EXPECT_NE(machine.pic_requests() & bit(), 0);  // the line is up but masked
}

TEST_P(LinkPerIrq, TraceShowsHooksRateAndMaskInOrder) {
    char text[64];
    // Formats with one value may leave b at its default, as snprintf ignores surplus arguments.
    auto line = [&](const char* format, unsigned a, unsigned b = 0) {
        std::snprintf(text, sizeof text, format, a, b);
        return std::string(text);
    };
    const uint8_t mask_before = static_cast<uint8_t>(0xE0 | bit());
    set_pic_mask(mask_before);
    divisor = 6;
    // Taken after the mask is set up, so that line of the trace is not part of the comparison.
    const size_t start = trace_lines().size();

    link_open();
    const uint8_t mask_open = static_cast<uint8_t>(mask_before & ~bit());
    set_pic_mask(static_cast<uint8_t>(mask_open | 0x10 | 0x20) & ~bit());  // someone else's lines
    link_close();

    const uint8_t mask_other = static_cast<uint8_t>((mask_open | 0x30) & ~bit());
    std::vector<std::string> expected = {
        line("vector %02X bios -> program", kTickVector),
        line("vector %02X bios -> program", vector()),
        "COM2 rate 19200",
        line("mask %02X -> %02X", mask_before, mask_open),
    };
    if (mask_other != mask_open)
        expected.push_back(line("mask %02X -> %02X", mask_open, mask_other));
    // Closing gives the vectors back first and masks the line last, the same order as on opening.
    expected.push_back(line("vector %02X program -> bios", kTickVector));
    expected.push_back(line("vector %02X program -> bios", vector()));
    expected.push_back(line("mask %02X -> %02X", mask_other, mask_other | bit()));
    EXPECT_EQ(trace_lines(start), expected);
}

INSTANTIATE_TEST_SUITE_P(Irqs, LinkPerIrq, ::testing::Values(2, 3, 4, 5, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Test names may hold only letters, digits and underscores, hence no
                             // separator.
                             return "Irq" + std::to_string(info.param);
                         });

using Link = SerialMachine;

// A byte queued before opening stays queued: link_open neither clears the ring nor starts the
// transmitter.
TEST_F(Link, OpenLeavesQueuesAndFlagsAsTheyWere) {
    tx_put(0x55);
    peer_stopped = 1;
    flow_control = 1;
    link_open();
    EXPECT_EQ(tx_pending(), 1);
    EXPECT_EQ(peer_stopped, 1);
    EXPECT_EQ(flow_control, 1);
    EXPECT_EQ(transmitter_busy, 0);
}

// Unlike set_divisor, link_open does not put the caller's interrupt flag back.
TEST_F(Link, OpenEndsWithInterruptsEnabledWhenEnteredWithThemOff) {
    pc::disable();
    link_open();
    EXPECT_TRUE(machine.interrupt_flag());
}

class SetDivisor : public SerialMachine, public ::testing::WithParamInterface<bool> {};

TEST_P(SetDivisor, KeepsOtherLineBitsWritesDlmZeroAndLeavesTheFlagAsFound) {
    const bool interrupts = GetParam();
    link_open();
    // Something else in the latch's high byte and other line bits: 7 data
    // bits, two stop bits, even parity.
    pc::disable();
    // While DLAB is set, the first two register offsets reach the divisor latch and not the data
    // and interrupt-enable registers, so no handler may run until it is cleared.
    pc::out(base_address + kLcr, kLcrDlab);
    pc::out(base_address + kDlm, 0x55);
    pc::out(base_address + kLcr, 0x1E);
    if (interrupts) pc::enable();

    divisor = 12;
    set_divisor();

    // Read before the enable below, which would hide a wrong flag.
    EXPECT_EQ(machine.interrupt_flag(), interrupts);
    pc::enable();
    EXPECT_EQ(pc::in(base_address + kLcr), 0x1E);
    EXPECT_EQ(divisor_latch(kDll), 12);
    // If the old high byte stayed, the divisor would be 0x550C, or 21,772, and not 12.
    EXPECT_EQ(divisor_latch(kDlm), 0);
}

INSTANTIATE_TEST_SUITE_P(InterruptFlag, SetDivisor, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Enabled") : std::string("Disabled");
                         });

TEST_F(Link, RateChangeReachesTheLineAtOnce) {
    link_open();
    divisor = 12;
    set_divisor();
    send_byte(0x6B);
    // Waits until the first byte has fully arrived, so the next rate change cannot fall in the
    // middle of it.
    ASSERT_TRUE(halt_until([&] { return peer.received().size() == 1; }));
    EXPECT_EQ(peer.received()[0].rate, 9600u);
    EXPECT_EQ(peer.received()[0].byte, 0x6B);
    divisor = 1;
    set_divisor();
    send_byte(0x6C);
    ASSERT_TRUE(halt_until([&] { return peer.received().size() == 2; }));
    EXPECT_EQ(peer.received()[1].rate, 115200u);
}

}  // namespace
