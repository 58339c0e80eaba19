// gev over a real pseudo-terminal, on the real clock, against vmodem as a
// separate process (a slow flash, 200 us a byte, so that it pauses the line
// with XOFF), measured from the far end (vmodem's --log: every byte
// each way with the host's monotonic time). Reports for each download:
//   efficiency   modem code bytes over the time from its first to its last
//                byte, less the time vmodem held XOFF, over 11,520 bytes/s
//                (goal >= 0.995 alone, >= 0.99 for each of 8 under load)
//   after_xoff   bytes that arrived after vmodem sent an XOFF, less those that
//                were already waiting to be read then (median and most; goal <= 3)
//   cpu          gev's CPU time over its wall time
// and, in the same run, the CPU share of a minimal writer that writes one
// byte per absolute deadline into a pseudo-terminal at 115,200 bit/s (gev's
// goal: at most 1.1 times that).
//
//   build/bench/real_line_bench                 one download
//   build/bench/real_line_bench --parallel 8 --load
//                                               8 at once, every core busy
//   build/bench/real_line_bench --modem erase=0.5
//                                               vmodem's options (a fast flash: no XOFF)
//   build/bench/real_line_bench --build DIR ... DIR's gev and vmodem instead of this build's
//   build/bench/real_line_bench --device [--fifos 0,2,16] [--rate-error P] [--latency MS]
//       [--refuse-serial]           gev on its serial-device path, through the serial-device
//                                   model (tests/support/serial_sim), once per FIFO size
//       [--gev-cpus 12,13]          gev's processes on these CPUs only, vmodem and the
//                                   model's threads on the others: what a station of
//                                   that many cores carries
//
// Device runs are measured at the far end of the model's wire (its log has
// each byte's time on the wire, paced at the line's true rate):
//   after_xoff   as above: counted by vmodem, so with the time its XOFF spends
//                in the rig's pseudo-terminal before it reaches the adapter
//   on_wire      bytes that ended on the wire after the modem began to send the
//                XOFF (a frame before it reached the adapter), up to the XON:
//                what gev's window bounds (window + FIFO + 2)
//   busy         the wire's busy fraction outside XOFF holds: the bytes' frame
//                times over the first to last byte less the time held, where
//                a hold runs from the XOFF until the wire went still (bytes
//                after an XOFF count, and so does their time); at most 1
//   cpu/line     gev's CPU seconds per second of wire time (the bytes' frame
//                times each way), and the same for the minimal writer
//   per line second: writes, polls, outq  gev's write, poll/ppoll and TIOCOUTQ
//                calls on the device, from the model's "calls" line at close;
//                wakeups: the context switches of gev's own threads (the
//                model's thread aside), from /proc/PID/task/*/status sampled
//                every 50 ms while it runs
// and the host's wake-up latency (a thread asleep in ppoll, its descriptor
// made ready by another): how late gev sees the modem's XOFF at the least
// when it is asleep as the XOFF comes, against the one frame the bound allows
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_log.h"

namespace {

constexpr long long kFrameNs = 10'000'000'000LL / 115200;  // one byte at 115,200 bit/s

long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& out, const std::string& cwd, const cpu_set_t* cpus = nullptr) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (cpus != nullptr) sched_setaffinity(0, sizeof *cpus, cpus);
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(o, 1);
    dup2(o, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args, e = env;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// CPU seconds of the thread of `pid` named `name`, from /proc; 0 for none.
double thread_cpu(pid_t pid, const std::string& name) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    double cpu = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            text.substr(open + 1, close - open - 1) != name)
            continue;
        // Fields after the name: state is the 3rd, utime the 14th, stime the 15th.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::atoll(field.c_str());
            if (i == 15) stime = std::atoll(field.c_str());
        }
        cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    closedir(dir);
    return cpu;
}

// Context switches (voluntary and not) of `pid`'s threads other than the
// one named `skip`, from /proc: how often gev's own threads woke.
long long wakeups(pid_t pid, const std::string& skip) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    long long n = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        std::string key, name;
        long long count = 0, sum = 0;
        for (std::string line; std::getline(status, line);) {
            std::istringstream words(line);
            words >> key;
            if (key == "Name:") words >> name;
            if ((key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") &&
                words >> count)
                sum += count;
        }
        if (name != skip) n += sum;
    }
    closedir(dir);
    return n;
}

