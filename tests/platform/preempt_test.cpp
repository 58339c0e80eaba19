// The interrupts-anywhere build catches a race between a handler and the
// foreground: a queue whose both sides read-modify-write a shared count
// fails under some seed within a bounded search; the sound queue never does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/emu.h"
#include "platform/pc.h"
#include "platform/scripted_peer.h"
#include "tests/platform/planted_queue.h"

namespace {

constexpr uint16_t kBase = 0x2F8;  // COM2, IRQ 3
constexpr int kBytes = 300;

void (*put)(uint8_t);
bool (*get)(uint8_t*);

// Sets GEV_PREEMPT for the machines made while it lives.
class Preempt {
  public:
    explicit Preempt(const std::string& value) {
        const char* old = std::getenv("GEV_PREEMPT");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("GEV_PREEMPT", value.c_str(), 1);
    }
    ~Preempt() {
        if (had_) {
            setenv("GEV_PREEMPT", old_.c_str(), 1);
        } else {
            unsetenv("GEV_PREEMPT");
        }
    }

  private:
    bool had_ = false;
    std::string old_;
};

bool run_queue();

// One run: the peer sends 0, 1, 2, ... back to back at 115,200 bit/s; the
// handler puts each byte, the foreground takes them. True when every byte
// came through once, in order.
bool queue_holds(uint64_t seed) {
    Preempt preempt(std::to_string(seed) + ":0.05");
    return run_queue();
}

bool run_queue() {
    emu::ScriptedPeer peer;
    emu::Machine machine;
    machine.wire(2, &peer);
    planted::reset();
    pc::set_vector(0x0B, [] {
        pc::in(kBase + 2);
        put(pc::in(kBase));
        pc::out(0x20, 0x20);
    });
    pc::out(kBase + 3, 0x80);
    pc::out(kBase, 1);
    pc::out(kBase + 1, 0);
    pc::out(kBase + 3, 0x03);
    pc::out(kBase + 1, 0x01);
    pc::out(kBase + 4, 0x08);
    pc::out(0x21, 0xF4);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < kBytes; ++i) bytes.push_back(static_cast<uint8_t>(i));
    peer.send(bytes, 115200);
    const emu::Nanos deadline = machine.now() + emu::kSecond;
    int next = 0;
    while (next < kBytes && machine.now() < deadline) {
        uint8_t b = 0;
        if (!get(&b)) {
            pc::halt();
            continue;
        }
        if (b != static_cast<uint8_t>(next)) return false;
        next = next + 1;
    }
    return next == kBytes;
}

constexpr int kSeeds = 50;

TEST(InterruptsAnywhere, PlantedReadModifyWriteRaceFailsUnderSomeSeed) {
    put = planted::racy_put;
    get = planted::racy_get;
    std::vector<uint64_t> failing;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        if (!queue_holds(seed)) failing.push_back(seed);
    }
    ASSERT_FALSE(failing.empty()) << "no seed in 1-" << kSeeds << " caught the race";
    std::cout << failing.size() << " of " << kSeeds << " seeds caught it, the first " << failing[0]
              << "\n";
    EXPECT_FALSE(queue_holds(failing[0])) << "the same seed catches it again";
}

TEST(InterruptsAnywhere, WithoutPreemptionTheRaceStaysHidden) {
    put = planted::racy_put;
    get = planted::racy_get;
    Preempt none("0:0.05");
    unsetenv("GEV_PREEMPT");  // interrupts land only where the foreground halts
    EXPECT_TRUE(run_queue());
}

TEST(InterruptsAnywhere, SoundQueueHoldsUnderEverySeed) {
    put = planted::sound_put;
    get = planted::sound_get;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        EXPECT_TRUE(queue_holds(seed)) << "seed " << seed;
    }
}

}  // namespace
