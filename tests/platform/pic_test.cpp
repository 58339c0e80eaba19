// The 8259A and the CPU's interrupt flag: masks, priority, end of interrupt,
// edges, and interrupts taken only where the machine is reached.
#include <gtest/gtest.h>

#include <vector>

#include "platform/emu.h"
#include "platform/machine_impl.h"
#include "platform/pc.h"

namespace {

// Raises and lowers the interrupt controller's inputs directly and checks which handlers run, in
// what order, and what stays requested or in service. Driving an input only records a request; the
// handler runs at a later port access or when the CPU's flag is set again, so tests drive first
// and then read the mask port or call enable. The handlers report through the file-level variables
// below, which the fixture resets in part. The tests outside the fixture start from the machine's
// own vectors instead.
constexpr uint16_t kCommand = 0x20;
constexpr uint16_t kMask = 0x21;
constexpr uint8_t kEoi = 0x20;
constexpr uint8_t kSource = 0x80;  // an input source of the test's own

std::vector<int> taken;
// When false, a handler returns with its level still in service, which lets a test look at nesting
// and end the levels by hand.
bool send_eoi = true;
bool flag_in_handler = true;
// The fixture does not reset this or flag_in_handler, so a test that relies on one first sets it
// to the value it does not expect.
uint8_t isr_in_handler = 0;

// Handlers take no arguments, so the template argument carries the number to record. The flag and
// the in-service bits are sampled before the end of interrupt, which would change the latter.
template <int Irq>
void handler() {
    taken.push_back(Irq);
    flag_in_handler = emu::Machine::current().interrupt_flag();
    isr_in_handler = emu::Machine::current().pic_in_service();
    if (send_eoi) pc::out(kCommand, kEoi);
}

class Pic : public ::testing::Test {
  protected:
    // Hooks IRQ 2 to 7 at vector 0x08 + IRQ before the mask opens them all; IRQ 0 and 1 keep the
    // machine's own handlers.
    Pic() {
        taken.clear();
        send_eoi = true;
        pc::set_vector(0x0A, handler<2>);
        pc::set_vector(0x0B, handler<3>);
        pc::set_vector(0x0C, handler<4>);
        pc::set_vector(0x0D, handler<5>);
        pc::set_vector(0x0E, handler<6>);
        pc::set_vector(0x0F, handler<7>);
        pc::out(kMask, 0x00);
        // The mask write is itself a port access at which a request may be taken, so the record is
        // emptied once more.
        taken.clear();
    }
    // Sets a level, not a pulse: a second request on the same input needs a call with false and
    // then one with true.
    void line(int irq, bool high) { machine.impl().drive(irq, kSource, high); }
    emu::Machine machine;
};

TEST(PicStart, MaskLeavesTimerAndKeyboardOpenAndFlagSet) {
    emu::Machine machine;
    EXPECT_EQ(machine.pic_mask(), 0xFC);
    EXPECT_EQ(pc::in(kMask), 0xFC);
    EXPECT_TRUE(machine.interrupt_flag());
    EXPECT_EQ(machine.pic_in_service(), 0);
    EXPECT_EQ(machine.pic_requests(), 0);
}

TEST_F(Pic, RequestIsTakenAtThePortAccessAfterIt) {
    line(5, true);
    EXPECT_TRUE(taken.empty());  // not between two plain statements
    EXPECT_EQ(machine.pic_requests(), 0x20);
    pc::in(kMask);
    EXPECT_EQ(taken, std::vector<int>{5});
    EXPECT_EQ(machine.pic_requests(), 0);
    EXPECT_EQ(machine.pic_in_service(), 0);
}

TEST_F(Pic, HandlerRunsWithTheFlagClearAndTheFlagComesBack) {
    flag_in_handler = true;
    line(4, true);
    pc::in(kMask);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_FALSE(flag_in_handler);
    EXPECT_TRUE(machine.interrupt_flag());
}

TEST_F(Pic, RequestWhileTheFlagIsClearWaitsForEnable) {
    pc::disable();
    line(3, true);
    pc::in(kMask);
    pc::out(kMask, 0x00);
    EXPECT_TRUE(taken.empty());
    pc::enable();
    EXPECT_EQ(taken, std::vector<int>{3});
}

TEST_F(Pic, RestoreTakesTheRequestOnlyWhenItSetsTheFlag) {
    pc::Flags outer = pc::save_disable();  // flag was set
    pc::Flags inner = pc::save_disable();  // flag was clear
    line(6, true);
    // Puts back the clear flag that the inner save found, so the request goes on waiting for the
    // outer restore.
    pc::restore(inner);
    EXPECT_TRUE(taken.empty());
    EXPECT_FALSE(machine.interrupt_flag());
    pc::restore(outer);
    EXPECT_EQ(taken, std::vector<int>{6});
}

TEST_F(Pic, MaskedRequestStaysPendingUntilUnmasked) {
    pc::out(kMask, 0x80);
    line(7, true);
    pc::in(kMask);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(machine.pic_requests(), 0x80);
    // The write that unmasks is also the port access at which the waiting request is taken.
    pc::out(kMask, 0x00);
    EXPECT_EQ(taken, std::vector<int>{7});
}

TEST_F(Pic, PendingRequestsAreTakenHighestPriorityFirst) {
    pc::disable();
    line(7, true);
    line(3, true);
    line(5, true);
    line(2, true);
    // One call runs all four: as each handler ends its level, the next highest request can come
    // in.
    pc::enable();
    EXPECT_EQ(taken, (std::vector<int>{2, 3, 5, 7}));
}

TEST_F(Pic, LevelInServiceHoldsBackItselfAndLowerButNotHigher) {
    send_eoi = false;
    line(5, true);
    pc::in(kMask);
    EXPECT_EQ(taken, std::vector<int>{5});
    EXPECT_EQ(machine.pic_in_service(), 0x20);
    line(6, true);  // lower priority: waits
    line(5, false);
    line(5, true);  // same level again: waits
    pc::in(kMask);
    EXPECT_EQ(taken, std::vector<int>{5});
    line(4, true);  // higher: gets through
    pc::in(kMask);
    EXPECT_EQ(taken, (std::vector<int>{5, 4}));
    EXPECT_EQ(machine.pic_in_service(), 0x30);
    pc::out(kCommand, kEoi);  // ends 4, the highest in service
    // 0x30 was bits 5 and 4, and ending 4 leaves 5 in service. That still holds back the waiting 5
    // and 6, so nothing new is taken.
    EXPECT_EQ(machine.pic_in_service(), 0x20);
    EXPECT_EQ(taken, (std::vector<int>{5, 4}));
    pc::out(kCommand, kEoi);  // ends 5: 5 and then 6 come in, 5 first
    EXPECT_EQ(taken, (std::vector<int>{5, 4, 5}));
    pc::out(kCommand, kEoi);
    EXPECT_EQ(taken, (std::vector<int>{5, 4, 5, 6}));
}

TEST_F(Pic, SpecificEndOfInterruptClearsTheNamedLevel) {
    send_eoi = false;
    line(6, true);
    pc::in(kMask);
    line(3, true);
    pc::in(kMask);
    ASSERT_EQ(machine.pic_in_service(), 0x48);
    // 0x60 + n ends level n. A plain end of interrupt would have ended 3, the higher of the two in
    // service (0x48 is bits 6 and 3).
    pc::out(kCommand, 0x60 + 6);
    EXPECT_EQ(machine.pic_in_service(), 0x08);
    pc::out(kCommand, 0x60 + 3);
    EXPECT_EQ(machine.pic_in_service(), 0x00);
}

TEST_F(Pic, EdgeTriggered_InputHeldHighGivesOneInterrupt) {
    line(5, true);
    pc::in(kMask);
    pc::in(kMask);
    pc::in(kMask);
    EXPECT_EQ(taken, std::vector<int>{5});
    line(5, false);
    line(5, true);  // a new rising edge
    pc::in(kMask);
    EXPECT_EQ(taken, (std::vector<int>{5, 5}));
}

TEST_F(Pic, EdgeTriggered_InputFallingBeforeAcknowledgeGivesASpuriousIrq7) {
    pc::disable();
    line(4, true);
    line(4, false);
    EXPECT_EQ(machine.pic_requests(), 0);
    // Seeded with a value that cannot pass for the expected 0, so the check below shows that the
    // handler ran and found nothing in service.
    isr_in_handler = 0xFF;
    send_eoi = false;  // as a careful IRQ 7 handler does when ISR bit 7 is clear
    pc::enable();
    EXPECT_EQ(taken, std::vector<int>{7});
    EXPECT_EQ(isr_in_handler, 0);  // nothing was put in service
    EXPECT_EQ(machine.pic_in_service(), 0);
    pc::in(kMask);
    EXPECT_EQ(taken, std::vector<int>{7});  // once only
}

TEST_F(Pic, WithdrawnRequestGivesNoIrq7WhenTheCpuWasNotSignalledOrAnotherCame) {
    struct Row {
        const char* name;
        uint8_t mask;
        int other;  // a request raised before the acknowledge, or -1
        std::vector<int> expected;
    };
    // Mask 0x10 closes IRQ 4, so the CPU is not signalled and nothing comes. With IRQ 5 pending,
    // the acknowledge finds a real request and gives that one. Mask 0x80 closes IRQ 7, which does
    // not stop a spurious 7, as it comes from no request.
    const Row rows[] = {
        {"masked while it came and went", 0x10, -1, {}},
        {"a real request came before the acknowledge", 0x00, 5, {5}},
        {"IRQ 7 masked: the spurious one comes regardless", 0x80, -1, {7}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        taken.clear();
        pc::out(kMask, row.mask);
        pc::disable();
        line(4, true);
        line(4, false);
        if (row.other >= 0) line(row.other, true);
        pc::enable();
        EXPECT_EQ(taken, row.expected);
        // Lowered again so that no input stays high into the next row.
        if (row.other >= 0) line(row.other, false);
    }
}

TEST_F(Pic, HigherRequestWithdrawnInsideAHandlerLeavesItsLevelInService) {
    send_eoi = false;
    line(5, true);
    pc::in(kMask);
    ASSERT_EQ(machine.pic_in_service(), 0x20);
    // Inside the IRQ 5 handler (flag clear), IRQ 3 comes and goes.
    pc::disable();
    line(3, true);
    line(3, false);
    pc::enable();
    // IRQ 3 outranks the 5 in service, so the CPU was signalled; with the request gone, the
    // acknowledge yields 7. Neither 3 nor 7 is added to the in-service bits.
    EXPECT_EQ(taken, (std::vector<int>{5, 7}));
    EXPECT_EQ(machine.pic_in_service(), 0x20);
}

TEST_F(Pic, OperationWordThreeSelectsWhatPortTwentyReads) {
    send_eoi = false;
    pc::disable();
    line(6, true);
    line(3, true);
    pc::enable();  // 3 in service; 6 waits behind it
    ASSERT_EQ(taken, std::vector<int>{3});
    // 0x0A selects the request register, where 6 waits (0x40); 0x0B selects the in-service
    // register, which holds 3 (0x08).
    pc::out(kCommand, 0x0A);
    EXPECT_EQ(pc::in(kCommand), 0x40);
    pc::out(kCommand, 0x0B);
    EXPECT_EQ(pc::in(kCommand), 0x08);
    EXPECT_EQ(pc::in(kCommand), 0x08);  // stays selected
    pc::out(kCommand, 0x0A);
    EXPECT_EQ(pc::in(kCommand), 0x40);
}

TEST_F(Pic, InitialisationClearsMaskAndInServiceAndSwallowsItsWords) {
    send_eoi = false;
    line(3, true);
    pc::in(kMask);
    ASSERT_EQ(machine.pic_in_service(), 0x08);
    // Keeps interrupts out while the chip is set up, as each of the port writes below could
    // otherwise let one in.
    pc::disable();
    line(6, true);  // waiting behind 3
    pc::out(kMask, 0xB8);
    // ICW1 (edge, cascade, ICW4 wanted), ICW2 base 08h, ICW3, ICW4 8086 mode.
    pc::out(kCommand, 0x11);
    EXPECT_EQ(machine.pic_mask(), 0x00);
    EXPECT_EQ(machine.pic_in_service(), 0x00);
    EXPECT_EQ(machine.pic_requests(), 0x00);  // the edge detectors start again
    pc::out(kMask, 0x08);
    pc::out(kMask, 0x04);
    pc::out(kMask, 0x01);
    EXPECT_EQ(machine.pic_mask(), 0x00);  // the words went to the chip, not to IMR
    pc::out(kMask, 0xBC);                 // the next write is a mask again
    EXPECT_EQ(machine.pic_mask(), 0xBC);
    // Single chip, no ICW4: only ICW2 follows.
    pc::out(kCommand, 0x12);
    pc::out(kMask, 0x08);
    // Reaches the mask because 0x12 has the single-chip bit set and the ICW4 bit clear; after 0x11
    // this second word would have been taken as ICW3.
    pc::out(kMask, 0xF0);
    EXPECT_EQ(machine.pic_mask(), 0xF0);
    pc::out(kMask, 0x00);
    pc::enable();
    EXPECT_EQ(taken, std::vector<int>{3});  // 6 is held high but made no new edge
    line(6, false);
    line(6, true);
    EXPECT_EQ(pc::get_vector(0x0E), handler<6>);  // the vectors are the program's still
    // IRQ 6 gets in although 3 was never ended by its handler: the initialisation cleared the
    // in-service bit that would have held it back.
    pc::in(kMask);
    EXPECT_EQ(taken, (std::vector<int>{3, 6}));
}

TEST_F(Pic, ChainCallsWithTheFlagsAsTheyAreAndRestoresThem) {
    static bool seen;
    static pc::Handler clear_flag = [] {
        seen = emu::Machine::current().interrupt_flag();
        pc::disable();
    };
    // The chained handler sees the flag still set, unlike one entered by an interrupt, and its own
    // disable is undone on return. The second half shows the same with the flag clear.
    pc::chain(clear_flag);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(machine.interrupt_flag());
    pc::disable();
    static pc::Handler set_flag = [] {
        seen = emu::Machine::current().interrupt_flag();
        pc::enable();
    };
    pc::chain(set_flag);
    EXPECT_FALSE(seen);
    EXPECT_FALSE(machine.interrupt_flag());
    pc::enable();
}

TEST_F(Pic, VectorsReadBackWhatWasWritten) {
    pc::Handler old = pc::get_vector(0x0D);
    EXPECT_EQ(old, handler<5>);
    pc::set_vector(0x0D, handler<6>);
    EXPECT_EQ(pc::get_vector(0x0D), handler<6>);
    line(5, true);
    pc::in(kMask);
    // IRQ 5 ran the handler now in its vector, which records its template argument, 6, and not the
    // level that was raised.
    EXPECT_EQ(taken, std::vector<int>{6});
}

TEST(PicDefaults, BiosIrq7HandlerEndsARealIrq7) {
    emu::Machine machine;
    pc::out(kMask, 0x00);
    // No vector was set, so the machine's default handler takes this one. With the input still
    // high 7 is a real request, and its level has to be ended.
    machine.impl().drive(7, kSource, true);
    pc::in(kMask);
    EXPECT_EQ(machine.pic_in_service(), 0);
    EXPECT_EQ(machine.pic_requests(), 0);
}

TEST(PicDefaults, BiosIrq7HandlerLeavesAnotherLevelInServiceOnASpuriousOne) {
    emu::Machine machine;
    static int irq3;
    irq3 = 0;
    pc::set_vector(0x0B, [] { irq3 = irq3 + 1; });  // leaves its level in service
    pc::out(kMask, 0x00);
    machine.impl().drive(3, kSource, true);
    pc::in(kMask);
    ASSERT_EQ(irq3, 1);
    ASSERT_EQ(machine.pic_in_service(), 0x08);
    pc::disable();
    machine.impl().drive(2, kSource, true);  // above 3: signalled, then gone
    machine.impl().drive(2, kSource, false);
    pc::enable();
    // A blind end of interrupt would have ended IRQ 3 here.
    EXPECT_EQ(machine.pic_in_service(), 0x08);
    // The default handler left the mask alone as well: no level was closed.
    EXPECT_EQ(pc::in(kMask), 0x00);
}

TEST(PicDefaults, IrqWithNoProgramHandlerIsEndedByTheBios) {
    emu::Machine machine;
    pc::out(kMask, 0x00);
    machine.impl().drive(5, kSource, true);
    pc::in(kMask);
    EXPECT_EQ(machine.pic_in_service(), 0);
    EXPECT_EQ(machine.pic_requests(), 0);
}

}  // namespace
