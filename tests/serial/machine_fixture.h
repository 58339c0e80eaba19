// An emulated PC on the virtual clock with a scripted peer on COM2, the port
// settings at their defaults and the link's data fresh, for each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "platform/emu.h"
#include "platform/pc.h"
#include "platform/scripted_peer.h"
#include "serial/hardware.h"
#include "serial/serial.h"
#include "serial/testing.h"

class SerialMachine : public ::testing::Test {
  protected:
    static constexpr int kCom = 2;

    SerialMachine() : machine(emu::MachineOptions{emu::ClockKind::virtual_clock, trace.file}) {
        machine.wire(kCom, &peer);
        base_address = emu::Machine::com_base(kCom);
        irq_number = 3;
        divisor = 2;
        serial_reset_for_tests();
    }
    ~SerialMachine() override {
        link_close();
        keyboard_unlock();
    }

    uint32_t rate() const { return kUartClockRate / divisor; }

    // Runs the machine idle until `n` more BIOS ticks have fired, stopping a
    // microsecond after the last, well before the one after it.
    void run_ticks(uint64_t n) {
        const uint64_t target = machine.ticks() + n;
        machine.run_until(emu::tick_time(static_cast<int64_t>(target)) + 1000);
        ASSERT_EQ(machine.ticks(), target);
    }
    void run_for(emu::Nanos span) { machine.run_until(machine.now() + span); }

    // The foreground's way of waiting: halt until `done` holds, at most
    // `limit` of virtual time. Returns whether it held.
    template <typename Done>
    bool halt_until(Done done, emu::Nanos limit = emu::kSecond) {
        const emu::Nanos end = machine.now() + limit;
        while (!done()) {
            if (machine.now() >= end) return false;
            pc::halt();
        }
        return true;
    }

    // Everything waiting in the receive ring, in order.
    std::vector<uint8_t> take_all() {
        std::vector<uint8_t> out;
        uint8_t byte;
        while (rx_take(&byte)) out.push_back(byte);
        return out;
    }

    uint16_t tx_pending() const { return (tx_write - tx_read) & (kTxSize - 1); }
    uint16_t rx_unread() const { return (rx_write - rx_read) & (kRxSize - 1); }

    // Reads a UART register with the divisor latch selected, interrupts off.
    uint8_t divisor_latch(uint16_t offset) {
        pc::Flags flags = pc::save_disable();
        uint8_t line_control = pc::in(base_address + kLcr);
        pc::out(base_address + kLcr, static_cast<uint8_t>(line_control | kLcrDlab));
        uint8_t value = pc::in(base_address + offset);
        pc::out(base_address + kLcr, line_control);
        pc::restore(flags);
        return value;
    }

    void set_pic_mask(uint8_t mask) {
        pc::Flags flags = pc::save_disable();
        pc::out(kPicMask, mask);
        pc::restore(flags);
    }

    // The machine's trace from line `from` on, without the times.
    std::vector<std::string> trace_lines(size_t from = 0) {
        std::vector<std::string> lines;
        std::fflush(trace.file);
        std::rewind(trace.file);
        char line[256];
        while (std::fgets(line, sizeof line, trace.file) != nullptr) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            const size_t blank = text.find(' ');
            lines.push_back(blank == std::string::npos ? text : text.substr(blank + 1));
        }
        std::fseek(trace.file, 0, SEEK_END);
        if (from >= lines.size()) return {};
        return std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end());
    }

    struct TraceFile {
        FILE* file = std::tmpfile();
        ~TraceFile() {
            if (file != nullptr) std::fclose(file);
        }
    };
    // Declared first: the trace and the wired end outlive the machine.
    TraceFile trace;
    emu::ScriptedPeer peer;
    emu::Machine machine;
};
