// The serial link: tick countdowns, keyboard lockout, UART set-up and the
// interrupt-driven queues. Process-wide data shared with the handlers is
// volatile, has one writer, and is changed by single stores.
#pragma once

#include <cstdint>

// Tick countdowns (BIOS ticks). The foreground stores a count and polls for 0;
// tick_isr counts them down while the link is open.
extern volatile uint16_t timeout_countdown;
extern volatile uint16_t delay_countdown;
extern volatile uint16_t interval_countdown;

void tick_isr();
void keyboard_lock();
void keyboard_unlock();
void keyboard_isr();

void link_open();
void link_close();
void set_divisor();

constexpr uint16_t kRxSize = 2048;
constexpr uint16_t kTxSize = 8192;
extern volatile uint16_t rx_read, rx_write;  // receive ring positions
extern volatile uint16_t tx_read, tx_write;  // transmit ring positions
extern volatile uint8_t transmitter_busy;
extern volatile uint8_t peer_stopped;
extern volatile uint8_t flow_control;
extern volatile uint16_t rx_dropped;  // bytes dropped because the receive ring was full

bool tx_put(uint8_t byte);  // true (busy) when 11 or more are pending after the store
void tx_start();
bool rx_take(uint8_t* byte);
uint16_t send_byte(uint8_t byte);  // 0: not taken; 0xFFFF: queued, transmitter started
uint16_t get_byte(uint8_t* byte);  // 0: nothing waiting; 0xFFFF: byte handed over
void uart_isr();

constexpr uint8_t kXon = 17;
constexpr uint8_t kXoff = 19;
