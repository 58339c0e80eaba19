// A short sweep of whole downloads under seeded line noise, from 1e-6 to 1e-3
// per bit: every run ends within its bounds, and none ends with exit code 0
// unless the modem's flash is exactly the firmware. The long sweep, with the
// success rate per error rate, is bench/noise_bench.
#include "tests/modem/sweep.h"

#include <gtest/gtest.h>

namespace {

using noise_sweep::Outcome;

TEST(NoiseSweep, EveryRunEndsInItsBoundsAndNoneSucceedsOverAWrongFlash) {
    const std::vector<uint8_t> firmware = noise_sweep::firmware_flash();
    const Outcome clean = noise_sweep::noisy_download(0, 1, firmware);
    ASSERT_EQ(clean.status, kDownloadOk);
    ASSERT_TRUE(clean.flash_exact);
    const int64_t bound = clean.ticks + noise_sweep::kLongestWaitTicks + noise_sweep::kSlackTicks;

    int failed = 0;
    for (double ber : {1e-6, 1e-5, 1e-4, 1e-3}) {
        for (uint64_t seed = 1; seed <= 12; seed++) {
            SCOPED_TRACE(testing::Message() << "modem:ber=" << ber << ":seed=" << seed);
            const Outcome o = noise_sweep::noisy_download(ber, seed, firmware);
            EXPECT_LE(o.ticks, bound);
            if (o.exits_zero()) {
                EXPECT_TRUE(o.flash_exact) << "final status " << o.status;
            } else {
                failed = failed + 1;
            }
        }
    }
    // The noise is there: at these rates most downloads fail.
    EXPECT_GE(failed, 36);
}

}  // namespace
