/*
 * Forks a child that runs a test body on redirected standard streams, and gathers what it writes
 * and how it ended. The constructor prepares the pipes and forks, leaving the parent with the read
 * ends. Both waiting calls then loop on pump against a deadline and share one result, so text seen
 * while waiting for output is still there at the end. Finishing reaps the child and clears its
 * process id, which tells the destructor that there is nothing left to kill.
 */
#include "tests/dos/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" char** environ;

namespace dos_test {

namespace {

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

void clear_gev_variables() {
    // The names are collected first because unsetenv changes the very array being walked. Each is
    // cut at the first '=', so "GEV_KEYS=1=y" gives "GEV_KEYS".
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "GEV_", 4) == 0) {
            const char* eq = std::strchr(*e, '=');
            names.emplace_back(*e, eq ? static_cast<size_t>(eq - *e) : std::strlen(*e));
        }
    }
    for (const std::string& n : names) unsetenv(n.c_str());
}

}  // namespace

Child::Child(const ChildSetup& setup, int (*body)()) {
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) abort();
    if (setup.stdin_fd < 0) {
        if (pipe(in_pipe) != 0) abort();
        // Small inputs only: they must fit in the pipe before the child runs.
        ssize_t n = write(in_pipe[1], setup.input.data(), setup.input.size());
        if (n != static_cast<ssize_t>(setup.input.size())) abort();
        // Closed before the fork, so the child holds no write end and meets end of file after the
        // input.
        close(in_pipe[1]);
    }
    pid_ = fork();
    if (pid_ < 0) abort();
    if (pid_ == 0) {
        clear_gev_variables();
        for (const auto& [name, value] : setup.environment) setenv(name.c_str(), value.c_str(), 1);
        dup2(setup.stdin_fd >= 0 ? setup.stdin_fd : in_pipe[0], STDIN_FILENO);
        dup2(setup.stdout_fd >= 0 ? setup.stdout_fd : out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        for (int fd = 3; fd < 256; ++fd) close(fd);
        // Skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be written twice.
        _exit(body());
    }
    if (in_pipe[0] >= 0) close(in_pipe[0]);
    // While the parent held a write end, its reads would never see end of file and finish would
    // run into its deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_ = out_pipe[0];
    err_ = err_pipe[0];
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

bool Child::pump(int milliseconds) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) return false;
    // A timeout also returns true, so callers must watch their own deadline.
    if (poll(fds, n, milliseconds) <= 0) return true;
    for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        bool is_out = fds[i].fd == out_;
        if (got > 0) {
            (is_out ? result_.out : result_.err).append(buffer, static_cast<size_t>(got));
        } else {
            // End of file or a read error retires this stream; the other may go on.
            close(fds[i].fd);
            (is_out ? out_ : err_) = -1;
        }
    }
    return true;
}

bool Child::wait_for_output(const std::string& text, int milliseconds) {
    long long deadline = now_ms() + milliseconds;
    while (result_.out.find(text) == std::string::npos) {
        long long left = deadline - now_ms();
        if (left <= 0 || !pump(static_cast<int>(left))) return false;
    }
    return true;
}

void Child::send_signal(int signal_number) {
    kill(pid_, signal_number);
}

Result Child::finish(int milliseconds) {
    long long deadline = now_ms() + milliseconds;
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            result_.timed_out = true;
            kill(pid_, SIGKILL);
            break;
        }
        if (!pump(static_cast<int>(left))) break;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    // The id may be reused once reaped, so the destructor must not signal it.
    pid_ = -1;
    if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    return result_;
}

Result run(const ChildSetup& setup, int (*body)()) {
    Child child(setup, body);
    return child.finish();
}

}  // namespace dos_test
