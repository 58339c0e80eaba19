// Running one unit: fork and exec of gev with its port on COM2, the pipes,
// the progress lines (JSON, man gev), and what is kept at its end.
#include "fleet/unit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

extern char** environ;

namespace fleet {

namespace {

constexpr int kProgressFd = 3;
constexpr int kHostProblem = 2;  // gev's exit code when the port cannot be used
// A row's status when gev exited 0 but did not say it downloaded (man gev-fleet).
constexpr int kUnconfirmed = 125;
// A progress line is a few hundred bytes; one longer is not gev's.
constexpr size_t kMaxProgressLine = 64 * 1024;
constexpr int kMaxTraceNames = 1000;

// The -1 makes a second close harmless and stops a reused descriptor number from matching this
// unit.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Trailing blank lines are passed over: "a\n  Done.\n\n" gives "Done.". The line found ends in a
// character that is not blank, so the search for its first non-space cannot fail.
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
        // "a\n\nb" becomes "a; b"; a last line without a newline counts too.
        if (line.empty()) continue;
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out;
}

// Keeps a name to one path component: a slash or a colon becomes an underscore.
std::string file_safe(const std::string& name) {
    std::string out;
    for (char c : name)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
                   ? c
                   : '_';
    return out;
}

// Each field is looked at only with the type it must have: a line that says
// something else is not understood, never a reason to stop.
bool get_string(const nlohmann::json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool get_int(const nlohmann::json& j, const char* key, long long& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        auto u = it->get<unsigned long long>();
        if (u > static_cast<unsigned long long>(LLONG_MAX)) return false;
        out = static_cast<long long>(u);
    } else {
        out = it->get<long long>();
    }
    return true;
}

// False for a line that is malformed or comes when it cannot (after the end,
// a second start); an event gev may add later is passed over.
bool handle_progress_line(Unit& unit, const std::string& line,
                          void (*on_event)(Unit&, const std::string& kind)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    std::string event;
    if (j.is_discarded() || !j.is_object() || !get_string(j, "event", event)) return false;
    if (unit.ended) return false;
    if (event == "start") {
        std::string firmware;
        if (!unit.run.firmware.empty() || !get_string(j, "firmware", firmware) || firmware.empty())
            return false;
        unit.run.firmware = firmware;
    } else if (event == "stage") {
        std::string stage;
        long long phase = unit.phase;
        if (!get_string(j, "stage", stage) || stage.empty()) return false;
        if (j.contains("phase") && (!get_int(j, "phase", phase) || phase < 1 || phase > 2))
            return false;
        unit.stage = stage;
        unit.phase = static_cast<int>(phase);
        if (unit.state == Unit::State::starting) unit.state = Unit::State::running;
        on_event(unit, "stage");
    } else if (event == "identification") {
        std::string id;
        if (!get_string(j, "modem_id", id)) return false;
        unit.run.modem_id = id;
    } else if (event == "bytes") {
        long long sent, total;
        if (!get_int(j, "sent", sent) || !get_int(j, "total", total) || sent < 0 || total < 0 ||
            sent > total)
            return false;
        unit.sent = static_cast<unsigned long>(sent);
        unit.total = static_cast<unsigned long>(total);
        on_event(unit, "bytes");
    } else if (event == "end") {
        long long status, exit;
        if (!get_int(j, "status", status) || !get_int(j, "exit", exit) || exit < 0 || exit > 255 ||
            status < INT_MIN || status > INT_MAX)
            return false;
        unit.ended = true;
        unit.end_status = static_cast<int>(status);
        unit.end_exit = static_cast<int>(exit);
    }
    return true;
}

void progress_lines(Unit& unit, void (*on_event)(Unit&, const std::string& kind)) {
    size_t nl;
    while ((nl = unit.progress.find('\n')) != std::string::npos) {
        std::string line = unit.progress.substr(0, nl);
        unit.progress.erase(0, nl + 1);
        if (unit.progress_overlong) {
            unit.progress_overlong = false;  // the rest of the line already counted
            continue;
        }
        if (!handle_progress_line(unit, line, on_event)) ++unit.bad_lines;
    }
    if (unit.progress.size() > kMaxProgressLine) {
        if (!unit.progress_overlong) ++unit.bad_lines;
        unit.progress_overlong = true;
        unit.progress.clear();
    }
}

// gev's standard error as it comes: a lost device is said the moment it is.
void error_lines(Unit& unit, bool at_end, void (*on_event)(Unit&, const std::string& kind)) {
    for (;;) {
        size_t nl = unit.err.find('\n', unit.err_seen);
        if (nl == std::string::npos && !at_end) return;
        if (unit.err_seen >= unit.err.size()) return;
        size_t stop = nl == std::string::npos ? unit.err.size() : nl;
        std::string line = unit.err.substr(unit.err_seen, stop - unit.err_seen);
        unit.err_seen = nl == std::string::npos ? unit.err.size() : nl + 1;
        if (line.rfind("gev: lost ", 0) == 0 && unit.lost_at < 0) {
            unit.state = Unit::State::lost;
            unit.lost_at = monotonic_seconds();
            unit.lost_stage = unit.stage;
            unit.lost_phase = unit.phase;
            on_event(unit, "lost");
        }
    }
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", s);
    return text;
}

// The trace's name: when it started, which unit, how it ended.
std::string trace_base(const Unit& unit, int status) {
    std::string when = unit.run.started;
    for (char& c : when)
        if (c == ':') c = '-';
    return file_safe(when) + "_" + file_safe(unit.name) + "_status-" + std::to_string(status);
}

bool same_contents(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    char ba[65536], bb[65536];
    for (;;) {
        fa.read(ba, sizeof ba);
        fb.read(bb, sizeof bb);
        if (fa.gcount() != fb.gcount() || std::memcmp(ba, bb, fa.gcount()) != 0) return false;
        if (fa.gcount() == 0) return fa.eof() && fb.eof();
    }
}

// Copies `from` into the open `to`; false with the reason.
bool copy_into(const std::string& from, int to, std::string& error) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = std::string("cannot read it: ") + strerror(errno);
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot read it: ") + strerror(errno);
            close(in);
            return false;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = std::string("cannot write the copy: ") + strerror(w < 0 ? errno : ENOSPC);
                close(in);
                return false;
            }
            done += w;
        }
    }
    close(in);
    if (fsync(to) != 0) {
        error = std::string("cannot write the copy: ") + strerror(errno);
        return false;
    }
    return true;
}

