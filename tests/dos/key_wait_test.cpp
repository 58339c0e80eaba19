// On the virtual clock a person's key has no time of its own: waiting for it
// blocks on the keyboard instead of racing the clock ahead and using a CPU.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/emu.h"

namespace {

// Whether thread `tid` of this process sleeps in the kernel, as a reader
// blocked on the keyboard does; one that races the clock ahead never does.
bool asleep(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t name_end = stat.rfind(')');  // the state follows the command name
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A machine whose keyboard is a pipe; a typist writes one key into it once
// the test's thread is seen waiting for it. A reader that never waits gets
// the key only at the typist's deadline, long enough for thousands of ticks.
class KeyWait : public ::testing::Test {
  protected:
    static constexpr int kTypistDeadlineMs = 10'000;

    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        machine.keyboard_from(fds_[0]);
    }
    void TearDown() override {
        if (typist_.joinable()) typist_.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    void type_when_waited_for(char key) {
        typist_ = std::thread([w = fds_[1], key, reader = gettid()] {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kTypistDeadlineMs);
            while (!asleep(reader) && std::chrono::steady_clock::now() < deadline) {
                timespec pause{0, 1'000'000};
                nanosleep(&pause, nullptr);
            }
            ASSERT_EQ(write(w, &key, 1), 1);
        });
    }
    emu::Machine machine;

  private:
    int fds_[2] = {-1, -1};
    std::thread typist_;
};

TEST_F(KeyWait, VirtualClockStandsStillUntilTheKeyIsTyped) {
    type_when_waited_for('y');
    const double cpu_before = thread_cpu_seconds();
    int key = dos::read_key();
    const double cpu = thread_cpu_seconds() - cpu_before;
    EXPECT_EQ(key, 'y');
    // Racing ahead would have run thousands of ticks before the key came.
    EXPECT_LE(machine.ticks(), 2u);
    EXPECT_LT(cpu, 0.1);
}

TEST_F(KeyWait, PollingForAKeyAlsoWaitsForTheTypist) {
    type_when_waited_for('k');
    while (!dos::key_waiting()) {
    }
    EXPECT_EQ(dos::read_key(), 'k');
    EXPECT_LE(machine.ticks(), 2u);
}

}  // namespace
