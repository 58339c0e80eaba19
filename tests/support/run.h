// Runs the built gev binary as a user would: arguments, environment, piped
// standard input; collects standard output, standard error and the exit code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

struct RunResult {
    std::string out, err;
    int code = -1;  // exit code, or 128 + signal
};

inline RunResult run_program(const std::string& binary, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::string& input, const std::string& cwd = "") {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        // A clean environment: only what the test gives, so the host's own
        // wiring never leaks in.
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
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    RunResult r;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        std::vector<pollfd> fds;
        if (out_open) fds.push_back({out[0], POLLIN, 0});
        if (err_open) fds.push_back({err[0], POLLIN, 0});
        if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
        if (poll(fds.data(), fds.size(), 120000) <= 0) {
            kill(pid, SIGKILL);  // hung: fail instead of waiting for ever
            break;
        }
        for (auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == in[1]) {
                ssize_t n = write(in[1], input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                if (n < 0 || written == input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t n = read(p.fd, buf, sizeof buf);
            std::string& dst = (p.fd == out[0]) ? r.out : r.err;
            if (n > 0) {
                dst.append(buf, static_cast<size_t>(n));
            } else {
                if (p.fd == out[0])
                    out_open = false;
                else
                    err_open = false;
            }
        }
    }
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}
