// The rings, their operations and uart_isr against the emulated UART.
#include <numeric>

#include "tests/serial/machine_fixture.h"

namespace {

using Queues = SerialMachine;

std::vector<uint8_t> counting(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
    return bytes;
}

// Bytes that are not XON or XOFF, so that flow control never touches them.
std::vector<uint8_t> plain(size_t n) {
    std::vector<uint8_t> bytes;
    for (uint8_t b = 0x20; bytes.size() < n; b = b == 0x7E ? 0x20 : b + 1) bytes.push_back(b);
    return bytes;
}

TEST_F(Queues, TakingFromAnEmptyRingChangesNothing) {
    uint8_t byte = 0x5A;
    EXPECT_FALSE(rx_take(&byte));
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(get_byte(&byte), 0);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(rx_read, 0);
    EXPECT_EQ(rx_write, 0);
}

TEST_F(Queues, GetByteHandsOverWhatArrivedAllBitsSet) {
    link_open();
    peer.send({0xC3}, rate());
    ASSERT_TRUE(halt_until([&] { return rx_unread() == 1; }));
    uint8_t byte = 0;
    EXPECT_EQ(get_byte(&byte), 0xFFFF);
    EXPECT_EQ(byte, 0xC3);
    EXPECT_EQ(get_byte(&byte), 0);
}

TEST_F(Queues, TxPutReportsBusyFromTheEleventhPendingByte) {
    EXPECT_EQ(tx_free_room(), 0) << "an empty ring";
    for (int n = 1; n <= 13; ++n) {
        SCOPED_TRACE(::testing::Message() << n << " pending");
        EXPECT_EQ(tx_put(static_cast<uint8_t>(n)), n >= 11);
        EXPECT_EQ(tx_pending(), n);
        EXPECT_EQ(tx_free_room(), kTxSize - n);
        EXPECT_EQ(tx_ring[n - 1], n);  // stored, busy or not
    }
    EXPECT_EQ(transmitter_busy, 0);  // tx_put never starts the transmitter
}

TEST_F(Queues, TransmitRingWrapsAtItsEnd) {
    tx_read = kTxSize - 2;
    tx_write = kTxSize - 2;
    tx_put(0xA1);
    tx_put(0xA2);
    EXPECT_EQ(tx_write, 0);
    tx_put(0xA3);
    EXPECT_EQ(tx_write, 1);
    EXPECT_EQ(tx_free_room(), kTxSize - 3);  // across the wrap
    EXPECT_EQ(tx_ring[kTxSize - 2], 0xA1);
    EXPECT_EQ(tx_ring[kTxSize - 1], 0xA2);
    EXPECT_EQ(tx_ring[0], 0xA3);

    link_open();
    tx_start();
    ASSERT_TRUE(halt_until([&] { return peer.received().size() == 3; }));
    EXPECT_EQ(peer.received_bytes(), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(tx_read, 1);
}

TEST_F(Queues, ReceiveRingWrapsAtItsEnd) {
    rx_read = kRxSize - 2;
    rx_write = kRxSize - 2;
    link_open();
    peer.send({0xB1, 0xB2, 0xB3}, rate());
    ASSERT_TRUE(halt_until([&] { return rx_unread() == 3; }));
    EXPECT_EQ(rx_write, 1);
    EXPECT_EQ(rx_ring[kRxSize - 2], 0xB1);
    EXPECT_EQ(rx_ring[kRxSize - 1], 0xB2);
    EXPECT_EQ(rx_ring[0], 0xB3);
    EXPECT_EQ(take_all(), (std::vector<uint8_t>{0xB1, 0xB2, 0xB3}));
    EXPECT_EQ(rx_read, 1);
}

// The peer holds the PC with XOFF so that what send_byte queues stays queued.
class HeldQueue : public Queues {
  protected:
    void SetUp() override {
        link_open();
        flow_control = 1;
        peer.send({kXoff}, rate());
        ASSERT_TRUE(halt_until([&] { return peer_stopped == 1; }));
    }
};

TEST_F(HeldQueue, SendByteTakesTheTenthAndRefusesTheEleventh) {
    for (int n = 1; n <= 10; ++n) {
        SCOPED_TRACE(::testing::Message() << "byte " << n);
        EXPECT_EQ(send_byte(static_cast<uint8_t>(0x30 + n)), 0xFFFF);
        EXPECT_EQ(tx_pending(), n);
    }
    const uint16_t write_before = tx_write;
    EXPECT_EQ(send_byte(0x99), 0);
    EXPECT_EQ(tx_write, write_before);
    EXPECT_EQ(tx_pending(), 10);
    EXPECT_NE(tx_ring[write_before], 0x99);
    EXPECT_EQ(transmitter_busy, 0);

    // Released, exactly the ten taken go out.
    peer.send({kXon}, rate());
    ASSERT_TRUE(halt_until([&] { return peer_stopped == 0; }));
    tx_start();
    ASSERT_TRUE(halt_until([&] { return peer.received().size() == 10 && transmitter_busy == 0; }));
    run_for(emu::kSecond / 100);
    std::vector<uint8_t> expected(10);
    std::iota(expected.begin(), expected.end(), 0x31);
    EXPECT_EQ(peer.received_bytes(), expected);
}

TEST_F(HeldQueue, TxStartDoesNothingWhileThePeerHasStoppedUs) {
    tx_put(0x11);
    tx_start();
    run_for(emu::kSecond / 10);
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(transmitter_busy, 0);
    EXPECT_EQ(tx_pending(), 1);
}

TEST_F(Queues, XonAndXoffAreTakenAndNeverQueuedUnderFlowControl) {
    link_open();
    flow_control = 1;
    const uint32_t r = rate();
    const emu::Nanos byte_time = emu::bit_times(10, r);
    const emu::Nanos start = machine.now() + 1'000'000;
    // One byte, then a pause of four byte times before the next, so the flag
    // can be read between them.
    const std::vector<uint8_t> bytes = {'a', kXoff, 'b', kXoff, kXon, 'c'};
    for (size_t i = 0; i < bytes.size(); ++i)
        peer.send_at(start + static_cast<emu::Nanos>(i) * 5 * byte_time, {bytes[i]}, r);
    const uint8_t stopped_after[] = {0, 1, 1, 1, 0, 0};
    for (size_t i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "after byte " << i);
        machine.run_until(start + static_cast<emu::Nanos>(i) * 5 * byte_time + 2 * byte_time);
        EXPECT_EQ(peer_stopped, stopped_after[i]);
    }
    EXPECT_EQ(take_all(), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(Queues, XonAndXoffAreQueuedLikeAnyByteWithoutFlowControl) {
    link_open();
    for (uint8_t stopped : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "peer stopped " << int(stopped));
        peer_stopped = stopped;  // the flag from an earlier stage, left as it was
        peer.send({'x', kXoff, kXon, 'y', kXon}, rate());
        ASSERT_TRUE(halt_until([&] { return rx_unread() == 5; }));
        EXPECT_EQ(take_all(), (std::vector<uint8_t>{'x', kXoff, kXon, 'y', kXon}));
        EXPECT_EQ(peer_stopped, stopped);
    }
}

TEST_F(Queues, StoppedTransmitterIdlesAndResumesOnlyAtTheNextTxStart) {
    link_open();
    flow_control = 1;
    const std::vector<uint8_t> bytes = plain(40);
    for (uint8_t b : bytes) tx_put(b);
    tx_start();
    // XOFF lands while the PC is a few bytes in.
    peer.send_at(machine.now() + emu::bit_times(50, rate()), {kXoff}, rate());
    ASSERT_TRUE(halt_until([&] { return peer_stopped == 1; }));
    ASSERT_TRUE(halt_until([&] { return transmitter_busy == 0; }));
    run_for(emu::kSecond / 10);
    const size_t sent = peer.received().size();
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, 10u);  // only what the UART already held went out
    EXPECT_EQ(tx_pending(), bytes.size() - sent);

    peer.send({kXon}, rate());
    ASSERT_TRUE(halt_until([&] { return peer_stopped == 0; }));
    run_for(emu::kSecond / 10);
    EXPECT_EQ(peer.received().size(), sent);  // XON alone restarts nothing
    EXPECT_EQ(transmitter_busy, 0);

    tx_start();
    ASSERT_TRUE(halt_until([&] { return peer.received().size() == bytes.size(); }));
    EXPECT_EQ(peer.received_bytes(), bytes);
    EXPECT_EQ(tx_pending(), 0);
}

TEST_F(Queues, StaysStoppedWhenFlowControlIsClearedWhileStopped) {
    link_open();
    flow_control = 1;
    peer.send({kXoff}, rate());
    ASSERT_TRUE(halt_until([&] { return peer_stopped == 1; }));
    flow_control = 0;
    EXPECT_EQ(send_byte('q'), 0xFFFF);
    run_for(emu::kSecond / 10);
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(tx_pending(), 1);
}

// Counts entries into uart_isr.
int uart_entries = 0;
void counting_uart_isr() {
    uart_entries = uart_entries + 1;
    uart_isr();
}

TEST_F(Queues, ReceivedByteAndTransmitterEmptyAreServedInOneEntry) {
    link_open();
    const uint8_t bit = static_cast<uint8_t>(1u << irq_number);
    const uint8_t open_mask = machine.pic_mask();
    set_pic_mask(open_mask | bit);  // hold the line while both conditions build up

    tx_put('1');
    tx_put('2');
    tx_start();  // '1' to THR; it moves into the shift register and THR empties
    peer.send({'r'}, rate());
    run_for(emu::bit_times(12, rate()));
    ASSERT_EQ(tx_pending(), 1);
    ASSERT_EQ(rx_unread(), 0);

    pc::disable();
    pc::set_vector(static_cast<uint8_t>(8 + irq_number), counting_uart_isr);
    pc::out(kPicMask, open_mask);
    uart_entries = 0;
    pc::enable();  // the held request is taken here

    EXPECT_EQ(uart_entries, 1);
    EXPECT_EQ(machine.pic_in_service(), 0);  // its one end-of-interrupt
    EXPECT_EQ(take_all(), std::vector<uint8_t>{'r'});
    EXPECT_EQ(tx_pending(), 0);  // '2' went to THR in the same entry
    EXPECT_EQ(transmitter_busy, 1);

    ASSERT_TRUE(halt_until([&] { return peer.received().size() == 2; }));
    EXPECT_EQ(peer.received_bytes(), (std::vector<uint8_t>{'1', '2'}));
}

// Line status (IIR 6) sets the bits of transmitter empty and received data.
// A handler that tested them bit by bit would take it for transmitter empty
// and, since only reading LSR clears it, spin there for good.
TEST_F(Queues, LineStatusIsTakenForNeitherConditionAndEndsTheEntry) {
    link_open();
    pc::disable();
    pc::set_vector(static_cast<uint8_t>(8 + irq_number), counting_uart_isr);
    pc::out(base_address + kIer, kIerReceived | kIerTransmitter | kIerLineStatus);
    pc::enable();  // the transmitter-empty report the IER write re-armed is served
    ASSERT_EQ(pc::in(base_address + kIir), kIirNone);
    uart_entries = 0;

    // A zero byte at half the rate: its stop bit is sampled low, a framing error.
    peer.send({0x00}, rate() / 2);
    run_for(emu::bit_times(12, rate() / 2));

    EXPECT_EQ(uart_entries, 1);
    EXPECT_EQ(machine.pic_in_service(), 0);  // ended once all the same
    EXPECT_EQ(rx_unread(), 0);               // RBR is not read for a condition it does not serve
    EXPECT_EQ(transmitter_busy, 0);
    EXPECT_EQ(pc::in(base_address + kIir), kIirLineStatus);  // left pending as found
}

TEST_F(Queues, FullReceiveRingDropsTheNewByteAndKeepsAllUnread) {
    link_open();
    const std::vector<uint8_t> first = counting(kRxSize - 1, 3);
    peer.send(first, rate());
    ASSERT_TRUE(halt_until([&] { return !peer.sending(); }));
    run_for(emu::bit_times(20, rate()));
    ASSERT_EQ(rx_unread(), kRxSize - 1);
    EXPECT_EQ(rx_dropped, 0);

    peer.send({0xE1, 0xE2, 0xE3}, rate());
    run_for(emu::bit_times(60, rate()));
    EXPECT_EQ(rx_dropped, 3);
    EXPECT_EQ(rx_unread(), kRxSize - 1);

    // Room for one again after one is taken.
    uint8_t byte;
    ASSERT_TRUE(rx_take(&byte));
    EXPECT_EQ(byte, first[0]);
    peer.send({0xE4}, rate());
    run_for(emu::bit_times(30, rate()));
    std::vector<uint8_t> expected(first.begin() + 1, first.end());
    expected.push_back(0xE4);
    EXPECT_EQ(take_all(), expected);
    EXPECT_EQ(rx_dropped, 3);
}

}  // namespace
