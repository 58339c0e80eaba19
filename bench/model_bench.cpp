// The modem model's side of a transfer alone: the sample modem code stream
// fed to the model at 115,200 bit/s on the virtual clock by a PC that obeys
// XON/XOFF, from the erase-complete byte to the verdict. Reports:
//   bytes_per_second  stream bytes the model takes per wall-clock second
//   virtual_seconds   the transfer's length on the line
// It measures the model's byte path (from_pc, the receive ring, the record
// check, programming) with little else around it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "images/store.h"
#include "modem/model.h"
#include "platform/emu.h"

namespace {

constexpr uint32_t kRate = 115200;

class Pc : public emu::Port {
  public:
    Pc(modem::Model& model, const std::vector<uint8_t>& stream)
        : model_(model), stream_(stream), timer_(&Pc::fire, this, "bench pc") {}
    void to_pc(uint8_t byte, uint32_t) override {
        if (byte == modem::wire::kXoff) {
            paused_ = true;
        } else if (byte == modem::wire::kXon) {
            paused_ = false;
            next();
        } else {
            heard.push_back(byte);
        }
    }
    uint32_t pc_rate() const override { return kRate; }
    int number() const override { return 2; }

    void send(const std::vector<uint8_t>& bytes, uint32_t rate) {
        for (uint8_t b : bytes) {
            auto& m = emu::Machine::current();
            m.run_until(m.now() + emu::bit_times(emu::kFrameBits, rate));
            model_.from_pc(b, rate);
        }
    }
    void stream() {
        at_ = 0;
        next();
    }
    bool streaming() const { return at_ < stream_.size(); }
    std::vector<uint8_t> heard;

  private:
    static void fire(void* self) {
        Pc& p = *static_cast<Pc*>(self);
        p.in_flight_ = false;
        p.model_.from_pc(p.stream_[p.at_], kRate);
        p.at_ = p.at_ + 1;
        p.next();
    }
    void next() {
        if (in_flight_ || paused_ || !streaming()) return;
        in_flight_ = true;
        timer_.arm_in(emu::bit_times(emu::kFrameBits, kRate));
    }
    modem::Model& model_;
    const std::vector<uint8_t>& stream_;
    size_t at_ = 0;
    bool in_flight_ = false, paused_ = false;
    emu::Timer timer_;
};

void BM_ModelTakesTheModemCode(benchmark::State& state) {
    std::vector<uint8_t> stream;
    for (uint16_t c = 0; c < chunk_count; ++c) {
        stream.insert(stream.end(), chunk_table[c].data,
                      chunk_table[c].data + chunk_table[c].length);
    }
    const std::vector<uint8_t> wake(std::begin(modem::wire::kWakeUp),
                                    std::end(modem::wire::kWakeUp));
    double wall = 0, virtual_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        modem::Model model{modem::Options{}};
        emu::Machine machine;
        Pc pc(model, stream);
        model.attach(pc);
        // Up to the erase of the loader's download: the same transfer path.
        pc.send(wake, kRate);
        machine.run_until(machine.now() + emu::kSecond / 100);
        pc.send({modem::wire::kSync}, modem::wire::kSyncRate);
        machine.run_until(machine.now() + emu::kSecond / 2);
        pc.send({modem::wire::kLoaderCommand, modem::wire::kLoaderCommand + 3}, kRate);
        machine.run_until(machine.now() + 4 * emu::kSecond);
        if (pc.heard.size() != 6 + 2) state.SkipWithError("no erase");
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        emu::Nanos from = machine.now();
        pc.stream();
        while (pc.streaming() || pc.heard.size() < 6 + 2 + 1) {
            machine.run_until(machine.now() + emu::kSecond / 10);
        }
        virtual_seconds = static_cast<double>(machine.now() - from) / emu::kSecond;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (pc.heard.back() != modem::wire::kDownloadOk) state.SkipWithError("no verdict 20");
    }
    state.counters["bytes_per_second"] =
        static_cast<double>(stream.size()) * static_cast<double>(state.iterations()) / wall;
    state.counters["virtual_seconds"] = virtual_seconds;
}

BENCHMARK(BM_ModelTakesTheModemCode)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
