// Every stage ends within its own bounds on a line that carries nothing but noise.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "boot_peer.h"
#include "status/codes.h"
#include "console/status.h"
#include "fixture.h"
#include "support/capture.h"

namespace {

constexpr uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200};
constexpr emu::Nanos kSecond = 1'000'000'000;

// A line that carries nothing but noise: random bytes at random rates with
// random gaps, for longer than any stage may wait. Every stage must still
// end, with a status, within its own bounds.
class Noise : public LinkTest, public ::testing::WithParamInterface<uint32_t> {
  protected:
    void spew(uint32_t seed, emu::Nanos from) {
        std::mt19937 random(seed);
        emu::Nanos at = from;
        for (int i = 0; i < 3000; ++i) {
            at += std::uniform_int_distribution<emu::Nanos>(0, 100'000'000)(random);
            peer.send_at(at, {static_cast<uint8_t>(random())}, kRates[random() % 5]);
        }
    }
};

// Seeds by three: noise from the start, which never passes the handshake; a
// modem that takes the command and then talks nothing but noise, which
// reaches the erase; one that erases and then breaks into the loader's
// stream with noise.
TEST_P(Noise, StagesEndWithAStatusAndNeverHang) {
    uint32_t seed = GetParam();
    int mode = static_cast<int>(seed % 3);
    open(static_cast<uint8_t>(seed % 2 == 0 ? 1 : 2));
    std::unique_ptr<BootPeer> boot;
    BootScript script;
    if (mode == 2) script.after_command = {21, 22};
    if (mode != 0) boot = std::make_unique<BootPeer>(peer, script);
    spew(seed, machine.now() + (mode == 0 ? 0 : mode == 1 ? kSecond : kSecond / 2));
    uint64_t start = machine.ticks();
    CaptureStdout out;
    uint16_t erased = erase_stage(2, 1);
    uint16_t loaded = erased == 1 ? loader_transfer() : 0;
    out.text();
    EXPECT_EQ(loaded, 0u);  // noise never passes for a verdict of success
    if (mode == 0) {
        EXPECT_EQ(current_status, kHandshakeFailed);
    }
    if (mode == 2) {
        EXPECT_EQ(erased, 1u);
    }
    EXPECT_NE(current_status, kDownloadOk);
    EXPECT_NE(current_status, kHandshakeComplete);
    // Handshake, both erase bounds and a transfer's waits at the most.
    EXPECT_LE(ticks_since(start), 182 + 273 + 2184 + 180 + 273 + 10);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Noise, ::testing::Range(1u, 31u),
                         ::testing::PrintToStringParamName());

}  // namespace
