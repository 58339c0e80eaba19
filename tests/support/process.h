// Child processes for the tests: a built binary, or a function of the test
// itself run in a forked copy (the DOS layer ends its process, changes the
// terminal and reads the environment, so each run gets a process of its own).
// A child gets only the environment the test gives and piped standard
// streams, read without blocking. Every wait has a deadline, and a child that
// outlives its deadline is killed, so that a hang fails a test instead of
// hanging the run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace support {

inline long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Generous: a child of a unit test that has not ended by then hangs.
constexpr int kChildMs = 20'000;
// A killed child is gone long before this; past it, it is left as it is.
constexpr int kKilledMs = 10'000;

struct Outcome {
    std::string out, err;
    int code = -1;           // exit code, or 128 + signal
    int signal = 0;          // the signal that ended it; 0 when it exited
    bool timed_out = false;  // killed at the deadline
};

// What a child starts with besides its program.
struct ChildSetup {
    std::map<std::string, std::string> env;  // all of its environment, with PATH=/usr/bin:/bin
    std::string input;                       // written to standard input, which then closes
    int stdin_fd = -1;  // >= 0: standard input is this (a pty slave) instead of `input`
    std::string cwd;    // empty: the test's own
};

class Process {
  public:
    // Runs `binary` with `args`.
    Process(const std::string& binary, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& input = "",
            const std::string& cwd = "") {
        const ChildSetup setup{env, input, -1, cwd};
        std::vector<std::string> words = {binary};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> environment_words = environment(setup);
        std::vector<char*> argv = pointers(words), envp = pointers(environment_words);
        start(setup, [&] {
            execve(binary.c_str(), argv.data(), envp.data());
            _exit(127);
        });
    }

    // Runs `body` in a forked copy of the test; what it returns is the exit code.
    Process(const ChildSetup& setup, int (*body)()) {
        std::vector<std::string> env = environment(setup);
        start(setup, [&] {
            clearenv();
            for (std::string& e : env) putenv(e.data());
            _exit(body());
        });
    }

    ~Process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            reap(now_ms() + kKilledMs);
        }
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        close_fd(pidfd_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& out() const { return outcome_.out; }
    const std::string& err() const { return outcome_.err; }

    // Reads until standard output holds a whole first line; that line without
    // its newline, or "" when the child ended or `ms` went by first.
    std::string first_line(int ms) {
        const long long deadline = now_ms() + ms;
        for (;;) {
            size_t nl = outcome_.out.find('\n');
            if (nl != std::string::npos) return outcome_.out.substr(0, nl);
            if (!pump(deadline)) return "";
        }
    }

    // Reads until standard output holds `text`; false when the child ended
    // or `ms` went by first.
    bool wait_for_output(const std::string& text, int ms) {
        const long long deadline = now_ms() + ms;
        while (outcome_.out.find(text) == std::string::npos) {
            if (!pump(deadline)) return false;
        }
        return true;
    }

    void send_signal(int number) {
        if (pid_ > 0 && !reaped_) kill(pid_, number);
    }

    // Reads both streams to their end and reaps the child; one still running
    // (or still holding its streams open) after `ms` is killed and counts as
    // timed out.
    Outcome finish(int ms) {
        if (pid_ <= 0 || reaped_) return outcome_;
        const long long deadline = now_ms() + ms;
        while (pump(deadline)) {
        }
        // The streams may end before the process does, or the other way round
        // (a grandchild holding them): the deadline bounds the reaping too.
        if (streams_open() || !reap(deadline)) {
            outcome_.timed_out = true;
            kill(pid_, SIGKILL);
            reap(now_ms() + kKilledMs);
        }
        return outcome_;
    }

  private:
    static std::vector<std::string> environment(const ChildSetup& setup) {
        // Only what the test gives: the host's own wiring never leaks in.
        // GEV_PREEMPT is the one exception: a seeded run of the suite in the
        // interrupts-anywhere build reaches the gev the tests start too.
        std::vector<std::string> e = {"PATH=/usr/bin:/bin"};
        const char* preempt = getenv("GEV_PREEMPT");
        if (preempt != nullptr && setup.env.count("GEV_PREEMPT") == 0)
            e.push_back(std::string("GEV_PREEMPT=") + preempt);
        for (const auto& [name, value] : setup.env) e.push_back(name + "=" + value);
        return e;
    }
    static std::vector<char*> pointers(std::vector<std::string>& words) {
        std::vector<char*> p;
        for (std::string& w : words) p.push_back(w.data());
        p.push_back(nullptr);
        return p;
    }
    static void close_fd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    template <typename Run>
    void start(const ChildSetup& setup, Run run) {
        signal(SIGPIPE, SIG_IGN);  // a child that leaves its input unread must not end the test
        int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
            (setup.stdin_fd < 0 && pipe2(in, O_CLOEXEC) != 0)) {
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
                if (fd >= 0) close(fd);
            }
            return;
        }
        std::fflush(nullptr);  // nothing buffered by the test is written twice
        pid_ = fork();
        if (pid_ == 0) {
            signal(SIGPIPE, SIG_DFL);
            dup2(setup.stdin_fd >= 0 ? setup.stdin_fd : in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            // Nothing else of the test's: a pty end or a pipe held here would
            // keep the far side from seeing it close.
            for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) close(fd);
            if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
            run();
        }
        for (int fd : {in[0], out[1], err[1]}) {
            if (fd >= 0) close(fd);
        }
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (pid_ < 0) {
            close_fd(in_);
            close_fd(out_);
            close_fd(err_);
            return;
        }
        // Becomes readable when the child ends (Linux 5.3 on); without it the
        // reaping looks again every few milliseconds.