// What the child says when it cannot become gev: the step, and errno.
struct ChildFailure {
    int step;
    int error;
};
const char* const kChildSteps[] = {"open /dev/null", "dup2", "chdir", "execv"};

// gev's environment: ours, with its ports, its channel and its trace set.
std::vector<std::string> child_environment(const Unit& unit, const std::string& trace) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name == "GEV_COM1" || name == "GEV_COM2" || name == "GEV_COM3" || name == "GEV_COM4" ||
            name == "GEV_PROGRESS_FD" || name == "GEV_TRACE" || name == "GEV_KEYS")
            continue;
        env.push_back(entry);
    }
    env.push_back("GEV_COM2=" + unit.wiring);
    for (const char* other : {"GEV_COM1", "GEV_COM3", "GEV_COM4"})
        env.push_back(std::string(other) + "=none");
    env.push_back("GEV_PROGRESS_FD=" + std::to_string(kProgressFd));
    env.push_back("GEV_TRACE=" + trace);
    return env;
}

}  // namespace

// Moves the trace into `dir` under a name of its own, never over another
// one's; a copy, checked, where the directory is on another file system.
// The kept path, or empty with the reason.
std::string keep_trace(const std::string& trace, const std::string& dir, const std::string& base,
                       std::string& error) {
    std::string kept;
    int fd = -1;
    for (int n = 1; n <= kMaxTraceNames && fd < 0; ++n) {
        kept = dir + "/" + base + (n > 1 ? "-" + std::to_string(n) : "") + ".trace";
        fd = open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            error = "cannot make " + kept + ": " + strerror(errno);
            return "";
        }
    }
    if (fd < 0) {
        error = "every name for it in " + dir + " is taken";
        return "";
    }
    // The name is ours: the rename takes the empty file's place.
    if (rename(trace.c_str(), kept.c_str()) == 0) {
        close(fd);
        return kept;
    }
    if (errno != EXDEV) {
        error = "cannot move it to " + kept + ": " + strerror(errno);
        close(fd);
        unlink(kept.c_str());
        return "";
    }
    bool copied = copy_into(trace, fd, error);
    if (close(fd) != 0 && copied) {
        error = std::string("cannot write the copy: ") + strerror(errno);
        copied = false;
    }
    if (copied && !same_contents(trace, kept)) {
        error = "the copy " + kept + " differs from it";
        copied = false;
    }
    if (!copied) {
        unlink(kept.c_str());
        return "";
    }
    unlink(trace.c_str());
    return kept;
}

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
    // The division cuts off rather than rounds, so 999,999,999 ns gives 999 and the field keeps
    // three digits.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", u.tm_year + 1900,
                  u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, t.tv_nsec / 1'000'000);
    return text;
}

