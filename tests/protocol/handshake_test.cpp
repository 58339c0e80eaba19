// The handshake stage against the modem model: rates, pairs, budgets, identification checks.
#include <gtest/gtest.h>

#include "boot_peer.h"
#include "status/codes.h"
#include "fixture.h"

namespace {

const std::vector<uint8_t> kWake = {0x1B, 0x2E, 0x56, 0x54, 0x4C, 0x42, 0x4F, 0x4F, 0x54, 0x0D};

class Handshake : public LinkTest {
  protected:
    int16_t run(BootScript script, uint16_t command = 2, uint16_t phase = 1) {
        boot = std::make_unique<BootPeer>(peer, script);
        start = machine.ticks();
        return modem_handshake(command, phase);
    }
    // Lets the queued bytes reach the peer.
    void drain() { machine.run_until(machine.now() + 50'000'000); }
    std::unique_ptr<BootPeer> boot;
    uint64_t start = 0;
};

TEST_F(Handshake, AcceptedModemGetsCommandAndFirstPair) {
    open();
    EXPECT_EQ(run({}), kHandshakeComplete);
    EXPECT_LT(ticks_since(start), 10);
    drain();
    EXPECT_EQ(boot->after_sync, (std::vector<uint8_t>{2, 0x4C, 0x44}));
    EXPECT_EQ(divisor, 2);
    // Wake-up at the operator's rate, sync at 19,200, the rest at 57,600 again.
    auto got = peer.received();
    ASSERT_EQ(got.size(), 14u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i].byte, kWake[i]);
        EXPECT_EQ(got[i].rate, 57600u);
    }
    EXPECT_EQ(got[10].byte, 0x6B);
    EXPECT_EQ(got[10].rate, 19200u);
    EXPECT_EQ(got[11].rate, 57600u);
    EXPECT_EQ(identification[0], 0xA5);
    EXPECT_EQ(identification[1], 2);
    EXPECT_EQ(identification[2], 13);
}

TEST_F(Handshake, RateChangesInOrder) {
    open(1);
    EXPECT_EQ(run({}), kHandshakeComplete);
    std::vector<uint32_t> rates;
    for (auto& [at, rate] : peer.rate_changes()) rates.push_back(rate);
    EXPECT_EQ(rates, (std::vector<uint32_t>{115200, 19200, 9600, 115200}));
}

TEST_F(Handshake, SecondPhaseSendsSecondPairAndOtherPhasesTheFirst) {
    struct Row {
        uint16_t phase;
        std::vector<uint8_t> sent;
    };
    for (Row row : {Row{2, {4, 0x4D, 0x43}}, Row{1, {4, 0x4C, 0x44}}, Row{7, {4, 0x4C, 0x44}},
                    Row{0, {4, 0x4C, 0x44}}}) {
        SCOPED_TRACE(row.phase);
        restart();
        open();
        EXPECT_EQ(run({}, 4, row.phase), kHandshakeComplete);
        drain();
        EXPECT_EQ(boot->after_sync, row.sent);
    }
}

TEST_F(Handshake, SilentModemCostsTheWholeBudgetAndStillGetsTheSyncAt19200) {
    open();
    BootScript s;
    s.answer_ready = false;
    s.answer_sync = false;
    EXPECT_EQ(run(s), kHandshakeFailed);
    // The budget, plus the 2-tick drain after the sync byte that still runs.
    EXPECT_GE(ticks_since(start), 181);
    EXPECT_LE(ticks_since(start), 182);
    EXPECT_EQ(timeout_countdown, 0);
    EXPECT_EQ(divisor, 12);  // left at 9,600
    auto got = peer.received();
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got[10].byte, 0x6B);
    EXPECT_EQ(got[10].rate, 19200u);
}

TEST_F(Handshake, WrongSyncFailsOnlyWhenTheBudgetRunsOut) {
    open();
    BootScript s;
    s.sync_answer = 0x6C;
    EXPECT_EQ(run(s), kHandshakeFailed);
    EXPECT_GE(ticks_since(start), 179);
    drain();
    EXPECT_TRUE(boot->after_sync.empty());  // neither command nor refusal
}

TEST_F(Handshake, SyncAnswerAtTheWrongRateFails) {
    open();
    BootScript s;
    s.sync_answer_rate = 19200;  // a modem that missed the change
    EXPECT_EQ(run(s), kHandshakeFailed);
}

