// gev run on a pseudo-terminal that is its controlling terminal, as a user
// runs it.
#pragma once

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>

#include "e2e_real/real.h"

namespace e2e_real {

struct TerminalRun {
    int code = -1;
    int signal = 0;      // the signal that ended it; 0 when it exited
    std::string screen;  // what the terminal showed
    bool timed_out = false;
    termios after{};  // the terminal's settings once the program has ended
};

// gev on a new pseudo-terminal that is its controlling terminal and its
// standard output and error; standard input is the terminal too, or the
// read end of a pipe the caller keeps (`input` >= 0). `on_screen` is called
// with what has been shown so far, at each output and every few ms without
// one, and may type at the terminal (`master`) or signal the program (`pid`).
inline TerminalRun run_on_terminal(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
    const std::string& cwd, int input, int ms,
    const std::function<void(const std::string&, int master, pid_t pid)>& on_screen) {
    TerminalRun r;
    int master = -1;
    winsize size{25, 80, 0, 0};
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        if (input >= 0) dup2(input, 0);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<std::string> e = {"PATH=/usr/bin:/bin", "TERM=xterm"};
        for (auto& [k, v] : env) e.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string b = kGev;
        argv.push_back(b.data());
        std::vector<std::string> a = args;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        execve(kGev.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    long long deadline = now_ms() + ms;
    int status = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        const int ready = poll(&p, 1, 1);
        if (ready == 0 && on_screen) on_screen(r.screen, master, pid);
        if (ready > 0) {
            char buffer[4096];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                r.screen.append(buffer, static_cast<size_t>(n));
                if (on_screen) on_screen(r.screen, master, pid);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // EIO: the program is gone and the terminal closed.
                waitpid(pid, &status, 0);
                break;
            }
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // What is still buffered on the terminal.
            char buffer[4096];
            ssize_t n;
            while (poll(&p, 1, 0) > 0 && (n = read(master, buffer, sizeof buffer)) > 0)
                r.screen.append(buffer, static_cast<size_t>(n));
            break;
        }
        if (now_ms() > deadline) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    tcgetattr(master, &r.after);  // the slave's, which the master reaches
    close(master);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

}  // namespace e2e_real