// The number after " NAME=" in the model's last "calls" line, or 0.
long long sim_calls(const std::string& log, const std::string& name) {
    size_t calls = log.rfind(" calls ");
    if (calls == std::string::npos) return 0;
    size_t at = log.find(" " + name + "=", calls);
    size_t end = log.find('\n', calls);
    if (at == std::string::npos || (end != std::string::npos && at > end)) return 0;
    return std::atoll(log.c_str() + at + name.size() + 2);
}

struct Result {
    int code = -1;
    double busy = 0;       // device runs: the wire's busy fraction outside holds
    double line_time = 0;  // device runs: seconds of frames on the wire, both ways
    double cpu_seconds = 0;
    double efficiency = 0;
    int after_xoff = 0;       // the most after any one XOFF
    double after_median = 0;  // and the median over every XOFF
    int wire_after = 0;       // device runs: the same, from the XOFF's arrival at the adapter
    double wire_after_median = 0;
    int xoffs = 0;
    double cpu = 0;
    long bytes = 0;
    // Device runs: gev's calls on the device (the model's "calls" line) and
    // its own threads' context switches (/proc, sampled as it runs).
    long long writes = 0, polls = 0, outqs = 0, switches = 0;
};

// The modem code: what vmodem reads between its second erase-complete
// status (tx 16) and its second verdict (tx 14).
void analyse(const std::string& log, Result& r) {
    std::ifstream in(log);
    int erase_done = 0, verdicts = 0;
    bool in_code = false, held = false;
    long long first = 0, last = 0, held_since = 0, held_for = 0;
    long bytes = 0;
    int after = 0, waiting = 0;
    std::vector<int> afters;
    long long t;
    std::string way, byte;
    while (in >> t >> way >> byte) {
        if (way == "in") {
            // Bytes already waiting for vmodem when it sent the XOFF: they
            // were on their way before it, so they do not count against gev.
            waiting = std::stoi(byte, nullptr, 16);
            continue;
        }
        bool tx = way == "tx";
        if (tx && byte == "16" && ++erase_done == 2) {
            in_code = true;
            continue;
        }
        if (!in_code) continue;
        if (tx && byte == "14" && ++verdicts == 1) break;
        if (tx && byte == "13" && !held) {
            held = true;
            held_since = t;
            after = 0;
        } else if (tx && byte == "11" && held) {
            held = false;
            held_for += t - held_since;
            afters.push_back(after);
        } else if (!tx) {
            if (bytes == 0) first = t;
            last = t;
            bytes = bytes + 1;
            if (held) {
                if (waiting > 0) {
                    waiting = waiting - 1;
                } else {
                    after = after + 1;
                    r.after_xoff = std::max(r.after_xoff, after);
                }
            }
        }
    }
    r.bytes = bytes;
    r.xoffs = static_cast<int>(afters.size());
    if (!afters.empty()) {
        std::sort(afters.begin(), afters.end());
        r.after_median = afters[afters.size() / 2];
    }
    long long span = last - first - held_for;
    if (bytes > 1 && span > 0)
        r.efficiency = static_cast<double>(bytes - 1) * kFrameNs / static_cast<double>(span);
}

std::string modem_options = "erase=0.5:program=200";

// Device runs: the serial-device model's settings, and the FIFO of this run.
struct DeviceModel {
    bool on = false;
    std::vector<int> fifos = {0, 2, 16};
    double rate_error = 0;  // percent; positive: a slower wire
    int latency_ms = 0;
    bool refuse_serial = false;
};
DeviceModel device;
// --gev-cpus: gev's CPUs (its process; the model's thread goes to the others).
bool gev_pinned = false;
cpu_set_t gev_cpus, other_cpus;
std::string model_cpus;  // GEV_SIM_CPUS: every CPU but gev's
// gev's write-ahead window on a serial device (host/serial_device.cpp).
constexpr int kDeviceWindow = 36;