// Whatever arrives in the 2-tick drain after the sync byte is thrown away,
// even a perfect answer at 9,600: the drain lasts one to two tick periods
// (55-110 ms), and here it starts just after a tick, so it lasts nearly two.
// An answer 60 to 100 ms after the sync byte falls inside it; a drain of one
// tick would be over by then and take it.
TEST_F(Handshake, SyncAnsweredInsideTheDrainDoesNotCount) {
    struct Row {
        emu::Nanos after;  // the answer's stop bit, from the sync byte's
        uint32_t rate;
    };
    const emu::Nanos kMs = 1'000'000;
    for (const Row row : {Row{2 * kMs, 19200}, Row{2 * kMs, 9600}, Row{60 * kMs, 9600},
                          Row{80 * kMs, 9600}, Row{100 * kMs, 9600}}) {
        SCOPED_TRACE(testing::Message() << row.after / kMs << " ms at " << row.rate);
        restart();
        open();
        BootScript s;
        s.ready_after_tick = true;
        s.sync_answer_rate = row.rate;
        s.sync_turnaround = row.after - emu::bit_times(10, row.rate);
        const emu::Nanos began = machine.now();
        EXPECT_EQ(run(s), kHandshakeFailed);
        drain();
        EXPECT_TRUE(boot->after_sync.empty());  // neither command nor refusal
        // The drain ran from just after one tick to the second tick after it.
        std::vector<std::pair<emu::Nanos, uint32_t>> rates;
        for (const auto& change : peer.rate_changes())
            if (change.first >= began && (change.second == 19200 || !rates.empty()))
                rates.push_back(change);
        ASSERT_GE(rates.size(), 2u);
        ASSERT_EQ(rates[0].second, 19200u);
        ASSERT_EQ(rates[1].second, 9600u);
        const emu::Nanos drain = rates[1].first - rates[0].first;
        EXPECT_GT(drain, 105 * kMs);
        EXPECT_LE(drain, 2 * emu::kTickNanos + 1);
        const emu::Nanos sync_end = peer.received()[10].at;
        EXPECT_LT(sync_end + row.after, rates[1].first) << "the answer lands inside the drain";
    }
}

// The same answer just after the drain counts.
TEST_F(Handshake, SyncAnsweredJustAfterTheDrainCounts) {
    open();
    BootScript s;
    s.ready_after_tick = true;
    s.sync_turnaround = 115'000'000;
    EXPECT_EQ(run(s), kHandshakeComplete);
}

TEST_F(Handshake, OtherBytesBeforeTheReadyByteAreIgnored) {
    open();
    BootScript s;
    s.noise_before_ready = {0x00, 0x11, 0x13, 0x41, 0x6B};
    s.ready = 0x3C;
    EXPECT_EQ(run(s), kHandshakeComplete);
    EXPECT_EQ(identification[0], 0x3C);
}

TEST_F(Handshake, CountryAndPlatformChecks) {
    struct Row {
        uint8_t country, platform, byte3;
        int16_t result;
        uint8_t sent;  // first byte after the sync: the command or the refusal
    };
    std::vector<Row> rows;
    for (uint8_t c : {2, 5, 7, 9, 11, 12, 13, 21, 226})
        rows.push_back({c, 13, 0, kHandshakeComplete, 2});
    for (uint8_t c : {0, 1, 3, 14, 20, 22, 225, 227, 255})
        rows.push_back({c, 13, 0, kCountryRefused, 0});
    for (uint8_t p : {0, 12, 14, 255}) rows.push_back({2, p, 0, kPlatformRefused, 0});
    rows.push_back({99, 12, 0, kPlatformRefused, 0});
    rows.push_back({2, 13, 1, kHandshakeFailed, 0});
    rows.push_back({2, 13, 0xFF, kHandshakeFailed, 0});
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "country " << int(row.country) << " platform "
                                        << int(row.platform) << " byte3 " << int(row.byte3));
        restart();
        open();
        BootScript s;
        s.id = {row.country, row.platform, row.byte3, 0};
        EXPECT_EQ(run(s), row.result);
        EXPECT_LT(ticks_since(start), 10);
        drain();
        ASSERT_FALSE(boot->after_sync.empty());
        EXPECT_EQ(boot->after_sync[0], row.sent);
        EXPECT_EQ(boot->after_sync.size(), row.sent == 0 ? 1u : 3u);
    }
}

TEST_F(Handshake, FlagsFromTheFirstHandshakeCarryOverToTheSecond) {
    open();
    EXPECT_EQ(run({}), kHandshakeComplete);
    peer.clear();
    BootScript s;
    s.id = {99, 77, 0, 0};
    boot = std::make_unique<BootPeer>(peer, s);
    EXPECT_EQ(modem_handshake(4, 2), kHandshakeComplete);
}

TEST_F(Handshake, MissingIdentificationBytesAreNeverAccepted) {
    open();
    BootScript s;
    s.id = {2};  // country only, then silence
    EXPECT_EQ(run(s), kPlatformRefused);
    EXPECT_EQ(identification[2], 0xFF);
    EXPECT_GE(ticks_since(start), 179);  // waited for the rest until the budget ran out
    drain();
    EXPECT_EQ(boot->after_sync, (std::vector<uint8_t>{0}));
}

}  // namespace
