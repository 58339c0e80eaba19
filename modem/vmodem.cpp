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
#include <string>
#include <vector>

#include "host/serial_line.h"
#include "host/standard_streams.h"
#include "modem/model.h"
#include "platform/emu.h"

namespace {

constexpr int kExitBad = 2;  // bad options, or a device we cannot use
// While a pseudo-terminal's slave has never been opened some kernels report
// a hang-up on the master; it is looked at again this often instead of
// polling a descriptor that is always ready.
constexpr emu::Nanos kOpenCheck = 20'000'000;
// Our writes to a full pseudo-terminal are tried again this much later.
constexpr emu::Nanos kWriteRetry = 1'000'000;
constexpr double kMaxSeconds = 1e6;

const char kUsage[] =
    "usage: vmodem [--pty [LINK] | --device PATH] [--rate BPS] [--seconds N] [--log FILE]\n"
    "              [MODEM OPTIONS]\n"
    "  --pty [LINK]   a new pseudo-terminal (the default); its slave's path goes to\n"
    "                 standard output, and LINK, if given, becomes a symlink to it\n"
    "  --device PATH  a serial device, raw 8N1 at the rate the modem listens at\n"
    "  --rate BPS     the rate of the wake-up on a device (default 57600)\n"
    "  --seconds N    end after N seconds\n"
    "  --log FILE     every byte each way with the host's monotonic time in ns;\n"
    "                 before an XOFF, how many bytes were waiting to be read\n"
    "  MODEM OPTIONS  as after GEV_COMn=modem:, e.g. erase=0.5:fault=bad-crc\n";

using host::say;

// Set by SIGINT, SIGTERM and SIGHUP; those stay blocked except inside the
// wait, so one that comes while we work ends that wait at once instead of
// slipping in just before it.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
    stop_requested = 1;
}

// The wire between the model and the host line, seen from the model as the
// PC's side of the line.
class Line final : public emu::Port {
  public:
    explicit Line(uint32_t wake_up_rate)
        : wake_up_rate_(wake_up_rate), out_timer_(&Line::output_due, this, "vmodem out") {}
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    bool open_pty(std::string& slave) {
        if (!line_.open_pty(slave, 9600)) {
            host::say("cannot make a pseudo-terminal: " + line_.reason());
            return false;
        }
        opened_seen_ = !line_.hung_up();
        return true;
    }

    bool open_device(const std::string& path) {
        device_ = true;
        if (line_.open(path, wake_up_rate_)) return true;
        host::say(line_.failure());
        return false;
    }

    // Each byte as it crosses the host line, for measuring the far side.
    bool log_to(const std::string& path) {
        log_ = std::fopen(path.c_str(), "w");
        if (log_ == nullptr) {
            host::say("cannot write the log " + path + ": " + strerror(errno));
            return false;
        }
        return true;
    }

    void connect(modem::Model& model) {
        model_ = &model;
        model.attach(*this);
    }

    // The model's bytes, each at the moment its stop bit ends. Written one
    // frame apart at most, since a pseudo-terminal passes them on at once
    // however late our timer ran.
    void to_pc(uint8_t byte, uint32_t rate) override {
        out_.push_back({byte, rate});
        send_due();
    }

    // The rate the far side's UART runs at: on a pseudo-terminal what the
    // program set on its slave, on a device the rate we set.
    uint32_t pc_rate() const override { return device_ ? line_.rate() : line_.far_rate(); }
    int number() const override { return 1; }

    bool is_pty() const { return !device_; }

    // What the wait should watch: -1 while nothing is worth watching.
    int watch_fd() const { return (!line_.is_open() || !opened_seen_) ? -1 : line_.fd(); }
    // Whether the slave has been seen open; looked at again while not.
    void check_opened() {
        if (!opened_seen_ && line_.is_open()) opened_seen_ = !line_.hung_up();
    }

    // The descriptor has something: hands what it reads to the model, each
    // byte at the rate in force as it is read. False once the far side has
    // hung up (after what it sent before is read).
    bool ready(short revents) {
        uint8_t buffer[512];
        for (;;) {
            ssize_t n = line_.read_some(buffer, sizeof buffer);
            if (n > 0) {
                if (log_ != nullptr) log_bytes("rx", buffer, n);
                uint32_t rate = pc_rate();
                for (ssize_t i = 0; i < n; ++i) model_->from_pc(buffer[i], rate);
                continue;
            }
            if (n < 0) return false;  // a device says why; a pty's program has left
            break;
        }
        // A pty master whose slave was never opened reports a hang-up too.
        if (!device_ && (revents & (POLLHUP | POLLERR | POLLNVAL)) && opened_seen_) return false;
        return true;
    }