// One frame on the model's wire, at its true rate.
double wire_frame_ns() {
    return static_cast<double>(kFrameNs) * (1.0 + device.rate_error / 100.0);
}

// The modem code on the model's wire (its log: "NS wire HH" per byte, at the
// time it went onto the wire), between vmodem's second erase-complete and its
// verdict, with the XOFF holds from vmodem's log: the busy fraction outside
// the holds, each hold running from the XOFF (or the last byte after it,
// whichever is later) to the XON.
void analyse_wire(const std::string& vmodem_log, const std::string& sim_log, Result& r) {
    std::ifstream vin(vmodem_log);
    long long t, code_start = 0, code_end = 0;
    std::string way, byte;
    int erase_done = 0;
    long vmodem_tx = 0;
    std::vector<std::pair<long long, long long>> holds;  // XOFF, XON
    bool held = false;
    while (vin >> t >> way >> byte) {
        if (way != "tx") continue;
        vmodem_tx = vmodem_tx + 1;
        if (byte == "16" && ++erase_done == 2) code_start = t;
        if (code_start != 0 && code_end == 0 && byte == "14") code_end = t;
        if (code_start == 0 || code_end != 0) continue;
        if (byte == "13" && !held) {
            held = true;
            holds.push_back({t, 0});
        } else if (byte == "11" && held) {
            held = false;
            holds.back().second = t;
        }
    }
    if (held) holds.back().second = code_end;
    std::ifstream sin(sim_log);
    std::stringstream sim_text;
    sim_text << sin.rdbuf();
    std::istringstream lines(sim_text.str());
    std::string line;
    std::vector<long long> wire;
    long all_wire = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        if (!(words >> t >> way) || way != "wire") continue;
        all_wire = all_wire + 1;
        if (t > code_start && (code_end == 0 || t < code_end)) wire.push_back(t);
    }
    double frame = wire_frame_ns();
    std::vector<int> tails = support::wire_after_each_xoff(sim_text.str(), frame, code_start,
                                                           code_end != 0 ? code_end : LLONG_MAX);
    if (!tails.empty()) {
        std::sort(tails.begin(), tails.end());
        r.wire_after = tails.back();
        r.wire_after_median = tails[tails.size() / 2];
    }
    r.line_time = static_cast<double>(all_wire + vmodem_tx) * frame / 1e9;
    if (wire.size() < 2) return;
    double span = static_cast<double>(wire.back() - wire.front()) + frame;
    size_t next = 0;
    for (const auto& [xoff, xon] : holds) {
        // The wire's last byte before the XON: the hold's idle time starts
        // at its end, or at the XOFF when nothing came after it.
        while (next < wire.size() && wire[next] < xon) ++next;
        long long last = next > 0 ? wire[next - 1] : xoff;
        double from = std::max(static_cast<double>(xoff), static_cast<double>(last) + frame);
        if (static_cast<double>(xon) > from) span -= static_cast<double>(xon) - from;
    }
    r.busy = static_cast<double>(wire.size()) * frame / span;
}

