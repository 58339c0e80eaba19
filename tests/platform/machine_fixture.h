// A fresh emulated PC on the virtual clock for every test, with a scripted
// peer on COM2 and the register map of the PC's UART written out by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/emu.h"
#include "platform/pc.h"
#include "platform/scripted_peer.h"

namespace uart {
constexpr uint16_t kRbr = 0, kThr = 0, kDll = 0, kIer = 1, kDlm = 1, kIir = 2, kFcr = 2, kLcr = 3,
                   kMcr = 4, kLsr = 5, kMsr = 6, kScr = 7;
constexpr uint8_t kLsrDataReady = 0x01, kLsrOverrun = 0x02, kLsrFraming = 0x08, kLsrThre = 0x20,
                  kLsrTemt = 0x40;
constexpr uint8_t kLcrDlab = 0x80, kMcrOut2 = 0x08;
}  // namespace uart

constexpr uint16_t kPicCommand = 0x20;
constexpr uint16_t kPicMask = 0x21;
constexpr uint8_t kEoi = 0x20;

class MachineTest : public ::testing::Test {
  protected:
    static constexpr int kCom = 2;
    static constexpr uint16_t kBase = 0x2F8;
    static constexpr int kIrq = 3;

    explicit MachineTest(emu::MachineOptions options = {}) : machine(options) {
        machine.wire(kCom, &peer);
    }

    uint8_t reg(uint16_t offset) { return pc::in(kBase + offset); }
    void reg(uint16_t offset, uint8_t value) { pc::out(kBase + offset, value); }

    // Loads a divisor the way a driver does: DLAB on, both halves, DLAB off.
    void set_divisor(uint16_t divisor) {
        uint8_t lcr = reg(uart::kLcr);
        reg(uart::kLcr, lcr | uart::kLcrDlab);
        reg(uart::kDll, divisor & 0xFF);
        reg(uart::kDlm, divisor >> 8);
        reg(uart::kLcr, lcr & ~uart::kLcrDlab);
    }

    void run_for(emu::Nanos span) { machine.run_until(machine.now() + span); }

    emu::ScriptedPeer peer;  // outlives the machine, as a line end must
    emu::Machine machine;
};