    // A device follows the rate the model expects next: the rate of a byte
    // it sends, else the rate it listens at. Called after every event.
    void follow_model() {
        if (!device_ || !line_.is_open()) return;
        uint32_t wanted = out_.empty() ? listen_rate() : out_.front().rate;
        if (wanted != line_.rate()) line_.set_rate(wanted);
    }

    // Hands what is still queued to the kernel, waits (bounded) for a device
    // to send it, and gives a device its settings back.
    void finish() {
        out_timer_.disarm();
        if (!line_.is_open()) return;
        while (!out_.empty()) {
            if (!write_byte(out_.front())) break;
            out_.pop_front();
        }
        line_.close();
        if (log_ != nullptr) std::fclose(log_);
        log_ = nullptr;
    }

  private:
    static long long log_time() { return static_cast<long long>(emu::monotonic_ns()); }
    void log_bytes(const char* way, const uint8_t* bytes, ssize_t n) {
        long long ns = log_time();
        for (ssize_t i = 0; i < n; ++i) std::fprintf(log_, "%lld %s %02X\n", ns, way, bytes[i]);
    }

    struct Outgoing {
        uint8_t byte;
        uint32_t rate;
    };

    uint32_t listen_rate() const {
        using State = modem::Model::State;
        switch (model_->state()) {
            case State::idle:
            case State::ready_turnaround:
                // A real modem's autobaud measures the start bit; a device's
                // UART has to be told where to look, run after run.
                return wake_up_rate_;
            case State::await_sync:
                return modem::wire::kSyncRate;
            case State::sync_answer:
                return modem::wire::kAnswerRate;
            default:
                return model_->rate();  // R, the rate of the wake-up
        }
    }

    // False when the kernel cannot take it now.
    bool write_byte(const Outgoing& o) {
        uint8_t b = o.byte;
        if (!device_) {
            // A receiver at another rate reads something else.
            uint32_t receiver = line_.far_rate();
            if (receiver != o.rate) b = emu::garble(b, o.rate, receiver);
        } else if (o.rate != line_.rate()) {
            line_.set_rate(o.rate);
        }
        // A lost line drops the byte, as on a cut line.
        // For an XOFF the log also says how many bytes were already waiting
        // to be read: they were on their way before it, whatever our lateness.
        int waiting = 0;
        if (log_ != nullptr && b == modem::wire::kXoff &&
            ioctl(line_.fd(), FIONREAD, &waiting) == 0)
            std::fprintf(log_, "%lld in %02X\n", log_time(), waiting > 255 ? 255 : waiting);
        ssize_t n = line_.write_some(&b, 1);
        if (n > 0 && log_ != nullptr) log_bytes("tx", &b, 1);
        return n != 0;
    }

    void send_due() {
        emu::Machine& m = emu::Machine::current();
        while (!out_.empty() && line_.is_open()) {
            emu::Nanos now = m.now();
            emu::Nanos due = line_free_ + emu::bit_times(emu::kFrameBits, out_.front().rate);
            if (due > now) {
                out_timer_.arm(due);
                return;
            }
            if (!write_byte(out_.front())) {
                out_timer_.arm(now + kWriteRetry);
                return;
            }
            out_.pop_front();
            line_free_ = now;
        }
        out_timer_.disarm();
    }

    static void output_due(void* self) {
        Line& l = *static_cast<Line*>(self);
        l.send_due();
        l.follow_model();
    }

    host::SerialLine line_;
    bool device_ = false;  // --device: we set the line's rate; else the pty's program does
    const uint32_t wake_up_rate_;
    // A pseudo-terminal's slave was seen open (no hang-up on the master) at
    // least once; only after that does a hang-up mean the program left.
    bool opened_seen_ = true;
    modem::Model* model_ = nullptr;
    std::deque<Outgoing> out_;
    emu::Nanos line_free_ = 0;  // the stop bit of the last byte we wrote ended then
    emu::Timer out_timer_;
    FILE* log_ = nullptr;
};