Result download(const std::string& build, const std::string& dir, int fifo = 0) {
    Result r;
    mkdir(dir.c_str(), 0755);
    std::string link = dir + "/modem", log = dir + "/log";
    unlink(link.c_str());
    pid_t vm =
        spawn({build + "/vmodem", "--pty", link, "--log", log, modem_options},
              {"PATH=/usr/bin:/bin"}, dir + "/vmodem.out", dir, gev_pinned ? &other_cpus : nullptr);
    // The far end stands for a modem, which is never late: under --load it
    // runs at a higher priority where that is allowed, so that what is
    // measured is gev's lateness and not vmodem's.
    setpriority(PRIO_PROCESS, static_cast<id_t>(vm), -10);
    struct stat st;
    for (int i = 0; i < 500 && lstat(link.c_str(), &st) != 0; ++i) usleep(10'000);
    long long start = now_ns();
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "GEV_COM1=none", "GEV_COM2=" + link};
    if (device.on) {
        env.push_back(std::string("LD_PRELOAD=") + SERIAL_SIM_LIB);
        env.push_back("GEV_SIM_PATH=" + link);
        env.push_back("GEV_SIM_LOG=" + dir + "/sim.log");
        env.push_back("GEV_SIM_FIFO=" + std::to_string(fifo));
        env.push_back("GEV_SIM_RATE_ERROR=" + std::to_string(device.rate_error));
        env.push_back("GEV_SIM_LATENCY_MS=" + std::to_string(device.latency_ms));
        if (device.refuse_serial) env.push_back("GEV_SIM_SERIAL=refuse");
        if (gev_pinned) env.push_back("GEV_SIM_CPUS=" + model_cpus);
    }
    pid_t gev = spawn({build + "/gev", "/q", "/b=115200"}, env, dir + "/gev.out", dir,
                      gev_pinned ? &gev_cpus : nullptr);
    int status = 0;
    rusage use{};
    // The device model runs as a thread of gev's own process: its CPU time,
    // sampled as gev runs, is not gev's.
    double model_cpu = 0;
    while (wait4(gev, &status, device.on ? WNOHANG : 0, &use) == 0) {
        model_cpu = std::max(model_cpu, thread_cpu(gev, "serial_sim"));
        r.switches = std::max(r.switches, wakeups(gev, "serial_sim"));
        usleep(50'000);
    }
    double wall = static_cast<double>(now_ns() - start) / 1e9;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.cpu_seconds = seconds(use) - model_cpu;
    r.cpu = r.cpu_seconds / wall;
    waitpid(vm, nullptr, 0);  // it ends when gev closes the line
    analyse(log, r);
    if (device.on) {
        analyse_wire(log, dir + "/sim.log", r);
        std::ifstream in(dir + "/sim.log");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        r.writes = sim_calls(text, "write");
        r.polls = sim_calls(text, "poll");
        r.outqs = sim_calls(text, "outq");
    }
    return r;
}

// One byte per absolute deadline into a pseudo-terminal, read at the other
// side: the floor of what a program that must write byte by byte pays.
double minimal_writer(double run_seconds) {
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 0;
    long long start = now_ns();
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        long long end = now_ns() + static_cast<long long>(run_seconds * 1e9);
        uint8_t b = 0x55;
        while (now_ns() < end) {
            next.tv_nsec += kFrameNs;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                next.tv_sec += 1;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            if (write(slave, &b, 1) < 0) break;
        }
        _exit(0);
    }
    close(slave);
    char buffer[4096];
    rusage use{};
    int status;
    bool reaped = false;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 200) > 0 && read(master, buffer, sizeof buffer) < 0) break;
        if (wait4(pid, &status, WNOHANG, &use) == pid) {
            reaped = true;
            break;
        }
    }
    if (!reaped) wait4(pid, &status, 0, &use);
    close(master);
    return seconds(use) / (static_cast<double>(now_ns() - start) / 1e9);
}

