// vmodem: the modem model as a process of its own, on the far side of a
// pseudo-terminal or of a real serial line, on the real clock. gev (or any
// other program) then talks to it as to a modem on a serial port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "hostline/serial_line.h"
#include "hostline/standard_streams.h"
#include "images/identity.h"
#include "modem/model.h"
#include "platform/emu.h"
#include "vmodem/line.h"

namespace {

using vmodem::Line;

constexpr int kExitBad = 2;  // bad options, or a device we cannot use
// While a pseudo-terminal's slave has never been opened some kernels report
// a hang-up on the master; it is looked at again this often instead of
// polling a descriptor that is always ready.
constexpr emu::Nanos kOpenCheck = 20'000'000;
constexpr double kMaxSeconds = 1e6;
// Past this since the model's clock last moved, input is looked for first.
constexpr emu::Nanos kLate = 100'000;

const char kUsage[] =
    "usage: vmodem [--pty [LINK] | --device PATH] [--rate BPS] [--seconds N] [--log FILE]\n"
    "              [--again [--faulty-runs N]] [MODEM OPTIONS]\n"
    "       vmodem --version | --help\n"
    "  --pty [LINK]   a new pseudo-terminal (the default); its slave's path goes to\n"
    "                 standard output, and LINK, if given, becomes a symlink to it\n"
    "  --device PATH  a serial device, raw 8N1 at the rate the modem listens at\n"
    "  --rate BPS     the rate of the wake-up on a device (default 57600)\n"
    "  --seconds N    end after N seconds\n"
    "  --log FILE     every byte each way with the host's monotonic time in ns;\n"
    "                 before an XOFF, how many bytes were waiting to be read\n"
    "  --again        on a pty, a fresh modem for each run, one after another, until\n"
    "                 a stop signal or --seconds (a tray refilled)\n"
    "  --faulty-runs N  with --again, the faults go with the first N runs only\n"
    "  MODEM OPTIONS  as after GEV_COMn=modem:, e.g. erase=0.5:fault=bad-crc\n"
    "modem options (man vmodem):\n"
    "  country=N platform=N byte3=N byte4=N ready=N     identification and ready byte\n"
    "  turnaround=S sync-wait=S id-delay=S erase-start=S erase=S crc-time=S\n"
    "  reset=S code-reset=S gap=S                       times in seconds\n"
    "  program=US record=US                             programming times in microseconds\n"
    "  buffer=BYTES target=loader|code flash=FILE ber=P seed=N\n"
    "  fault=KIND: silent no-sync wrong-sync erase-error erase-hang erase-silent\n"
    "    bad-checksum@N noise@N garbage@N xoff-held@N bad-crc write-error@N\n"
    "    bad-voltage@N gap-timeout@N status=V@N verdict=V silent-verdict\n";

using host::say;

// Set by SIGINT, SIGTERM and SIGHUP; those stay blocked except inside the
// wait, so one that comes while we work ends that wait at once instead of
// slipping in just before it.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
    stop_requested = 1;
}

struct Arguments {
    bool device = false;
    std::string path;  // the device, or the pty's link (may be empty)
    uint32_t wake_up_rate = 57600;
    double seconds = 0;  // 0: no limit
    std::string options;
    std::string log;
    bool again = false;    // --again: one run after another on the same pty
    long faulty_runs = 0;  // with --again: the runs that get the faults; 0 all
};

bool is_autobaud_rate(uint32_t rate) {
    for (uint32_t r : modem::wire::kAutobaudRates) {
        if (r == rate) return true;
    }
    return false;
}

// The pty's link is the word after --pty unless it is an option or a modem
// option (every one has an '=').
bool is_link(const std::string& word) {
    return word[0] != '-' && word.find('=') == std::string::npos;
}

bool take_rate(const std::string& v, Arguments& a) {
    char* end = nullptr;
    unsigned long r = std::strtoul(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || r > UINT32_MAX ||
        !is_autobaud_rate(static_cast<uint32_t>(r))) {
        say("bad --rate " + v + ": give 9600, 19200, 38400, 57600 or 115200");
        return false;
    }
    a.wake_up_rate = static_cast<uint32_t>(r);
    return true;
}

