// The receive and transmit rings and the UART interrupt handler.
#include "settings/settings.h"
#include "serial/hardware.h"
#include "serial/serial.h"
#include "serial/testing.h"

volatile uint8_t rx_ring[kRxSize];
volatile uint8_t tx_ring[kTxSize];
volatile uint16_t rx_read = 0;
volatile uint16_t rx_write = 0;
volatile uint16_t tx_read = 0;
volatile uint16_t tx_write = 0;
volatile uint16_t rx_dropped = 0;
volatile uint8_t transmitter_busy = 0;
volatile uint8_t peer_stopped = 0;
volatile uint8_t flow_control = 0;

static_assert((kRxSize & (kRxSize - 1)) == 0 && (kTxSize & (kTxSize - 1)) == 0,
              "positions wrap by masking");

static uint16_t rx_next(uint16_t position) {
    return (position + 1) & (kRxSize - 1);
}
static uint16_t tx_next(uint16_t position) {
    return (position + 1) & (kTxSize - 1);
}
static uint16_t tx_pending() {
    return (tx_write - tx_read) & (kTxSize - 1);
}

// Takes the next byte for THR. The caller owns the transmitter and has seen
// the ring not empty. The byte is read before the position that frees its
// slot moves on.
static void tx_send_next() {
    transmitter_busy = 1;
    uint16_t position = tx_read;
    uint8_t byte = tx_ring[position];
    tx_read = tx_next(position);
    pc::out(base_address + kThr, byte);
}

uint16_t tx_free_room() {
    return (tx_read - tx_write) & (kTxSize - 1);
}

TxLoad tx_put(uint8_t byte) {
    uint16_t position = tx_write;
    tx_ring[position] = byte;  // stored before the position makes it visible
    tx_write = tx_next(position);
    // Measured as free room, so a ring overrun (equal positions) reads busy too.
    return tx_free_room() <= kTxSize - kTxBusyPending ? kTxBusy : kTxRoom;
}

// With transmitter_busy 0 no transmitter-empty report is pending, so uart_isr
// does not touch tx_read until the THR write below raises one, and by then
// the flag reads 1. An XOFF taken after the peer_stopped test lets this one
// byte go.
void tx_start() {
    if (transmitter_busy != 0 || peer_stopped != 0 || tx_read == tx_write) return;
    tx_send_next();
}

bool rx_take(uint8_t* byte) {
    uint16_t position = rx_read;
    if (position == rx_write) return false;
    *byte = rx_ring[position];  // taken before its slot is given back
    rx_read = rx_next(position);
    return true;
}

uint16_t send_byte(uint8_t byte) {
    if (tx_pending() >= kSendLimit) return kNotTaken;
    tx_put(byte);
    tx_start();
    return kQueued;
}

uint16_t get_byte(uint8_t* byte) {
    return rx_take(byte) ? kByteTaken : kNoByte;
}

// THR is empty. Queued bytes stay queued while the peer has stopped us; the
// transmitter then idles until the next tx_start.
static void transmitter_empty() {
    if (peer_stopped != 0 || tx_read == tx_write) {
        transmitter_busy = 0;
        return;
    }
    tx_send_next();
}

// XON and XOFF are the modem's to send and ours to obey, only while flow
// control is on; XON does not restart the transmitter by itself.
static void received_data() {
    uint8_t byte = pc::in(base_address + kRbr);
    if (flow_control != 0) {
        if (byte == kXoff) {
            peer_stopped = 1;
            return;
        }
        if (byte == kXon) {
            peer_stopped = 0;
            return;
        }
    }
    uint16_t position = rx_write;
    uint16_t next = rx_next(position);
    if (next == rx_read) {
        // Full: storing would make the ring read as empty. Drop this byte.
        if (rx_dropped != 0xFFFF) rx_dropped = rx_dropped + 1;
        return;
    }
    rx_ring[position] = byte;
    rx_write = next;
}

// Serves every pending condition, highest priority first as IIR reports them,
// and ends the interrupt once. The condition is a value under a mask, never
// tested bit by bit: line status (6) has both bits of transmitter empty (2)
// and received data (4) set.
void uart_isr() {
    for (;;) {
        uint8_t iir = pc::in(base_address + kIir);
        if ((iir & kIirNone) != 0) break;
        uint8_t id = iir & kIirIdMask;
        if (id == kIirTransmitter) {
            transmitter_empty();
        } else if (id == kIirReceived) {
            received_data();
        } else {
            break;  // modem or line status: never enabled; end rather than spin on it
        }
    }
    pc::out(kPicCommand, kPicEndOfInterrupt);
}

void reset_queues_for_tests() {
    for (uint16_t i = 0; i < kRxSize; ++i) rx_ring[i] = 0;
    for (uint16_t i = 0; i < kTxSize; ++i) tx_ring[i] = 0;
    rx_read = 0;
    rx_write = 0;
    tx_read = 0;
    tx_write = 0;
    rx_dropped = 0;
    transmitter_busy = 0;
    peer_stopped = 0;
    flow_control = 0;
}