#ifdef SYS_pidfd_open
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
#endif
        for (int fd : {in_, out_, err_}) {
            if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        input_ = setup.input;
        if (input_.empty()) close_fd(in_);
    }

    bool streams_open() const {
        return out_ >= 0 || err_ >= 0;
    }

    // One wait, until `deadline` at most, for any stream; false once both
    // output streams have ended or the deadline has passed.
    bool pump(long long deadline) {
        long long left = deadline - now_ms();
        if (!streams_open() || left <= 0) return false;
        std::vector<pollfd> fds;
        if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
        if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
        if (in_ >= 0) fds.push_back({in_, POLLOUT, 0});
        int r = poll(fds.data(), fds.size(), static_cast<int>(left));
        if (r < 0 && errno != EINTR) return false;
        for (const pollfd& p : fds) {
            if (r <= 0 || p.revents == 0) continue;
            if (p.fd == in_) {
                ssize_t n = write(in_, input_.data() + written_, input_.size() - written_);
                if (n > 0) written_ += static_cast<size_t>(n);
                if ((n < 0 && errno != EAGAIN) || written_ == input_.size()) close_fd(in_);
                continue;
            }
            int& fd = p.fd == out_ ? out_ : err_;
            std::string& to = p.fd == out_ ? outcome_.out : outcome_.err;
            char buffer[65536];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                to.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                close_fd(fd);
            }
        }
        return streams_open();
    }

    // Waits for the child to end, until `deadline`; false if it is still
    // running then.
    bool reap(long long deadline) {
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                if (WIFEXITED(status)) outcome_.code = WEXITSTATUS(status);
                if (WIFSIGNALED(status)) {
                    outcome_.signal = WTERMSIG(status);
                    outcome_.code = 128 + outcome_.signal;
                }
                return true;
            }
            if (r < 0 && errno != EINTR) {
                reaped_ = true;  // not ours to wait for any more
                return true;
            }
            if (r != 0) continue;
            long long left = deadline - now_ms();
            if (left <= 0) return false;
            if (pidfd_ >= 0) {
                pollfd p{pidfd_, POLLIN, 0};
                poll(&p, 1, static_cast<int>(left));
            } else {
                timespec pause{0, 2'000'000};
                nanosleep(&pause, nullptr);
            }
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1, out_ = -1, err_ = -1, pidfd_ = -1;
    std::string input_;
    size_t written_ = 0;
    Outcome outcome_;
};

// Runs `body` in a child and collects everything; a child still running
// after `ms` is killed.
inline Outcome run(const ChildSetup& setup, int (*body)(), int ms) {
    Process child(setup, body);
    return child.finish(ms);
}

}  // namespace support
