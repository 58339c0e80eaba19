// Runs a piece of a test in a forked child with its own standard streams and
// environment: the DOS layer ends the process, changes the terminal and
// reads the environment, so each run gets a process of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace dos_test {

struct ChildSetup {
    std::vector<std::pair<std::string, std::string>> environment;  // GEV_* start unset
    // Standard input: `stdin_fd` when >= 0 (e.g. a pty slave), else a pipe
    // that holds `input` and is then closed.
    std::string input;
    int stdin_fd = -1;
    int stdout_fd = -1;  // >= 0: standard output goes there instead of a pipe
};

struct Result {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

class Child {
  public:
    // `body` runs in the child; its result is the child's exit code.
    Child(const ChildSetup& setup, int (*body)());
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads the child's output until standard output holds `text`; false
    // after `milliseconds` of real time or when the child ended first.
    bool wait_for_output(const std::string& text, int milliseconds = 10000);
    void send_signal(int signal_number);
    // Reads until both streams end and reaps the child; a child still running
    // after `milliseconds` is killed and counts as timed out.
    Result finish(int milliseconds = 20000);

    pid_t pid() const { return pid_; }
    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }

  private:
    bool pump(int milliseconds);  // false once both streams have ended
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    Result result_;
};

// Runs `body` in a child and collects everything.
Result run(const ChildSetup& setup, int (*body)());

}  // namespace dos_test