// How late this host wakes a thread asleep in ppoll once its descriptor is
// ready (an eventfd written by another thread), in us: the median and the
// 99th percentile of 500 wake-ups. gev, asleep between its looks at the wire,
// sees the modem's XOFF that late at the least; the window's bound allows
// for about one frame (87 us at 115,200 bit/s).
std::pair<double, double> wake_latency_us() {
    int fd = eventfd(0, EFD_NONBLOCK);
    if (fd < 0) return {0, 0};
    constexpr int kWakes = 500;
    std::vector<long long> late;
    std::thread poker([fd] {
        for (int i = 0; i < kWakes; ++i) {
            usleep(1000);
            uint64_t at = static_cast<uint64_t>(now_ns());
            if (write(fd, &at, sizeof at) < 0) return;
        }
    });
    while (late.size() < kWakes) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        long long woke = now_ns();
        uint64_t at = 0;
        // One write, one read: an eventfd adds what was written, and the
        // poker waits a millisecond between writes, so a sum is rare; drop it.
        if (read(fd, &at, sizeof at) == sizeof at && static_cast<long long>(at) <= woke &&
            woke - static_cast<long long>(at) < 1'000'000'000)
            late.push_back(woke - static_cast<long long>(at));
    }
    poker.join();
    close(fd);
    if (late.empty()) return {0, 0};
    std::sort(late.begin(), late.end());
    return {static_cast<double>(late[late.size() / 2]) / 1e3,
            static_cast<double>(late[late.size() * 99 / 100]) / 1e3};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int parallel = 1;
    bool load = false;
    std::string build = BUILD_DIR;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--build" && i + 1 < argc) {
            build = argv[++i];  // another build's gev and vmodem, to compare
        } else if (a == "--parallel" && i + 1 < argc) {
            parallel = std::atoi(argv[++i]);
        } else if (a == "--load") {
            load = true;
        } else if (a == "--modem" && i + 1 < argc) {
            modem_options = argv[++i];
        } else if (a == "--device") {
            device.on = true;
        } else if (a == "--fifos" && i + 1 < argc) {
            device.fifos.clear();
            std::istringstream list(argv[++i]);
            for (std::string f; std::getline(list, f, ',');)
                device.fifos.push_back(std::atoi(f.c_str()));
        } else if (a == "--rate-error" && i + 1 < argc) {
            device.rate_error = std::atof(argv[++i]);
        } else if (a == "--latency" && i + 1 < argc) {
            device.latency_ms = std::atoi(argv[++i]);
        } else if (a == "--refuse-serial") {
            device.refuse_serial = true;
        } else if (a == "--gev-cpus" && i + 1 < argc) {
            // gev alone on these CPUs, vmodem and the model's thread on the rest.
            gev_pinned = true;
            CPU_ZERO(&gev_cpus);
            std::istringstream list(argv[++i]);
            for (std::string c; std::getline(list, c, ',');)
                CPU_SET(std::atoi(c.c_str()), &gev_cpus);
            unsigned all = std::max(1u, std::thread::hardware_concurrency());
            CPU_ZERO(&other_cpus);
            for (unsigned c = 0; c < all; ++c) {
                if (CPU_ISSET(c, &gev_cpus)) continue;
                CPU_SET(c, &other_cpus);
                model_cpus += (model_cpus.empty() ? "" : ",") + std::to_string(c);
            }
        } else {
            std::fprintf(
                stderr,
                "usage: real_line_bench [--build DIR] [--parallel N] [--load] [--modem OPTIONS]\n"
                "       [--device [--fifos 0,2,16] [--rate-error P] [--latency MS] "
                "[--refuse-serial] [--gev-cpus 12,13]]\n");
            return 2;
        }
    }
    if (!device.on) device.fifos = {0};
    // The bench's own threads (they sample /proc) keep off gev's CPUs too.
    if (gev_pinned) sched_setaffinity(0, sizeof other_cpus, &other_cpus);
    char tmpl[] = "/tmp/gev-real-bench-XXXXXX";
    std::string root = mkdtemp(tmpl);

    std::vector<pid_t> hogs;
    if (load) {
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            pid_t p = fork();
            if (p == 0) {
                for (;;) asm volatile("" ::: "memory");  // spin
            }
            hogs.push_back(p);
        }
    }

    // Every FIFO's downloads, one set after another (a device run per FIFO).
    std::vector<std::vector<Result>> sets;
    for (int fifo : device.fifos) {
        std::vector<Result> results(static_cast<size_t>(parallel));
        std::vector<std::thread> runs;
        for (int i = 0; i < parallel; ++i)
            runs.emplace_back([&, i] {
                results[static_cast<size_t>(i)] = download(
                    build, root + "/" + std::to_string(fifo) + "-" + std::to_string(i), fifo);
            });
        for (auto& t : runs) t.join();
        sets.push_back(results);
    }

    // The writer, in the same run and under the same load, for 10 s: all of
    // its time is line time, so its CPU per second of line is its CPU share.
    double writer_cpu = minimal_writer(10.0);
    std::pair<double, double> wake = device.on ? wake_latency_us() : std::pair<double, double>{};

    for (pid_t p : hogs) kill(p, SIGKILL);
    for (pid_t p : hogs) waitpid(p, nullptr, 0);

    int failed = 0;
    for (size_t k = 0; k < sets.size(); ++k) {
        const std::vector<Result>& results = sets[k];
        std::vector<double> eff, cpu, busy, cpu_line, writes, wakes;
        int worst_after = 0, worst_wire = 0;
        if (device.on)
            std::printf("device model: fifo %d, rate error %+.1f %%, latency %d ms%s\n",
                        device.fifos[k], device.rate_error, device.latency_ms,
                        device.refuse_serial ? ", TIOCSSERIAL refused" : "");
        std::printf("run  exit  efficiency  xoffs  after_xoff(median max)  cpu     bytes%s\n",
                    device.on ? "   busy     cpu/line  on_wire(median max)  per line second: "
                                "writes polls outq wakeups"
                              : "");
        for (size_t i = 0; i < results.size(); ++i) {
            const Result& r = results[i];
            // A device run's line is the model's wire (busy, below): vmodem's
            // read times carry the rig's pseudo-terminal jitter as well.
            if (device.on) {
                std::printf("%-4zu %-5d %-11s", i, r.code, "-");
            } else {
                std::printf("%-4zu %-5d %-11.4f", i, r.code, r.efficiency);
            }
            std::printf(" %-6d %-8.0f %-14d %-7.4f %-7ld", r.xoffs, r.after_median, r.after_xoff,
                        r.cpu, r.bytes);
            double per_line = r.line_time > 0 ? r.cpu_seconds / r.line_time : 0;
            auto rate = [&r](long long n) {
                return r.line_time > 0 ? static_cast<double>(n) / r.line_time : 0.0;
            };
            if (device.on) {
                std::printf(" %-8.5f %-9.4f %-6.0f %-14d %.0f %.0f %.0f %.0f", r.busy, per_line,
                            r.wire_after_median, r.wire_after, rate(r.writes), rate(r.polls),
                            rate(r.outqs), rate(r.switches));
                writes.push_back(rate(r.writes));
                wakes.push_back(rate(r.switches));
            }
            std::printf("\n");
            eff.push_back(r.efficiency);
            cpu.push_back(r.cpu);
            busy.push_back(r.busy);
            cpu_line.push_back(per_line);
            worst_after = std::max(worst_after, r.after_xoff);
            worst_wire = std::max(worst_wire, r.wire_after);
            if (r.code != 0) failed = failed + 1;
        }
        std::printf("downloads %d%s: failed %d; ", parallel, load ? " under load" : "", failed);
        if (!device.on)
            std::printf("efficiency median %.4f worst %.4f; ", median(eff),
                        *std::min_element(eff.begin(), eff.end()));
        std::printf(
            "after_xoff worst %d; cpu median %.4f; minimal writer cpu %.4f; gev/writer %.2f\n",
            worst_after, median(cpu), writer_cpu, writer_cpu > 0 ? median(cpu) / writer_cpu : 0.0);
        if (device.on)
            std::printf(
                "device: busy outside holds median %.5f worst %.5f; gev cpu per line second "
                "median %.4f; writer cpu per line second %.4f; after an XOFF on the wire worst "
                "%d (window %d + fifo %d + 2 = %d)\n",
                median(busy), *std::min_element(busy.begin(), busy.end()), median(cpu_line),
                writer_cpu, worst_wire, kDeviceWindow, device.fifos[k],
                kDeviceWindow + device.fifos[k] + 2);
        if (device.on)
            std::printf(
                "device: per line second, write calls median %.0f most %.0f, wake-ups of gev's "
                "own threads median %.0f most %.0f\n",
                median(writes), *std::max_element(writes.begin(), writes.end()), median(wakes),
                *std::max_element(wakes.begin(), wakes.end()));
    }
    if (device.on)
        std::printf(
            "host: a thread asleep in ppoll woke %.0f us (median), %.0f us (99th "
            "percentile) after its descriptor was ready (a frame is %.0f us)\n",
            wake.first, wake.second, static_cast<double>(kFrameNs) / 1e3);
    if (failed == 0) {
        std::system(("rm -rf '" + root + "'").c_str());
    } else {
        std::printf("kept %s for the failed runs (vmodem's log, gev's output)\n", root.c_str());
    }
    return failed == 0 ? 0 : 1;
}
