// The model's transmitter after a late wake-up on the real clock: each byte
// is an event of its own, so the bytes reach the PC one at a time and in time
// order with the machine's other events, never several in one go.
#include <gtest/gtest.h>
#include <time.h>

#include "tests/modem/rig.h"

namespace modem_test {
namespace {

using modem::Model;

// A timer every 100 us, about ten to a frame at 9,600 bit/s. Once the model
// has queued its identification and before the first byte of it is out, it
// holds the host's CPU for 10 ms, so every byte of the identification is
// overdue when the machine runs its events again.
struct Poll {
    static constexpr Nanos kEvery = 100 * kUs;
    static constexpr Nanos kHold = 10 * kMs;

    Poll(emu::Machine& machine, Model& model, TestPort& port)
        : machine(machine), model(model), port(port), timer(&Poll::fire, this, "test poll") {}

    static void fire(void* self) {
        Poll& p = *static_cast<Poll*>(self);
        p.count = p.count + 1;
        if (!p.held && p.model.state() == Model::State::await_command && p.port.sent.size() == 2) {
            p.held = true;
            // The host's clock: the machine's stands still inside an event.
            timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            Nanos until = t.tv_sec * kSecond + t.tv_nsec + kHold;
            do {
                clock_gettime(CLOCK_MONOTONIC, &t);
            } while (t.tv_sec * kSecond + t.tv_nsec < until);
        }
        p.next = p.next + kEvery;
        p.timer.arm(p.next);
    }
    void start() {
        next = machine.now() + kEvery;
        timer.arm(next);
    }

    emu::Machine& machine;
    Model& model;
    TestPort& port;
    emu::Timer timer;
    Nanos next = 0;
    int count = 0;
    bool held = false;
};

TEST(Transmitter, OverdueBytesGoOutOneEventEachInTimeOrder) {
    emu::Machine machine({emu::ClockKind::real_clock, nullptr});
    modem::Options options;
    std::string error;
    ASSERT_TRUE(
        modem::parse_options("turnaround=0.001:sync-wait=0.001:id-delay=0.002", options, error))
        << error;
    Model model(options);
    TestPort port;
    model.attach(port);
    std::vector<int> polls_at;  // the poll count as each byte reached the PC
    Poll poll(machine, model, port);
    port.on_byte = [&](uint8_t) { polls_at.push_back(poll.count); };

    const uint32_t rate = 9600;
    for (uint8_t b : kWakeUp) model.from_pc(b, rate);
    const Nanos deadline = machine.now() + 5 * kSecond;
    while (port.sent.size() < 1 && machine.now() < deadline) machine.run_until(machine.now() + kMs);
    ASSERT_EQ(port.sent.size(), 1u);
    model.from_pc(modem::wire::kSync, modem::wire::kSyncRate);
    poll.start();
    while (port.sent.size() < 6 && machine.now() < deadline) machine.run_until(machine.now() + kMs);
    poll.timer.disarm();

    ASSERT_EQ(port.sent.size(), 6u);  // ready, sync, four identification bytes
    ASSERT_TRUE(poll.held);
    for (size_t i = 3; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_GT(polls_at[i], polls_at[i - 1]) << "two bytes reached the PC in one event";
        EXPECT_EQ(port.sent[i].rate, rate);
    }
}

}  // namespace
}  // namespace modem_test
