// Running one unit: fork and exec of gev with its port on COM2, the pipes,
// the progress lines (JSON, man gev), and what is kept at its end.
#include "fleet/unit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

namespace fleet {

namespace {

constexpr int kProgressFd = 3;
constexpr int kHostProblem = 2;  // gev's exit code when the port cannot be used

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

std::string last_line(const std::string& text) {
    size_t end = text.find_last_not_of(" \n\r\t");
    if (end == std::string::npos) return "";
    size_t begin = text.find_last_of('\n', end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string line = text.substr(begin, end + 1 - begin);
    size_t first = line.find_first_not_of(' ');
    return line.substr(first);
}

// The gev: lines of standard error, one after the other.
std::string joined_lines(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty()) continue;
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out;
}

std::string file_safe(const std::string& name) {
    std::string out;
    for (char c : name)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
                   ? c
                   : '_';
    return out;
}

void handle_progress_line(Unit& unit, const std::string& line,
                          void (*on_event)(Unit&, const std::string& kind)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    std::string event = j.value("event", "");
    if (event == "start") {
        unit.run.firmware = j.value("firmware", "");
    } else if (event == "stage") {
        unit.stage = j.value("stage", "");
        unit.state = Unit::State::running;
        on_event(unit, "stage");
    } else if (event == "identification") {
        unit.run.modem_id = j.value("modem_id", "");
    } else if (event == "bytes") {
        unit.sent = j.value("sent", 0ul);
        unit.total = j.value("total", 0ul);
        on_event(unit, "bytes");
    } else if (event == "end") {
        unit.ended = true;
    }
}

}  // namespace

double monotonic_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string iso_now() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    struct tm u;
    gmtime_r(&t.tv_sec, &u);
    char text[96];  // room for any int the format could be given
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", u.tm_year + 1900,
                  u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, t.tv_nsec / 1'000'000);
    return text;
}

bool start_unit(Unit& unit, const Settings& settings, std::string& error) {
    unit.begun = monotonic_seconds();
    unit.run.port = unit.port;
    unit.run.unit = unit.name;
    unit.run.started = iso_now();
    unit.run.rate = settings.rate != 0 ? settings.rate : kDefaultRate;

    unit.dir = settings.work + "/unit-" + std::to_string(unit.number);
    if (mkdir(unit.dir.c_str(), 0700) != 0) {
        error = "cannot make " + unit.dir + ": " + strerror(errno);
        return false;
    }
    if (settings.have_script) {
        std::ofstream f(unit.dir + "/vtl.cfg", std::ios::binary);
        f << settings.script;
        if (!f.flush()) {
            error = "cannot write the script into " + unit.dir;
            return false;
        }
    }

    int out[2], err[2], progress[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0 || pipe2(progress, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        close(out[0]);
        close(out[1]);
        return false;
    }

    std::vector<std::string> args = {settings.gev, "/q"};
    if (settings.rate != 0) args.push_back("/b=" + std::to_string(settings.rate));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string trace = unit.dir + "/trace";

    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1], progress[0], progress[1]}) close(fd);
        return false;
    }
    if (pid == 0) {
        // Its own process group: a Ctrl-C at our terminal is ours to handle,
        // and never reaches a unit half-way through its flash.
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
            dup2(progress[1], kProgressFd) < 0 || chdir(unit.dir.c_str()) != 0)
            _exit(127);
        // dup2 onto itself keeps close-on-exec: the channel must reach gev.
        fcntl(kProgressFd, F_SETFD, 0);
        setenv("GEV_COM2", unit.wiring.c_str(), 1);
        for (const char* other : {"GEV_COM1", "GEV_COM3", "GEV_COM4"}) setenv(other, "none", 1);
        setenv("GEV_PROGRESS_FD", "3", 1);
        setenv("GEV_TRACE", trace.c_str(), 1);
        unsetenv("GEV_KEYS");
        execv(settings.gev.c_str(), argv.data());
        _exit(127);
    }
    setpgid(pid, pid);  // both sides, whichever runs first
    unit.pid = pid;
    close(out[1]);
    close(err[1]);
    close(progress[1]);
    unit.out_fd = out[0];
    unit.err_fd = err[0];
    unit.progress_fd = progress[0];
    for (int fd : {unit.out_fd, unit.err_fd, unit.progress_fd})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

void read_unit(Unit& unit, int fd, void (*on_event)(Unit&, const std::string& kind)) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            if (fd == unit.out_fd) close_fd(unit.out_fd);
            if (fd == unit.err_fd) close_fd(unit.err_fd);
            if (fd == unit.progress_fd) close_fd(unit.progress_fd);
            return;
        }
        if (fd == unit.out_fd) {
            unit.out.append(buffer, n);
        } else if (fd == unit.err_fd) {
            unit.err.append(buffer, n);
        } else {
            unit.progress.append(buffer, n);
            size_t nl;
            while ((nl = unit.progress.find('\n')) != std::string::npos) {
                std::string line = unit.progress.substr(0, nl);
                unit.progress.erase(0, nl + 1);
                handle_progress_line(unit, line, on_event);
            }
        }
    }
}

void refuse_unit(Unit& unit, long rate, const std::string& message) {
    unit.run.port = unit.port;
    unit.run.unit = unit.name;
    unit.run.started = iso_now();
    unit.run.rate = rate;
    unit.run.status = kHostProblem;
    unit.run.message = message;
    unit.state = Unit::State::refused;
    unit.exited = true;
}

void close_unit(Unit& unit, const Settings& settings) {
    unit.run.seconds = monotonic_seconds() - unit.begun;
    int status;
    std::string message = last_line(unit.out);
    std::string said = joined_lines(unit.err);
    if (WIFEXITED(unit.wait_status)) {
        status = WEXITSTATUS(unit.wait_status);
        if (status == 127 && !unit.ended && unit.out.empty())
            said = "gev-fleet: cannot run " + settings.gev;
    } else {
        int sig = WTERMSIG(unit.wait_status);
        status = 128 + sig;
        if (!said.empty()) said += "; ";
        said +=
            std::string("gev ended by signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    if (message.empty()) {
        message = said;
    } else if (!said.empty()) {
        message += " [" + said + "]";
    }
    if (unit.unplugged) message += " (unplugged during the run)";
    unit.run.status = status;
    unit.run.message = message;
    unit.state = status == 0 ? Unit::State::done : Unit::State::failed;

    const std::string trace = unit.dir + "/trace";
    std::error_code ec;
    if (status != 0 && std::filesystem::exists(trace, ec)) {
        std::filesystem::create_directories(settings.traces, ec);
        std::string kept = settings.traces + "/" + file_safe(unit.run.started) + "-" +
                           file_safe(unit.name) + ".trace";
        std::filesystem::rename(trace, kept, ec);
        if (ec) std::filesystem::copy_file(trace, kept, ec);
        if (!ec) unit.run.trace = std::filesystem::absolute(kept, ec).lexically_normal().string();
    }
    std::filesystem::remove_all(unit.dir, ec);
}

}  // namespace fleet
