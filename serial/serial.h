// The serial link: tick countdowns, keyboard lockout, UART set-up and the
// interrupt-driven queues. Process-wide data shared with the handlers is
// volatile, has one writer, and is changed by single stores.
//
// Waiting: nothing here waits. Every wait loop of the program that polls a
// countdown or a queue calls pc::halt() each time its condition is not met
// yet, e.g.
//     timeout_countdown = 180;
//     while (get_byte(&b) == kNoByte && timeout_countdown != 0) pc::halt();
// halt returns once the next interrupt (a tick, a UART byte) has been served,
// so the loop sees the handlers' work and an idle PC uses no time.
#pragma once

#include <cstdint>

#include "platform/pc.h"
#include "wire/line.h"

// Tick countdowns (BIOS ticks). The foreground stores a count and polls for 0;
// tick_isr counts them down while the link is open. A countdown at 0 stays 0.
extern volatile uint16_t timeout_countdown;
extern volatile uint16_t delay_countdown;
extern volatile uint16_t interval_countdown;

void tick_isr();         // on 1Ch: counts the three down, then chains to the saved handler
void keyboard_lock();    // installs keyboard_isr on 09h; interrupt flag left as found
void keyboard_unlock();  // puts the saved 09h handler back; interrupt flag left as found
void keyboard_isr();     // takes the scan code from the 8042 and drops it

// Takes the UART of the port settings (8N1 at the settings' divisor, received-
// data and transmitter-empty interrupts), hooks 1Ch and 8 + IRQ and unmasks
// the IRQ. Ends with interrupts enabled. The queues and flags stay as they are.
void link_open();
// Puts 1Ch and 8 + IRQ back and masks the IRQ; the UART keeps its set-up.
// Ends with interrupts enabled.
void link_close();
// Loads the divisor of the port settings into the UART; the interrupt flag is
// left as found. Acts at once, also on a byte being shifted.
void set_divisor();

// Handlers the link replaced, as found when it hooked them. Written only by
// keyboard_lock and link_open.
extern volatile pc::Handler saved_keyboard_vector;
extern volatile pc::Handler saved_tick_vector;
extern volatile pc::Handler saved_uart_vector;

// The rings. Each is empty when its two positions are equal, so it holds at
// most size - 1 bytes; positions wrap from the last byte to the first.
//
// Receive: uart_isr writes (rx_write), rx_take reads (rx_read). Overflow
// policy: a byte that arrives while 2,047 are unread would make the positions
// equal and so lose all of them; uart_isr drops that new byte instead and
// counts it in rx_dropped. Nothing unread is ever overwritten.
//
// Transmit: tx_put writes (tx_write); the owner of the transmitter reads
// (tx_read): tx_start while transmitter_busy is 0, uart_isr while it is 1.
// tx_put does not test for room: its busy answer at 11 pending is what keeps
// its callers far below the 8,191 the ring can hold.
constexpr uint16_t kRxSize = 2048;
constexpr uint16_t kTxSize = 8192;
extern volatile uint8_t rx_ring[kRxSize];
extern volatile uint8_t tx_ring[kTxSize];
extern volatile uint16_t rx_read, rx_write;  // receive ring positions
extern volatile uint16_t tx_read, tx_write;  // transmit ring positions
extern volatile uint16_t rx_dropped;  // bytes dropped on a full receive ring; stops at 65,535

// Byte flags, 0 or 1.
extern volatile uint8_t transmitter_busy;  // a byte was handed to THR and uart_isr refills it
extern volatile uint8_t peer_stopped;      // the modem sent XOFF (only under flow_control)
extern volatile uint8_t flow_control;      // written by the foreground, read by uart_isr

// The foreground's side of the queues; called with interrupts enabled while the
// link is open.
//
// What tx_put says of the ring once the byte is stored.
enum TxLoad : uint8_t {
    kTxRoom = 0,  // fewer than 11 pending: queue on
    kTxBusy = 1,  // 11 or more pending: let the ring drain
};
TxLoad tx_put(uint8_t byte);
// The free distance (read - write) mod 8,192: 0 for an empty ring, else
// 8,192 minus the pending count. tx_put's busy answer is this at 8,181 or
// below, and the streaming loops' drain wait ends on it.
uint16_t tx_free_room();
void tx_start();                   // hands the next byte to THR unless busy, stopped or empty
bool rx_take(uint8_t* byte);       // false when the receive ring is empty (byte untouched)
uint16_t send_byte(uint8_t byte);  // kNotTaken or kQueued
uint16_t get_byte(uint8_t* byte);  // kNoByte or kByteTaken
void uart_isr();                   // serves every pending UART condition, then one end-of-interrupt

// send_byte's and get_byte's answers, the words of the original routines.
constexpr uint16_t kNotTaken = 0;        // 10 pending: the byte is not queued
constexpr uint16_t kQueued = 0xFFFF;     // queued, and the transmitter started
constexpr uint16_t kNoByte = 0;          // nothing waiting (the byte untouched)
constexpr uint16_t kByteTaken = 0xFFFF;  // a byte handed over

constexpr uint8_t kXon = line::kXon;
constexpr uint8_t kXoff = line::kXoff;
constexpr uint16_t kSendLimit = 10;      // send_byte takes nothing while this many are pending
constexpr uint16_t kTxBusyPending = 11;  // tx_put answers busy from this many pending