bool take_seconds(const std::string& v, Arguments& a) {
    char* end = nullptr;
    double s = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !std::isfinite(s) || s <= 0 || s > kMaxSeconds) {
        say("bad --seconds " + v + ": give a number of seconds above 0");
        return false;
    }
    a.seconds = s;
    return true;
}

// False with one line on stderr for anything we do not take.
bool parse_arguments(int argc, char** argv, Arguments& a, bool& help) {
    using Value = cli::Option::Value;
    bool chose = false, stop = false;
    auto end_choosing = [&](bool device, const std::string& path) {
        if (chose) {
            say("give one of --pty and --device, once");
            return false;
        }
        chose = true;
        a.device = device;
        a.path = path;
        return true;
    };
    const std::vector<cli::Option> options = {
        {"--help", Value::none, [&](const std::string&) { return help = stop = true; }},
        {"-h", Value::none, [&](const std::string&) { return help = stop = true; }},
        {"--version", Value::none,
         [](const std::string&) {
             std::printf("vmodem %s\nfirmware gev carries: %s\n", GEV_VERSION, firmware_identity);
             std::exit(0);
             return true;
         }},
        {"--pty", Value::optional, [&](const std::string& v) { return end_choosing(false, v); },
         is_link},
        {"--device", Value::required, [&](const std::string& v) { return end_choosing(true, v); }},
        {"--rate", Value::required, [&](const std::string& v) { return take_rate(v, a); }},
        {"--seconds", Value::required, [&](const std::string& v) { return take_seconds(v, a); }},
        {"--again", Value::none, [&](const std::string&) { return a.again = true; }},
        {"--faulty-runs", Value::required,
         [&](const std::string& v) {
             char* end = nullptr;
             long n = std::strtol(v.c_str(), &end, 10);
             if (v.empty() || *end != '\0' || n < 1 || n > 1000000) {
                 say("bad --faulty-runs " + v + ": give a number of runs, 1 or more");
                 return false;
             }
             a.faulty_runs = n;
             return true;
         }},
        {"--log", Value::required,
         [&](const std::string& v) {
             a.log = v;
             return true;
         }},
    };
    // Modem options, in as many arguments as the user likes.
    auto operand = [&](const std::string& word) {
        if (!a.options.empty()) a.options += ":";
        a.options += word;
        return true;
    };
    return cli::parse(
        argc, argv, 1, options, operand, [](const std::string& l) { say(l); }, stop);
}

// LINK -> slave. A link left by an earlier run is replaced; anything else
// that is there already is left alone.
bool make_link(const std::string& link, const std::string& slave) {
    if (symlink(slave.c_str(), link.c_str()) == 0) return true;
    int error = errno;
    struct stat st;
    if (error == EEXIST && lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (unlink(link.c_str()) == 0 && symlink(slave.c_str(), link.c_str()) == 0) return true;
        error = errno;
    }
    say("cannot make " + link + " a link to " + slave + ": " +
        (error == EEXIST ? std::string("it exists and is not a symbolic link") : strerror(error)));
    return false;
}

void remove_link(const std::string& link, const std::string& slave) {
    char target[256];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) return;
    target[n] = '\0';
    if (slave == target) unlink(link.c_str());  // someone else's by now otherwise
}

constexpr int kExitLost = 1;  // the device went away under us

// Runs the model until the far side hangs up, a stop signal, or the time
// limit. False when the line was lost.
bool serve(emu::Machine& machine, Line& line, double seconds, const sigset_t& waiting_mask) {
    emu::Nanos deadline =
        seconds > 0
            ? machine.now() + static_cast<emu::Nanos>(seconds * static_cast<double>(emu::kSecond))
            : 0;
    for (;;) {
        // Back late (kept off a core, say, while busy): what waited in the
        // kernel meanwhile reaches the model at the times it came, before its
        // own events are run up to now. On time this costs nothing.
        if (line.host_time() - machine.now() > kLate && line.watch_fd() >= 0 && !line.ready(0))
            return line.is_pty();
        machine.run_until(line.host_time());  // the model's events due by now, each at its time
        line.follow_model();
        if (stop_requested) return true;
        // The host's time: the model's may be a little ahead after a burst.
        emu::Nanos now = line.host_time();
        if (deadline != 0 && now >= deadline) return true;
        emu::Nanos wait = machine.next_event() - now;
        if (deadline != 0) wait = std::min(wait, deadline - now);
        int fd = line.watch_fd();
        if (fd < 0) wait = std::min(wait, kOpenCheck);
        if (wait < 0) wait = 0;
        timespec t{static_cast<time_t>(wait / emu::kSecond),
                   static_cast<long>(wait % emu::kSecond)};
        pollfd p{fd, POLLIN, 0};
        int r = ppoll(&p, fd >= 0 ? 1 : 0, &t, &waiting_mask);
        if (r > 0 && p.revents != 0) {
            if (!line.ready(p.revents)) return line.is_pty();
            line.follow_model();
        } else if (fd < 0) {
            line.check_opened();
        }
    }
}

}  // namespace

