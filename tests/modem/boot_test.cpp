// The boot code up to the erase: autobaud, ready byte, sync exchange,
// identification, command.
#include <gtest/gtest.h>

#include "tests/modem/rig.h"

namespace modem_test {
namespace {

using modem::Model;
namespace wire = modem::wire;

// Drives the modem model through its boot sequence and checks the bytes it answers with, their
// rates and their exact times. A wake-up brings the ready byte, a sync byte at 19200 brings its
// echo and four identification bytes, and the loader command brings the erase and then the
// transfer state. A wrong byte gets silence and leaves the model idle. Each case builds its own
// Rig, sends, lets time pass with wait, and only then reads what the port recorded. A mark taken
// before sending separates new answers from earlier ones.
class Autobaud : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Autobaud, WakeUpAtTheRateIsAnsweredWithTheReadyByteAtThatRate) {
    uint32_t rate = GetParam();
    Rig rig;
    rig.send(kWakeUp, rate);
    Nanos last = rig.now();
    rig.wait(50 * kMs);
    ASSERT_EQ(rig.port.sent.size(), 1u);
    EXPECT_EQ(rig.port.sent[0].byte, wire::kReady);
    EXPECT_EQ(rig.port.sent[0].rate, rate);
    // The recorded time is the end of the byte: 1 ms of turnaround plus ten bit times. At 9600
    // that is about 2.04 ms after the last wake-up byte.
    EXPECT_EQ(rig.port.sent[0].at, last + 1 * kMs + emu::bit_times(10, rate));
    EXPECT_EQ(rig.model->rate(), rate);
    EXPECT_EQ(rig.model->state(), Model::State::await_sync);
}

INSTANTIATE_TEST_SUITE_P(FiveRates, Autobaud,
                         ::testing::Values(9600u, 19200u, 38400u, 57600u, 115200u),
                         ::testing::PrintToStringParamName());

TEST(Boot, WakeUpAtARateItCannotMeasureGetsNoAnswer) {
    // These lie between or below the accepted rates, so the model must not settle for the nearest
    // one.
    for (uint32_t rate : {28800u, 14400u, 23040u, 4800u}) {
        SCOPED_TRACE(rate);
        Rig rig;
        rig.send(kWakeUp, rate);
        rig.wait(100 * kMs);
        EXPECT_TRUE(rig.port.sent.empty());
        EXPECT_EQ(rig.model->state(), Model::State::idle);
    }
}

TEST(Boot, AllTenBytesMustComeAtTheRateOfTheFirst) {
    Rig rig;
    // Both rates are accepted on their own, so only the change in mid-sequence can be the reason
    // for silence.
    rig.send({kWakeUp.begin(), kWakeUp.begin() + 5}, 57600);
    rig.send({kWakeUp.begin() + 5, kWakeUp.end()}, 19200);
    rig.wait(100 * kMs);
    EXPECT_TRUE(rig.port.sent.empty());
}

TEST(Boot, AMismatchRestartsTheMatch) {
    const std::vector<uint8_t> prefixes[] = {
        {0x1B, 0x2E, 0x56, 0x00},  // a false start and a stray byte
        {0x1B, 0x2E},              // the byte that breaks the match starts it again
        {0x1B},
        {0x1B, 0x2E, 0x56, 0x54, 0x4C, 0x42, 0x4F, 0x4F, 0x54},  // all but the last
    };
    for (const auto& prefix : prefixes) {
        SCOPED_TRACE(::testing::PrintToString(prefix));
        Rig rig;
        rig.send(prefix, 38400);
        rig.send(kWakeUp, 38400);
        rig.wait(100 * kMs);
        // Exactly one ready byte is expected, so the prefix must not draw an answer of its own.
        EXPECT_EQ(rig.bytes(), std::vector<uint8_t>({wire::kReady}));
    }
}

TEST(Boot, ABrokenSequenceIsNoWakeUp) {
    // One fault each: the fifth byte replaced, one of the two 0x4F left out, and 0x54 doubled.
    const std::vector<uint8_t> changed = {0x1B, 0x2E, 0x56, 0x54, 0x00,
                                          0x42, 0x4F, 0x4F, 0x54, 0x0D};
    const std::vector<uint8_t> missing = {0x1B, 0x2E, 0x56, 0x54, 0x4C, 0x42, 0x4F, 0x54, 0x0D};
    const std::vector<uint8_t> extra = {0x1B, 0x2E, 0x56, 0x54, 0x54, 0x4C,
                                        0x42, 0x4F, 0x4F, 0x54, 0x0D};
    for (const auto& sequence : {changed, missing, extra}) {
        SCOPED_TRACE(::testing::PrintToString(sequence));
        Rig rig;
        rig.send(sequence, 57600);
        rig.wait(100 * kMs);
        EXPECT_TRUE(rig.port.sent.empty());
        EXPECT_EQ(rig.model->state(), Model::State::idle);
    }
}

TEST(Boot, TheReadyByteIsAnOption) {
    // turnaround is given in seconds, so 0.02 is the 20 ms expected below.
    Rig rig("ready=0x3C:turnaround=0.02");
    rig.send(kWakeUp, 57600);
    Nanos last = rig.now();
    rig.wait(50 * kMs);
    ASSERT_EQ(rig.port.sent.size(), 1u);
    EXPECT_EQ(rig.port.sent[0].byte, 0x3C);
    EXPECT_EQ(rig.port.sent[0].at, last + 20 * kMs + emu::bit_times(10, 57600));
}

TEST(Boot, SyncAt19200IsAnsweredAt9600AfterTheTurnaroundThenTheIdentificationAtR) {
    Rig rig;
    rig.send(kWakeUp, 115200);
    rig.wait(5 * kMs);
    size_t m = rig.mark();
    rig.send({wire::kSync}, 19200);
    Nanos sync_in = rig.now();
    rig.wait(500 * kMs);
    // Five new bytes: the sync echo and the four of the identification.
    ASSERT_EQ(rig.port.sent.size(), m + 5);
    const TestPort::Sent& answer = rig.port.sent[m];
    EXPECT_EQ(answer.byte, wire::kSync);
    EXPECT_EQ(answer.rate, 9600u);
    Nanos answer_at = sync_in + 300 * kMs + emu::bit_times(10, 9600);
    EXPECT_EQ(answer.at, answer_at);
    // Later than the PC's longest drain (2 ticks, under 110 ms).
    EXPECT_GT(answer.at - emu::bit_times(10, 9600) - sync_in, emu::tick_time(2));

    const uint8_t id[] = {2, 13, 0, 0x17};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const TestPort::Sent& s = rig.port.sent[m + 1 + i];
        EXPECT_EQ(s.byte, id[i]);
        EXPECT_EQ(s.rate, 115200u);
        // The four bytes follow each other without gaps, starting 50 ms after the echo ends. At
        // 115200 a byte takes about 87 µs, so the last one ends about 347 µs into the run.
        EXPECT_EQ(s.at, answer_at + 50 * kMs + (i + 1) * emu::bit_times(10, 115200));
    }
    EXPECT_EQ(rig.model->state(), Model::State::await_command);
}

