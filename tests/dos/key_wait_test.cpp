// On the virtual clock a person's key has no time of its own: waiting for it
// blocks on the keyboard instead of racing the clock ahead and using a CPU.

#include <unistd.h>

#include <chrono>
#include <thread>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/emu.h"

namespace {

TEST(KeyWait, VirtualClockStandsStillUntilTheKeyIsTyped) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    emu::Machine machine;
    machine.keyboard_from(fds[0]);
    std::thread typist([w = fds[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(write(w, "y", 1), 1);
    });
    auto cpu_before = std::clock();
    int key = dos::read_key();
    double cpu = double(std::clock() - cpu_before) / CLOCKS_PER_SEC;
    typist.join();
    EXPECT_EQ(key, 'y');
    // Racing ahead would have run thousands of ticks in the 0.3 s.
    EXPECT_LE(machine.ticks(), 2u);
    EXPECT_LT(cpu, 0.1);
    close(fds[0]);
    close(fds[1]);
}

TEST(KeyWait, PollingForAKeyAlsoWaitsForTheTypist) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    emu::Machine machine;
    machine.keyboard_from(fds[0]);
    std::thread typist([w = fds[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(write(w, "k", 1), 1);
    });
    while (!dos::key_waiting()) {
    }
    typist.join();
    EXPECT_EQ(dos::read_key(), 'k');
    EXPECT_LE(machine.ticks(), 2u);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
