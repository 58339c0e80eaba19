// A PC with the link open on COM2 and a scripted peer on the line, on the
// virtual clock.
#pragma once

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "platform/emu.h"
#include "platform/scripted_peer.h"
#include "protocol/protocol.h"
#include "serial/serial.h"
#include "serial/testing.h"
#include "support/settings.h"

class LinkTest : public ::testing::Test {
  protected:
    LinkTest() { machine.wire(2, &peer); }
    void SetUp() override { fresh(); }
    void fresh() {
        reset_port_settings();
        serial_reset_for_tests();
        platform_accepted = 0;
        country_accepted = 0;
    }
    // Closes the link, lets the line go quiet and starts again from scratch.
    void restart() {
        link_close();
        machine.run_until(machine.now() + 500'000'000);
        peer.clear();
        fresh();
    }
    void open(uint8_t div = 2) {
        divisor = div;
        link_open();
    }
    void TearDown() override { link_close(); }

    // Ticks of the BIOS clock since `from`.
    int64_t ticks_since(uint64_t from) const {
        return static_cast<int64_t>(machine.ticks() - from);
    }

    emu::Machine machine;
    emu::ScriptedPeer peer;
};