namespace {

// SIGINT, SIGTERM and SIGHUP blocked but in the wait; `waiting_mask` is the
// mask the wait takes.
void take_stop_signals(sigset_t& waiting_mask) {
    signal(SIGPIPE, SIG_IGN);  // whoever reads our one line may be gone
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    sigprocmask(SIG_BLOCK, &stops, &waiting_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waiting_mask, s);
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

// The line opened, linked and announced: a pty's slave goes to standard output.
bool open_line(Line& line, const Arguments& args, std::string& slave) {
    if (!args.log.empty() && !line.log_to(args.log)) return false;
    if (args.device) return line.open_device(args.path);
    if (!line.open_pty(slave)) return false;
    if (!args.path.empty() && !make_link(args.path, slave)) return false;
    return true;
}

void announce(const std::string& slave) {
    std::string text = slave + "\n";
    ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
    (void)ignored;
}

// The runs, one for a device, one after another with --again; the exit code.
// `model` outlives the line's end, as it is connected to it.
int serve_runs(emu::Machine& machine, Line& line, const Arguments& args,
               const modem::Options& options, const std::string& slave,
               const sigset_t& waiting_mask, std::unique_ptr<modem::Model>& model) {
    int code = 0;
    // The model is ready before anyone is told where to find it.
    model = std::make_unique<modem::Model>(options);
    line.connect(*model);
    line.follow_model();
    if (!args.device) announce(slave);
    emu::Nanos until =
        args.seconds > 0 ? machine.now() + static_cast<emu::Nanos>(args.seconds * emu::kSecond) : 0;
    if (!serve(machine, line, args.seconds, waiting_mask)) code = kExitLost;
    // --again: each run gets a modem fresh from its boot code, as a new
    // unit on the same tray place would be.
    long runs = 1;
    while (args.again && !args.device && !stop_requested && (until == 0 || machine.now() < until)) {
        model->finish();
        // A unit that failed once and passes when tried again.
        modem::Options these = options;
        if (args.faulty_runs > 0 && ++runs > args.faulty_runs) these.faults.clear();
        model = std::make_unique<modem::Model>(these);
        line.next_run();
        line.connect(*model);
        double left = until == 0 ? 0
                                 : static_cast<double>(until - machine.now()) /
                                       static_cast<double>(emu::kSecond);
        if (!serve(machine, line, left, waiting_mask)) code = kExitLost;
    }
    model->finish();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    host::open_standard_streams("vmodem");
    host::set_program_name("vmodem");
    emu::set_program_name("vmodem");  // the machine says its own lines
    Arguments args;
    bool help = false;
    if (!parse_arguments(argc, argv, args, help) || help) {
        ssize_t ignored = write(help ? STDOUT_FILENO : STDERR_FILENO, kUsage, sizeof kUsage - 1);
        (void)ignored;
        return help ? 0 : kExitBad;
    }
    if (args.faulty_runs > 0 && !args.again) {
        say("--faulty-runs goes with --again");
        return kExitBad;
    }
    modem::Options options;
    std::string error;
    if (!modem::parse_options(args.options, options, error)) {
        say(error);
        return kExitBad;
    }
    sigset_t waiting_mask;
    take_stop_signals(waiting_mask);
    // The model's clock is moved by us, after the host's (Line::host_time).
    emu::Machine machine({emu::ClockKind::virtual_clock, nullptr});
    std::unique_ptr<modem::Model> model;  // made once the line is open; gone after it
    Line line(args.wake_up_rate);
    std::string slave;
    if (!open_line(line, args, slave)) return kExitBad;
    int code = serve_runs(machine, line, args, options, slave, waiting_mask, model);
    line.finish();
    if (!args.device && !args.path.empty()) remove_link(args.path, slave);
    return code;
}