std::string wiring_of(const std::string& port, int batch, std::string& error) {
    if (port == "modem" || port.rfind("modem:", 0) == 0) return port;
    if (port.empty()) {
        error = "an empty PORT; give a device path or modem[:OPTIONS]";
        return "";
    }
    std::error_code ec;
    std::string path = std::filesystem::absolute(port, ec).lexically_normal().string();
    if (ec) {
        error = "cannot make " + port + " an absolute path: " + ec.message();
        return "";
    }
    if (path.find(',') != std::string::npos) {
        // gev's wiring takes what follows a comma for a setting.
        std::string real = std::filesystem::canonical(path, ec).string();
        if (ec) {
            error = port + " has a comma, which gev takes for a setting, and cannot be resolved: " +
                    ec.message();
            return "";
        }
        if (real.find(',') != std::string::npos) {
            error = port + " has a comma, which gev takes for a setting, and so has its device " +
                    real + "; give a link to it without one";
            return "";
        }
        path = real;
    }
    // A serial device paces itself and takes no notice; a pty is batched.
    if (batch > 1) path += ",batch=" + std::to_string(batch);
    return path;
}

bool check_traces(const std::string& dir, std::string& error) {
    // Its parent must be there: a mistyped path is not made into a tree.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot make the traces directory " + dir + ": " + strerror(errno);
        return false;
    }
    std::string probe = dir + "/.gev-fleet-check-XXXXXX";
    int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot keep traces in " + dir + ": " + strerror(errno);
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