struct Arguments {
    bool device = false;
    std::string path;  // the device, or the pty's link (may be empty)
    uint32_t wake_up_rate = 57600;
    double seconds = 0;  // 0: no limit
    std::string options;
    std::string log;
};

bool is_autobaud_rate(uint32_t rate) {
    for (uint32_t r : modem::wire::kAutobaudRates) {
        if (r == rate) return true;
    }
    return false;
}

// False with one line on stderr for anything we do not take.
bool parse_arguments(int argc, char** argv, Arguments& a, bool& help) {
    bool chose = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                say(arg + " needs a value");
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        if (arg == "--pty" || arg == "--device") {
            if (chose) {
                say("give one of --pty and --device, once");
                return false;
            }
            chose = true;
            a.device = arg == "--device";
            if (a.device) {
                if (!value(a.path)) return false;
            } else if (i + 1 < argc && argv[i + 1][0] != '-' &&
                       std::strchr(argv[i + 1], '=') == nullptr) {
                // Every modem option has an '=', so this is the link.
                a.path = argv[++i];
            }
            continue;
        }
        if (arg == "--rate") {
            std::string v;
            if (!value(v)) return false;
            char* end = nullptr;
            unsigned long r = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || r > UINT32_MAX ||
                !is_autobaud_rate(static_cast<uint32_t>(r))) {
                say("bad --rate " + v + ": give 9600, 19200, 38400, 57600 or 115200");
                return false;
            }
            a.wake_up_rate = static_cast<uint32_t>(r);
            continue;
        }
        if (arg == "--seconds") {
            std::string v;
            if (!value(v)) return false;
            char* end = nullptr;
            double s = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !std::isfinite(s) || s <= 0 || s > kMaxSeconds) {
                say("bad --seconds " + v + ": give a number of seconds above 0");
                return false;
            }
            a.seconds = s;
            continue;
        }
        if (arg == "--log") {
            if (!value(a.log)) return false;
            continue;
        }
        if (!arg.empty() && arg[0] == '-') {
            say("unknown option " + arg);
            return false;
        }
        // Modem options, in as many arguments as the user likes.
        if (!a.options.empty()) a.options += ":";
        a.options += arg;
    }
    return true;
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
        machine.run_until(machine.now());  // the timers due by now
        line.follow_model();
        if (stop_requested) return true;
        emu::Nanos now = machine.now();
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

int main(int argc, char** argv) {
    host::open_standard_streams("vmodem");
    host::set_program_name("vmodem");
    emu::set_program_name("vmodem");  // the machine says its own lines
    Arguments args;
    bool help = false;
    if (!parse_arguments(argc, argv, args, help)) {
        ssize_t ignored = write(STDERR_FILENO, kUsage, sizeof kUsage - 1);
        (void)ignored;
        return kExitBad;
    }
    if (help) {
        ssize_t ignored = write(STDOUT_FILENO, kUsage, sizeof kUsage - 1);
        (void)ignored;
        return 0;
    }
    modem::Options options;
    std::string error;
    if (!modem::parse_options(args.options, options, error)) {
        say(error);
        return kExitBad;
    }

    signal(SIGPIPE, SIG_IGN);  // whoever reads our one line may be gone
    sigset_t stops, waiting_mask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, &waiting_mask);
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGTERM);
    sigdelset(&waiting_mask, SIGHUP);
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);

    emu::Machine machine({emu::ClockKind::real_clock, nullptr});
    int code = 0;
    {
        // The model is ready before anyone is told where to find it.
        modem::Model model(options);
        Line line(args.wake_up_rate);
        if (!args.log.empty() && !line.log_to(args.log)) return kExitBad;
        std::string slave;
        if (args.device) {
            if (!line.open_device(args.path)) return kExitBad;
        } else {
            if (!line.open_pty(slave)) return kExitBad;
            if (!args.path.empty() && !make_link(args.path, slave)) return kExitBad;
        }
        line.connect(model);
        line.follow_model();
        if (!args.device) {
            std::string text = slave + "\n";
            ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
            (void)ignored;
        }
        if (!serve(machine, line, args.seconds, waiting_mask)) code = kExitLost;
        model.finish();
        line.finish();
        if (!args.device && !args.path.empty()) remove_link(args.path, slave);
    }
    return code;
}