TEST(Boot, SyncAtAnyOtherRateOrAnyOtherByteGetsSilence) {
    struct Case {
        uint8_t byte;
        uint32_t rate;
    };
    const Case cases[] = {{wire::kSync, 57600},  {wire::kSync, 9600}, {wire::kSync, 38400},
                          {wire::kSync, 115200}, {0x6A, 19200},       {0x00, 19200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.byte) << " at " << c.rate);
        Rig rig;
        rig.send(kWakeUp, 57600);
        rig.wait(5 * kMs);
        size_t m = rig.mark();
        rig.send({c.byte}, c.rate);
        // Far longer than the 300 ms turnaround and the identification after it, so a late answer
        // would still be caught.
        rig.wait(2 * kSecond);
        EXPECT_TRUE(rig.bytes(m).empty());
        EXPECT_EQ(rig.model->state(), Model::State::idle);
    }
}

TEST(Boot, IdentificationBytesAreOptions) {
    // Values may be hexadecimal or decimal: 0x0E comes back as 14.
    Rig rig("country=226:platform=0x0E:byte3=1:byte4=255");
    rig.identify(57600);
    EXPECT_EQ(rig.bytes(), std::vector<uint8_t>({wire::kReady, wire::kSync, 226, 14, 1, 255}));
}

