// Child processes for the end-to-end tests: a binary started with
// its own environment and piped standard streams, read without blocking, and
// killed when it outlives its deadline so that a hang fails a test instead of
// hanging the run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace support {

inline long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

struct Outcome {
    std::string out, err;
    int code = -1;           // exit code, or 128 + signal
    bool timed_out = false;  // killed at the deadline
};

class Process {
  public:
    Process(const std::string& binary, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& input = "",
            const std::string& cwd = "") {
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            // Only what the test gives: the host's own wiring never leaks in.
            std::vector<std::string> e = {"PATH=/usr/bin:/bin"};
            for (auto& [k, v] : env) e.push_back(k + "=" + v);
            std::vector<char*> envp, argv;
            for (auto& s : e) envp.push_back(s.data());
            envp.push_back(nullptr);
            std::string b = binary;
            argv.push_back(b.data());
            std::vector<std::string> a = args;
            for (auto& s : a) argv.push_back(s.data());
            argv.push_back(nullptr);
            execve(binary.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        for (int fd : {in_, out_, err_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        input_ = input;
        if (input_.empty()) close_input();
    }
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_input();
        for (int fd : {out_, err_}) {
            if (fd >= 0) close(fd);
        }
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
        long long deadline = now_ms() + ms;
        for (;;) {
            size_t nl = outcome_.out.find('\n');
            if (nl != std::string::npos) return outcome_.out.substr(0, nl);
            long long left = deadline - now_ms();
            if (left <= 0 || !pump(static_cast<int>(left))) return "";
        }
    }

    // Reads until standard output holds `text`; false when the child ended
    // or `ms` went by first.
    bool wait_for_output(const std::string& text, int ms) {
        long long deadline = now_ms() + ms;
        while (outcome_.out.find(text) == std::string::npos) {
            long long left = deadline - now_ms();
            if (left <= 0 || !pump(static_cast<int>(left))) return false;
        }
        return true;
    }

    void send_signal(int number) {
        if (pid_ > 0 && !reaped_) kill(pid_, number);
    }

    // Reads both streams to their end and reaps the child; one still running
    // after `ms` is killed and counts as timed out.
    Outcome finish(int ms) {
        long long deadline = now_ms() + ms;
        while (out_ >= 0 || err_ >= 0) {
            long long left = deadline - now_ms();
            if (left <= 0) {
                outcome_.timed_out = true;
                kill(pid_, SIGKILL);
                break;
            }
            if (!pump(static_cast<int>(left))) break;
        }
        // The streams may end before the process does, or the other way round
        // (a grandchild holding them): the deadline bounds the reaping too.
        int status = 0;
        for (;;) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (r < 0 && errno != EINTR) return outcome_;
            if (now_ms() >= deadline && !outcome_.timed_out) {
                outcome_.timed_out = true;
                kill(pid_, SIGKILL);
            }
            timespec pause{0, 5'000'000};
            nanosleep(&pause, nullptr);
        }
        reaped_ = true;
        outcome_.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return outcome_;
    }

  private:
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // One wait of at most `ms` for any stream; false once both output
    // streams have ended.
    bool pump(int ms) {
        if (out_ < 0 && err_ < 0) return false;
        std::vector<pollfd> fds;
        if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
        if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
        if (in_ >= 0) fds.push_back({in_, POLLOUT, 0});
        int r = poll(fds.data(), fds.size(), ms);
        if (r <= 0) return true;
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == in_) {
                ssize_t n = write(in_, input_.data() + written_, input_.size() - written_);
                if (n > 0) written_ += static_cast<size_t>(n);
                if ((n < 0 && errno != EAGAIN) || written_ == input_.size()) close_input();
                continue;
            }
            int& fd = p.fd == out_ ? out_ : err_;
            std::string& to = p.fd == out_ ? outcome_.out : outcome_.err;
            char buffer[65536];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                to.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                close(fd);
                fd = -1;
            }
        }
        return out_ >= 0 || err_ >= 0;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string input_;
    size_t written_ = 0;
    Outcome outcome_;
};

}  // namespace support
