// The long sweep of whole downloads under seeded line noise (the model's
// `ber` both ways, 115,200 bit/s, virtual clock, in-process): for each bit-error
// rate from 1e-6 to 1e-3, and two below for the shape of the curve, 50 seeds
// (seeds 1 to 50). Reports per rate:
//   success_rate     downloads that ended with status 20 (and so an exact flash)
//   false_success    runs that would exit 0 over a flash other than the firmware (goal 0)
//   out_of_bounds    runs longer than a clean one plus the longest wait (goal 0)
//   virtual_s        mean virtual seconds per run
//   max_extra_s      the longest run's virtual seconds beyond a clean download
// and, as the label, how many runs ended with each final status.
// The short slice of the same sweep is tests/modem/sweep_test.cpp.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>

#include "tests/modem/sweep.h"

namespace {

constexpr double kRates[] = {1e-7, 3e-7, 1e-6, 2e-6, 5e-6, 1e-5, 3e-5, 1e-4, 3e-4, 1e-3};
constexpr uint64_t kSeeds = 50;

const std::vector<uint8_t>& firmware() {
    static const std::vector<uint8_t> f = noise_sweep::firmware_flash();
    return f;
}

int64_t clean_ticks() {
    static const int64_t t = noise_sweep::noisy_download(0, 1, firmware()).ticks;
    return t;
}

double seconds(int64_t ticks) {
    return static_cast<double>(ticks) * 65536 / 1193182;
}

void BM_NoisyDownloads(benchmark::State& state) {
    const double ber = kRates[state.range(0)];
    const int64_t bound = clean_ticks() + noise_sweep::kLongestWaitTicks + noise_sweep::kSlackTicks;
    int successes = 0, false_successes = 0, out_of_bounds = 0;
    int64_t ticks = 0, longest = 0;
    std::map<int, int> statuses;
    for (auto _ : state) {
        for (uint64_t seed = 1; seed <= kSeeds; seed++) {
            noise_sweep::Outcome o = noise_sweep::noisy_download(ber, seed, firmware());
            statuses[o.status]++;
            ticks += o.ticks;
            longest = std::max(longest, o.ticks);
            if (o.status == kDownloadOk && o.flash_exact) successes++;
            if (o.exits_zero() && !o.flash_exact) false_successes++;
            if (o.ticks > bound) out_of_bounds++;
        }
    }
    const double runs = static_cast<double>(kSeeds * state.iterations());
    state.counters["ber"] = ber;
    state.counters["runs"] = runs;
    state.counters["success_rate"] = successes / runs;
    state.counters["false_success"] = false_successes;
    state.counters["out_of_bounds"] = out_of_bounds;
    state.counters["virtual_s"] = seconds(ticks) / runs;
    state.counters["max_extra_s"] = seconds(longest - clean_ticks());
    std::string label;
    for (auto [status, n] : statuses)
        label += std::to_string(status) + ":" + std::to_string(n) + " ";
    state.SetLabel("final statuses " + label);
    if (false_successes != 0 || out_of_bounds != 0) {
        state.SkipWithError("a run ended out of bounds or with exit 0 over a wrong flash");
    }
}

BENCHMARK(BM_NoisyDownloads)
    ->DenseRange(0, sizeof kRates / sizeof kRates[0] - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
