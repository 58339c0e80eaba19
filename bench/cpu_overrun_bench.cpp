// At what bit rate the program starts to overrun, per GEV_CPU setting: one
// whole virtual download (quiet, both images, a three-line script) for each
// setting and rate. Reports:
//   overruns   receive overruns in the wire trace
//   ok         1 when the download ended with exit 0
//   seconds    virtual length of the download
// Run it from the interrupts-anywhere build as well, where the program's own
// code costs time between port accesses (GEV_PREEMPT picks the seed there).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/run.h"

namespace {

const char* const kCpus[] = {"none", "fast", "at", "xt"};
const long kRates[] = {9600, 19200, 38400, 57600, 115200};

void BM_Overruns(benchmark::State& state) {
    const std::string cpu = kCpus[state.range(0)];
    const long rate = kRates[state.range(1)];
    char t[] = "/tmp/gev-cpu-XXXXXX";
    const std::string dir = mkdtemp(t);
    std::ofstream(dir + "/vtl.cfg") << "ATZ\nAT&F\nATS0=1\n";
    const std::map<std::string, std::string> env = {{"GEV_CLOCK", "virtual"},
                                                    {"GEV_COM2", "modem"},
                                                    {"GEV_CPU", cpu},
                                                    {"GEV_TRACE", dir + "/trace"}};
    RunResult r;
    for (auto _ : state) {
        r = run_program(GEV_BINARY, {"/q", "/b=" + std::to_string(rate)}, env, "", dir);
    }
    std::ifstream f(dir + "/trace");
    long overruns = 0;
    double seconds = 0;
    for (std::string line; std::getline(f, line);) {
        if (line.find(" overrun") != std::string::npos) overruns = overruns + 1;
        seconds = std::atof(line.c_str());
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    state.SetLabel(cpu + " " + std::to_string(rate));
    state.counters["overruns"] = static_cast<double>(overruns);
    state.counters["ok"] = r.code == 0 ? 1 : 0;
    state.counters["seconds"] = seconds;
}

BENCHMARK(BM_Overruns)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