namespace {

// The unit's working directory, with the script as vtl.cfg when one is given.
bool make_unit_dir(Unit& unit, const Settings& settings, std::string& error) {
    unit.dir = settings.work + "/unit-" + std::to_string(unit.number);
    if (mkdir(unit.dir.c_str(), 0700) != 0) {
        error = "cannot make " + unit.dir + ": " + strerror(errno);
        return false;
    }
    if (!settings.have_script) return true;
    std::ofstream f(unit.dir + "/vtl.cfg", std::ios::binary);
    f << settings.script;
    if (f.flush()) return true;
    error = "cannot write the script into " + unit.dir;
    return false;
}

// Standard output, standard error, the progress channel, and the child's
// word on why it could not become gev.
struct Pipes {
    int fds[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
    int (&out)[2] = fds[0];
    int (&err)[2] = fds[1];
    int (&progress)[2] = fds[2];
    int (&report)[2] = fds[3];
    void close_all() {
        for (auto& p : fds)
            for (int& fd : p) close_fd(fd);
    }
    // All or none: a pipe that cannot be made leaves no other open.
    bool make(std::string& error) {
        for (auto& p : fds) {
            if (pipe2(p, O_CLOEXEC) == 0) continue;
            error = std::string("pipe: ") + strerror(errno);
            close_all();
            return false;
        }
        return true;
    }
};

// gev's argument and environment words, made before fork: after it the child
// only calls what is safe there.
struct Exec {
    std::vector<std::string> args, env;
    std::vector<char*> argv, envp;
    Exec(const Unit& unit, const Settings& settings)
        : args{settings.gev, "/q"}, env(child_environment(unit, unit.dir + "/trace")) {
        if (settings.rate != 0) args.push_back("/b=" + std::to_string(settings.rate));
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// The child: its own session's signals, its descriptors, then gev. A step that
// fails is written to the report pipe with its errno.
[[noreturn]] void become_gev(const Unit& unit, const Settings& settings, Pipes& pipes, Exec& exec,
                             pid_t parent) {
    // Its own process group: a Ctrl-C at our terminal is ours to handle,
    // and never reaches a unit half-way through its flash.
    setpgid(0, 0);
    // Should gev-fleet die, each gev is asked to end in order; one whose
    // parent died before this line ends here.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    for (int sig : {SIGINT, SIGPIPE, SIGQUIT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int said = pipes.report[1];
    if (said <= kProgressFd) said = fcntl(said, F_DUPFD_CLOEXEC, kProgressFd + 1);
    auto fail = [said](int step) {
        ChildFailure f{step, errno};
        ssize_t ignored = write(said, &f, sizeof f);
        (void)ignored;
        _exit(127);
    };
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) fail(0);
    if (dup2(null, 0) < 0 || dup2(pipes.out[1], 1) < 0 || dup2(pipes.err[1], 2) < 0 ||
        dup2(pipes.progress[1], kProgressFd) < 0)
        fail(1);
    if (chdir(unit.dir.c_str()) != 0) fail(2);
    // dup2 onto itself keeps close-on-exec: the channel must reach gev.
    fcntl(kProgressFd, F_SETFD, 0);
    execve(settings.gev.c_str(), exec.argv.data(), exec.envp.data());
    fail(3);
    _exit(127);
}

// The child's word: end of file once gev runs; else why it does not, and
// the child is reaped here.
bool child_became_gev(pid_t pid, Pipes& pipes, std::string& error) {
    ChildFailure failure{};
    ssize_t n;
    do {
        n = read(pipes.report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    close_fd(pipes.report[0]);
    if (n != static_cast<ssize_t>(sizeof failure)) return true;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pipes.close_all();
    const bool known = failure.step >= 0 && failure.step < 4;
    error = std::string("cannot run gev: ") + (known ? kChildSteps[failure.step] : "start") + ": " +
            strerror(failure.error);
    return false;
}

// Forks the child that becomes gev, in a process group of its own; its pid,
// or -1 with the reason (every pipe closed then).
pid_t spawn_gev(const Unit& unit, const Settings& settings, Pipes& pipes, Exec& exec,
                std::string& error) {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        pipes.close_all();
        return -1;
    }
    if (pid == 0) become_gev(unit, settings, pipes, exec, parent);
    setpgid(pid, pid);  // both sides, whichever runs first
    for (int* end : {&pipes.out[1], &pipes.err[1], &pipes.progress[1], &pipes.report[1]})
        close_fd(*end);
    return child_became_gev(pid, pipes, error) ? pid : -1;
}

}  // namespace

bool start_unit(Unit& unit, const Settings& settings, std::string& error) {
    unit.begun = monotonic_seconds();
    unit.run.port = unit.port;
    unit.run.unit = unit.name;
    unit.run.started = iso_now();
    unit.run.rate = settings.rate != 0 ? settings.rate : kDefaultRate;
    Pipes pipes;
    if (!make_unit_dir(unit, settings, error) || !pipes.make(error)) return false;
    Exec exec(unit, settings);
    pid_t pid = spawn_gev(unit, settings, pipes, exec, error);
    if (pid < 0) return false;
    unit.pid = pid;
    unit.out_fd = pipes.out[0];
    unit.err_fd = pipes.err[0];
    unit.progress_fd = pipes.progress[0];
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
            if (fd == unit.err_fd) {
                close_fd(unit.err_fd);
                error_lines(unit, true, on_event);
            }
            if (fd == unit.progress_fd) {
                close_fd(unit.progress_fd);
                // A last line without its newline was cut short.
                if (!unit.progress.empty() && !unit.progress_overlong) ++unit.bad_lines;
                unit.progress.clear();
            }
            return;
        }
        if (fd == unit.out_fd) {
            unit.out.append(buffer, n);
        } else if (fd == unit.err_fd) {
            unit.err.append(buffer, n);
            error_lines(unit, false, on_event);
        } else {
            unit.progress.append(buffer, n);
            progress_lines(unit, on_event);
        }
    }
}

std::string script_answers(const std::string& out) {
    static const std::string kStart = "Now running configuration file...";
    size_t at = out.find(kStart);
    if (at == std::string::npos) return "";
    at += kStart.size();
    size_t end = out.find_last_not_of(" \n\r\t");
    if (end == std::string::npos || end < at) return "";
    size_t last = out.find_last_of('\n', end);  // gev's own last line is not an answer
    if (last == std::string::npos || last < at) return "";
    std::string text = out.substr(at, last - at);
    size_t first = text.find_first_not_of(" \n\r\t");
    size_t final = text.find_last_not_of(" \n\r\t");
    return first == std::string::npos ? "" : text.substr(first, final + 1 - first);
}

bool probe_firmware(const Settings& settings, std::string& firmware, std::string& error) {
    Unit probe;
    probe.number = 0;
    probe.wiring = "modem:fault=silent";
    probe.dir = settings.work + "/firmware-probe";
    if (mkdir(probe.dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + probe.dir + ": " + strerror(errno);
        return false;
    }
    Settings quiet = settings;
    quiet.rate = 0;
    Pipes pipes;
    if (!pipes.make(error)) return false;
    Exec exec(probe, quiet);
    // GEV_CLOCK given once: ours removed, the virtual one added.
    std::vector<std::string> env;
    for (const std::string& e : exec.env)
        if (e.rfind("GEV_CLOCK=", 0) != 0) env.push_back(e);
    env.push_back("GEV_CLOCK=virtual");
    exec.env = env;
    exec.envp.clear();
    for (std::string& e : exec.env) exec.envp.push_back(e.data());
    exec.envp.push_back(nullptr);
    pid_t pid = spawn_gev(probe, quiet, pipes, exec, error);
    if (pid < 0) return false;
    std::string text;
    const double deadline = monotonic_seconds() + 10;
    while (text.find('\n') == std::string::npos && monotonic_seconds() < deadline) {
        pollfd p{pipes.progress[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(pipes.progress[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pipes.close_all();
    std::error_code ec;
    std::filesystem::remove_all(probe.dir, ec);
    nlohmann::json j = nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false);
    std::string event;
    if (j.is_discarded() || !j.is_object() || !get_string(j, "event", event) || event != "start" ||
        !get_string(j, "firmware", firmware) || firmware.empty()) {
        error = "gev " + settings.gev + " did not name its firmware on its progress channel";
        return false;
    }
    return true;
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
    const double ended_at = unit.reaped_at >= 0 ? unit.reaped_at : monotonic_seconds();
    unit.run.seconds = ended_at - unit.begun;
    int status;
    std::string message = last_line(unit.out);
    std::string said = joined_lines(unit.err);
    auto also = [&said](const std::string& what) {
        if (!said.empty()) said += "; ";
        said += what;
    };
    if (WIFEXITED(unit.wait_status)) {
        status = WEXITSTATUS(unit.wait_status);
        // gev's word alone is not a success: its channel must say it ended
        // so, and name the firmware it carried.
        if (status == 0) {
            std::string why;
            if (!unit.ended) {
                why = "gev exited 0 without reporting a download";
            } else if (unit.end_exit != 0) {
                why = "gev exited 0 but reported exit " + std::to_string(unit.end_exit);
            } else if (unit.run.firmware.empty()) {
                why = "gev exited 0 without naming the firmware it carried";
            }
            if (!why.empty()) {
                status = kUnconfirmed;
                also("gev-fleet: " + why);
            }
        }
    } else {
        int sig = WTERMSIG(unit.wait_status);
        status = 128 + sig;
        also(std::string("gev ended by signal ") + std::to_string(sig) + " (" + strsignal(sig) +
             ")");
    }
    if (status != 0 && message.empty() && said.empty())
        said = "gev-fleet: gev exited " + std::to_string(status) + " without a word";
    if (message.empty()) {
        message = said;
    } else if (!said.empty()) {
        message += " [" + said + "]";
    }
    if (unit.bad_lines > 0)
        message += " [" + std::to_string(unit.bad_lines) + " progress line" +
                   (unit.bad_lines == 1 ? "" : "s") + " not understood]";
    if (unit.lost_at >= 0) {
        message += " (lost its device " + seconds_text(unit.lost_at - unit.begun) + " s in, ";
        message += unit.lost_stage.empty() ? std::string("before its first stage")
                                           : "during " + unit.lost_stage;
        if (!unit.lost_stage.empty() && unit.lost_phase > 0)
            message += " (phase " + std::to_string(unit.lost_phase) + ")";
        message += ")";
    }
    if (unit.unplugged) message += " (unplugged during the run)";
    unit.run.status = status;
    unit.run.message = message;
    if (settings.have_script) unit.run.answers = script_answers(unit.out);
    unit.state = status == 0 ? Unit::State::done : Unit::State::failed;

    // A refusal's trace is empty: nothing to keep.
    const std::string trace = unit.dir + "/trace";
    struct stat st;
    if (status != 0 && stat(trace.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        std::string why;
        std::string kept = keep_trace(trace, settings.traces, trace_base(unit, status), why);
        std::error_code ec;
        if (!kept.empty()) {
            unit.run.trace = std::filesystem::absolute(kept, ec).lexically_normal().string();
        } else {
            unit.run.message += " [gev-fleet: trace not kept: " + why + "]";
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(unit.dir, ec);
}

}  // namespace fleet
