// On the virtual clock a person's key has no time of its own: waiting for it
// blocks on the keyboard instead of racing the clock ahead and using a CPU.

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/emu.h"

namespace {

// A machine whose keyboard is a pipe; a typist writes one key into it 0.3 s
// (real time) after the test starts.
class KeyWait : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        machine.keyboard_from(fds_[0]);
    }
    void TearDown() override {
        if (typist_.joinable()) typist_.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    void type_later(char key) {
        typist_ = std::thread([w = fds_[1], key] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_EQ(write(w, &key, 1), 1);
        });
    }
    emu::Machine machine;

  private:
    int fds_[2] = {-1, -1};
    std::thread typist_;
};

TEST_F(KeyWait, VirtualClockStandsStillUntilTheKeyIsTyped) {
    type_later('y');
    auto cpu_before = std::clock();
    int key = dos::read_key();
    double cpu = double(std::clock() - cpu_before) / CLOCKS_PER_SEC;
    EXPECT_EQ(key, 'y');
    // Racing ahead would have run thousands of ticks in the 0.3 s.
    EXPECT_LE(machine.ticks(), 2u);
    EXPECT_LT(cpu, 0.1);
}

TEST_F(KeyWait, PollingForAKeyAlsoWaitsForTheTypist) {
    type_later('k');
    while (!dos::key_waiting()) {
    }
    EXPECT_EQ(dos::read_key(), 'k');
    EXPECT_LE(machine.ticks(), 2u);
}

}  // namespace