TEST(Boot, TheLoaderCommandStartsTheEraseAndTheErasePassesInItsTime) {
    Rig rig("erase=1.5");
    rig.identify(57600);
    size_t m = rig.mark();
    rig.send(kLoaderCommand, 57600);
    Nanos command_in = rig.now();
    rig.wait(2 * kSecond);
    ASSERT_EQ(rig.bytes(m), std::vector<uint8_t>({wire::kEraseStarted, wire::kEraseComplete}));
    Nanos byte_time = emu::bit_times(10, 57600);
    EXPECT_EQ(rig.port.sent[m].at, command_in + 5 * kMs + byte_time);
    // Both times mark the end of a byte, so the two answers are exactly the 1.5 s of the erase
    // option apart and the byte time counts once.
    EXPECT_EQ(rig.port.sent[m + 1].at, command_in + 5 * kMs + 1500 * kMs + byte_time);
    EXPECT_EQ(rig.port.sent[m + 1].rate, 57600u);
    EXPECT_EQ(rig.model->state(), Model::State::transfer);
}

TEST(Boot, DefaultEraseTakesThreeSeconds) {
    Rig rig;
    rig.identify(9600);
    size_t m = rig.mark();
    rig.send(kLoaderCommand, 9600);
    // The completion byte ends about 3006 ms after the command (5 ms, 3 s and 1.04 ms for the
    // byte), so it is not there at 3000 ms but is at 3010 ms.
    rig.wait(3 * kSecond);
    EXPECT_EQ(rig.bytes(m), std::vector<uint8_t>({wire::kEraseStarted}));
    rig.wait(10 * kMs);
    EXPECT_EQ(rig.bytes(m), std::vector<uint8_t>({wire::kEraseStarted, wire::kEraseComplete}));
}

TEST(Boot, RefusalOrAWrongCommandIsNeverActedOn) {
    const std::vector<uint8_t> cases[] = {
        {0x00},              // the refusal byte
        {0x04, 0x4D, 0x43},  // the second command, before the loader
        {0x02, 0x4C, 0x45},
        {0x02, 0x44, 0x4C},
        {0x03, 0x4C, 0x44},
        {0x02, 0x4D, 0x43},
    };
    for (const auto& command : cases) {
        SCOPED_TRACE(::testing::PrintToString(command));
        Rig rig;
        rig.identify(57600);
        size_t m = rig.mark();
        rig.send(command, 57600);
        // Outlasts the default three-second erase, so one started by mistake would have shown both
        // of its bytes.
        rig.wait(5 * kSecond);
        EXPECT_TRUE(rig.bytes(m).empty());
        EXPECT_EQ(rig.model->state(), Model::State::idle);
        // Untouched flash: it still holds the old firmware.
        EXPECT_EQ(rig.model->flash()[0x12345], Model::old_firmware(0x12345));
    }
}

TEST(Boot, ACommandAtTheWrongRateIsRefused) {
    Rig rig;
    rig.identify(57600);
    size_t m = rig.mark();
    // The right bytes at a rate other than that of the wake-up: the rate measured then also holds
    // for the command.
    rig.send(kLoaderCommand, 115200);
    rig.wait(5 * kSecond);
    EXPECT_TRUE(rig.bytes(m).empty());
}

TEST(Boot, AfterARefusalTheBootCodeWakesAgain) {
    Rig rig;
    rig.identify(57600);
    rig.send({wire::kRefusal}, 57600);
    rig.wait(100 * kMs);
    // The second handshake uses another rate than the first, so the model has to measure it afresh
    // instead of keeping 57600.
    EXPECT_TRUE(rig.handshake_and_erase(19200, kLoaderCommand));
}

TEST(Boot, EraseBeforeTheLoaderClearsTheWholeFlash) {
    Rig rig;
    // Guards the check below, which would prove nothing if the flash were blank from the start.
    ASSERT_NE(rig.model->flash()[0], 0xFF);
    ASSERT_TRUE(rig.handshake_and_erase(57600, kLoaderCommand));
    size_t not_erased = 0;
    // Each comparison adds 0 or 1, so a failure reports one count instead of a message per byte.
    for (uint8_t b : rig.model->flash()) not_erased += b != 0xFF;
    EXPECT_EQ(not_erased, 0u);
}

TEST(Boot, OldFirmwareIsNeverErasedFlash) {
    // A sample, not every address. The odd step of 4093 keeps the samples from falling at the same
    // offset of each 4096-byte block. Tests that tell old contents from erased flash rely on this
    // property.
    for (uint32_t a = 0; a < modem::kFlashSize; a += 4093) {
        ASSERT_NE(Model::old_firmware(a), 0xFF) << a;
    }
    // The contents must also vary with the address, not repeat one constant.
    EXPECT_NE(Model::old_firmware(1), Model::old_firmware(2));
}

}  // namespace
}  // namespace modem_test
