// A whole default download (both images, a three-line script, 115,200 bit/s
// unless the benchmark's argument says another rate) against the built-in
// modem on the virtual clock. Reports:
//   virtual_per_wall  virtual seconds run per wall-clock second (goal >= 1,000)
//   line_efficiency   modem code payload bytes per second over the line's
//                     11,520, outside the modem's XOFF pauses (goal >= 0.99)
// GEV_BENCH_GEV=PATH runs another build's gev instead of this build's, so
// that two builds are compared by the same benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/run.h"

namespace {

const char* gev_binary() {
    const char* other = std::getenv("GEV_BENCH_GEV");
    return other != nullptr && *other != '\0' ? other : GEV_BINARY;
}

struct Dir {
    Dir() {
        char t[] = "/tmp/gev-bench-XXXXXX";
        path = mkdtemp(t);
        std::ofstream(path + "/vtl.cfg") << "ATZ\nAT&F\nATS0=1\n";
    }
    ~Dir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

double last_time(const std::string& trace) {
    size_t end = trace.rfind('\n', trace.size() - 2);
    return std::stod(trace.substr(end == std::string::npos ? 0 : end + 1));
}

// From the trace: the modem code is what the PC sends between the second
// erase-complete byte (rx 16) and the verdict (rx 14). XOFF (rx 13) to XON
// (rx 11) is the modem's pause.
double line_efficiency(const std::string& trace) {
    std::istringstream in(trace);
    int erase_done = 0;
    bool in_code = false, paused = false;
    double first = 0, last = 0, pause_start = 0, paused_for = 0;
    long bytes = 0;
    for (std::string l; std::getline(in, l);) {
        double t = std::atof(l.c_str());
        if (l.find(" rx 16 ") != std::string::npos && ++erase_done == 2) {
            in_code = true;
            continue;
        }
        if (!in_code) continue;
        if (l.find(" tx ") != std::string::npos) {
            if (bytes == 0) first = t - 10.0 / 115200;  // from the first start bit
            last = t;
            // A byte that was already on its way when the XOFF came ends
            // inside the pause, whose time is not counted: nor is the byte.
            if (!paused) bytes = bytes + 1;
        } else if (l.find(" rx 13 ") != std::string::npos && !paused) {
            paused = true;
            pause_start = t;
        } else if (l.find(" rx 11 ") != std::string::npos && paused) {
            paused = false;
            paused_for += t - pause_start;
        } else if (l.find(" rx 14 ") != std::string::npos) {
            break;
        }
    }
    double busy = (last - first) - paused_for;
    return busy > 0 ? (bytes / busy) / 11520.0 : 0;
}

void whole_download(benchmark::State& state, const std::string& modem, long rate = 115200) {
    const std::string rate_option = "/b=" + std::to_string(rate);
    Dir dir;
    const std::map<std::string, std::string> env = {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", modem}};
    double virtual_seconds = 0, wall = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        RunResult r = run_program(gev_binary(), {"/q", rate_option}, env, "", dir.path);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r.code != 0) state.SkipWithError(("download failed: " + r.out + r.err).c_str());
    }
    // One traced run for the virtual length and the line's use.
    std::map<std::string, std::string> traced = env;
    traced["GEV_TRACE"] = dir.path + "/trace";
    run_program(gev_binary(), {"/q", rate_option}, traced, "", dir.path);
    std::ifstream f(dir.path + "/trace");
    std::stringstream s;
    s << f.rdbuf();
    std::string trace = s.str();
    if (trace.empty()) {
        state.SkipWithError("no trace");
        return;
    }
    virtual_seconds = last_time(trace);
    state.counters["virtual_seconds"] = virtual_seconds;
    state.counters["virtual_per_wall"] = virtual_seconds * state.iterations() / wall;
    if (rate == 115200) state.counters["line_efficiency"] = line_efficiency(trace);
}

// The default modem programs faster than the line runs.
void BM_WholeDownload(benchmark::State& state) {
    whole_download(state, "modem");
}
// The same at each rate: the virtual time per byte grows as the rate falls,
// the work per byte does not, so virtual_per_wall is quoted per rate.
void BM_WholeDownloadAtRate(benchmark::State& state) {
    whole_download(state, "modem", state.range(0));
}
// A modem that programs slower than the line brings the bytes: it stops the
// PC with XOFF again and again; the line is measured between those pauses.
void BM_WholeDownloadSlowFlash(benchmark::State& state) {
    whole_download(state, "modem:program=200");
}

// The same download with GEV_TRACE set, each run writing a new trace file
// (about 10 MB), against the untraced one in the same process: the goal is
// a traced run within 1.5 times the untraced one.
void BM_TracedOverUntraced(benchmark::State& state) {
    Dir dir;
    const std::map<std::string, std::string> plain = {{"GEV_CLOCK", "virtual"},
                                                      {"GEV_COM2", "modem"}};
    std::map<std::string, std::string> traced = plain;
    traced["GEV_TRACE"] = dir.path + "/trace";
    double plain_wall = 0, traced_wall = 0;
    for (auto _ : state) {
        for (int traced_run = 0; traced_run < 2; ++traced_run) {
            std::remove((dir.path + "/trace").c_str());
            auto start = std::chrono::steady_clock::now();
            RunResult r = run_program(gev_binary(), {"/q", "/b=115200"},
                                      traced_run ? traced : plain, "", dir.path);
            double t =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (traced_run ? traced_wall : plain_wall) += t;
            if (r.code != 0) state.SkipWithError(("download failed: " + r.out + r.err).c_str());
        }
    }
    state.counters["untraced_ms"] = 1000 * plain_wall / static_cast<double>(state.iterations());
    state.counters["traced_ms"] = 1000 * traced_wall / static_cast<double>(state.iterations());
    state.counters["traced_over_untraced"] = plain_wall > 0 ? traced_wall / plain_wall : 0;
}

BENCHMARK(BM_WholeDownload)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WholeDownloadAtRate)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Arg(9600)
    ->Arg(19200)
    ->Arg(38400)
    ->Arg(57600)
    ->Arg(115200);
BENCHMARK(BM_TracedOverUntraced)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_WholeDownloadSlowFlash)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
