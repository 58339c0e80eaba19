// A pseudo-terminal made a serial device by the model: the test holds the
// master, the far end of the wire; the probe, preloaded with the model,
// opens the slave as the device and makes the calls the test asks for.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace serial_sim {

using support::now_ms;
using Env = std::map<std::string, std::string>;

inline const std::string kLibrary = GEV_SERIAL_SIM_LIB;
inline const char* const kProbe = SERIAL_SIM_PROBE;

inline long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Byte i of what the probe sends (probe.cpp).
inline uint8_t pattern(size_t i) {
    return static_cast<uint8_t>(i * 7 + 1);
}

// Every line of a model log in its documented format (README.md).
inline std::string bad_log_line(const std::string& log) {
    static const std::regex line(
        "[0-9]+ (open \\S+ major=[0-9]+ fifo=[0-9]+|close unsent=[0-9]+"
        "|calls read=[0-9]+ write=[0-9]+ written=[0-9]+ poll=[0-9]+ ioctl=[0-9]+ outq=[0-9]+"
        " tcsetattr=[0-9]+"
        "|rate [0-9]+ when=(open|now|drain|flush)"
        "|serial flags=0x[0-9a-f]{8} low_latency=[01] latency_ms=[0-9]+"
        "|lines dtr=[01] rts=[01]|wire [0-9a-f]{2}|rx [0-9a-f]{2}|flush out=[0-9]+ in=[0-9]+"
        "|unplug|hangup|stall)");
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        if (!std::regex_match(l, line)) return l;
    }
    return "";
}

inline int exec_probe() {
    char* argv[] = {const_cast<char*>(kProbe), nullptr};
    execv(kProbe, argv);
    return 127;
}

// A byte at the far end and when it was read there.
struct Arrival {
    uint8_t byte;
    long long ns;
};

class SimLine {
  public:
    explicit SimLine(std::map<std::string, std::string> env) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[128] = {};
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0)
            return;
        slave_ = name;
        termios t;
        if (tcgetattr(master_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(master_, TCSANOW, &t);
        }
        int commands[2];
        if (pipe2(commands, O_CLOEXEC) != 0) return;
        commands_ = commands[1];
        env["LD_PRELOAD"] = kLibrary;
        env["GEV_SIM_PATH"] = slave_;
        env["GEV_SIM_LOG"] = dir_.file("sim.log");
        probe_ = std::make_unique<support::Process>(support::ChildSetup{env, "", commands[0], ""},
                                                    exec_probe);
        ::close(commands[0]);
        ready_ = probe_->wait_for_output("ready #0\n", support::kChildMs);
    }
    ~SimLine() {
        if (commands_ >= 0) ::close(commands_);
        if (probe_) {
            support::Outcome o = probe_->finish(support::kChildMs);
            EXPECT_EQ(o.code, 0) << o.err;
        }
        EXPECT_EQ(bad_log_line(log()), "") << "a log line out of format";
        if (master_ >= 0) ::close(master_);
    }
    SimLine(const SimLine&) = delete;
    SimLine& operator=(const SimLine&) = delete;

    bool ready() const { return ready_; }
    const std::string& slave() const { return slave_; }
    int master() const { return master_; }

    // Sends a command now; its answer comes with answer().
    void post(const std::string& command) {
        std::string line = command + "\n";
        EXPECT_EQ(::write(commands_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The answer to the oldest command not answered yet.
    std::string answer(int ms = 10'000) {
        answered_ = answered_ + 1;
        std::string mark = " #" + std::to_string(answered_) + "\n";
        if (!probe_->wait_for_output(mark, ms)) return "no answer: " + probe_->err();
        const std::string& out = probe_->out();
        size_t end = out.find(mark);
        size_t start = out.rfind('\n', end - 1) + 1;
        return out.substr(start, end - start);
    }
    std::string ask(const std::string& command, int ms = 10'000) {
        post(command);
        return answer(ms);
    }
    // Opens the device in the probe, raw at 115,200.
    bool open() { return ask("open " + slave_) == "0"; }

    // Up to `count` bytes at the far end, whatever came before `ms` ran out.
    std::vector<Arrival> receive(size_t count, int ms) {
        std::vector<Arrival> got;
        long long deadline = now_ms() + ms;
        while (got.size() < count) {
            uint8_t b[4096];
            ssize_t n = ::read(master_, b, std::min(sizeof b, count - got.size()));
            long long at = now_ns();
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i) got.push_back({b[i], at});
                continue;
            }
            long long left = deadline - now_ms();
            if (left <= 0) break;
            pollfd p{master_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left));
        }
        return got;
    }
    bool send(const std::vector<uint8_t>& bytes) {
        return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    std::string log() const { return dir_.read("sim.log"); }

  private:
    TempDir dir_;
    int master_ = -1;
    std::string slave_;
    int commands_ = -1;
    std::unique_ptr<support::Process> probe_;
    bool ready_ = false;
    int answered_ = 0;
};

// The number in the model's "calls" line after " NAME=" (write, written,
// poll...), or -1.
inline long long calls(const std::string& log, const std::string& name) {
    size_t line = log.rfind(" calls ");
    if (line == std::string::npos) return -1;
    size_t at = log.find(" " + name + "=", line);
    return at == std::string::npos ? -1 : std::atoll(log.c_str() + at + name.size() + 2);
}

// The number in word `index` (from 0) of an answer.
inline long long word(const std::string& answer, int index) {
    std::istringstream in(answer);
    std::string w;
    for (int i = 0; i <= index; ++i) in >> w;
    return std::atoll(w.c_str());
}

}  // namespace serial_sim
