// Process start-up: the machine as the environment wires it, then the
// program. Every value is checked before anything runs; a bad one ends the
// process with exit code 2 and one "gev: ..." line that says what to do.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "host/replay.h"
#include "host/serial_device.h"
#include "hostline/standard_streams.h"
#include "host/wiring.h"
#include "modem/modem.h"
#include "platform/coverage.h"
#include "platform/dos.h"
#include "platform/dos/hostside.h"
#include "platform/emu.h"

namespace host {

namespace {

constexpr int kHostProblem = 2;  // exit code of a wiring or host failure

FILE* trace_file = nullptr;
std::string unwired_note[kComPorts + 1];  // by COM number; said once, at first access
SerialDevice devices[kComPorts];
Replay replays[kComPorts];

std::string trace_path;

// A trace cut short says so; the exit code stays the program's.
void close_trace() {
    if (trace_file == nullptr) return;
    bool whole = fflush(trace_file) == 0 && ferror(trace_file) == 0;
    int e = errno;
    if (fclose(trace_file) != 0 && whole) {
        whole = false;
        e = errno;
    }
    trace_file = nullptr;
    if (!whole)
        say("the trace file " + trace_path + " could not be written whole: " + strerror(e) +
            "; check GEV_TRACE and the space left");
}

// Opened without waiting: a FIFO nobody reads would otherwise hold gev at
// the open without a word (ENXIO instead). Writes block as usual after.
FILE* open_trace(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0666);
    if (fd < 0) return nullptr;
    FILE* f = nullptr;
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) f = fdopen(fd, "w");
    if (f == nullptr) {
        int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

[[noreturn]] void refuse(const std::string& line) {
    say(line);
    for (SerialDevice& d : devices) d.finish();
    close_trace();
    coverage_flush();
    _exit(kHostProblem);
}

void tell_unwired(int com) {
    if (com < 1 || com > kComPorts || unwired_note[com].empty()) return;
    say(unwired_note[com]);
    unwired_note[com].clear();
}

const char* environment(const char* name) {
    return getenv(name);
}

std::string com_name(int com) {
    return "COM" + std::to_string(com);
}
std::string variable(int com) {
    return "GEV_COM" + std::to_string(com);
}

// The UART the program will drive, told before it asks to go on: a port
// wired to nothing, an address where no UART sits, or an IRQ line its UART
// does not drive would otherwise show only as "Looking for modem..." and a
// failed handshake.
void tell_chosen(uint16_t base, uint8_t irq) {
    int com = 0;
    for (int c = 1; c <= kComPorts; ++c) {
        if (emu::Machine::com_base(c) == base) com = c;
    }
    char address[8];
    std::snprintf(address, sizeof address, "0x%X", base);
    if (com == 0) {
        say(std::string("no UART answers at ") + address +
            ", the address /A gives; the COM ports' UARTs are at 3F8, 2F8, 3E8 and 2E8");
        return;
    }
    if (!unwired_note[com].empty()) {
        tell_unwired(com);
        return;
    }
    const int line = emu::Machine::current().irq_of(com);
    if (line != irq) {
        say(com_name(com) + "'s UART at " + address + " drives IRQ " + std::to_string(line) +
            ", not IRQ " + std::to_string(irq) + ": its interrupts would never come; use /I=" +
            std::to_string(line) + " or add ,irq=" + std::to_string(irq) + " to " + variable(com));
    }
}

// With models alone on the lines nothing outside the process sees when a byte
// goes, so on the real clock the machine may run this far ahead of the host:
// it sleeps once a stretch instead of once a byte or two, a tenth of the
// wake-ups of a download. A device of the host's opened later takes it back.
constexpr emu::Nanos kModelsLead = 2'000'000;
bool models_lead = false;

void give_back_models_lead() {
    if (!models_lead) return;
    models_lead = false;
    emu::Machine::current().set_lead(0);
}

// The host's own /dev/ttySn where nothing else is wired: opened only once the
// program drives that port, so a run that never uses it (gev /?, another COM
// port) leaves the device and its settings alone.
class DefaultDevice : public emu::LineEnd {
  public:
    void setup(int com, const std::string& path) {
        com_ = com;
        path_ = path;
    }
    void from_pc(uint8_t byte, uint32_t rate) override {
        if (opened()) device_.from_pc(byte, rate);
    }
    void rate_changed(uint32_t rate) override {
        if (opened()) device_.rate_changed(rate);
    }
    void control_changed(uint8_t mcr) override {
        if (opened()) device_.control_changed(mcr);
    }
    // /dev/ttySn: a UART the kernel paces, once it has been opened.
    bool paced_by_wire() const override { return true; }
    bool wire_full() override { return device_.is_open() && device_.wire_full(); }
    int host_fd() const override { return device_.is_open() ? device_.host_fd() : -1; }
    // Not yet opened, nothing outside sees the machine's time through it.
    bool faces_host() const override { return device_.faces_host(); }
    void host_ready() override {
        if (device_.is_open()) device_.host_ready();
    }
    void finish() override { device_.finish(); }

  private:
    bool opened() {
        if (tried_) return device_.is_open();
        tried_ = true;
        if (device_.open(path_.c_str())) {
            give_back_models_lead();
            device_.attach(*port_);
            return true;
        }
        say(com_name(com_) + " is not wired: " + path_ + " could not be opened (" +
            device_.reason() + "); set " + variable(com_));
        return false;
    }
    int com_ = 0;
    std::string path_;
    bool tried_ = false;
    SerialDevice device_;
};

DefaultDevice default_devices[kComPorts];

// The standard input, or -1 when there is none at all (closed descriptor).
int keyboard_fd() {
    return fcntl(STDIN_FILENO, F_GETFD) == -1 ? -1 : STDIN_FILENO;
}

// The far end of COM port i + 1 as the wiring names it (a model is kept in
// `model`), or null for none; a wiring that cannot be carried out ends the
// process. The reason a port goes nowhere is kept for the first access.
emu::LineEnd* line_end(const Wiring& wiring, int i, std::unique_ptr<emu::LineEnd>& model) {
    const PortWiring& port = wiring.com[i];
    const int com = i + 1;
    std::string error;
    switch (port.kind) {
        case PortWiring::Kind::modem:
            model = modem::make(port.target, error);
            if (model == nullptr) refuse(variable(com) + ": " + error);
            return model.get();
        case PortWiring::Kind::device:
            if (!devices[i].open(port.target.c_str())) refuse(devices[i].failure());
            devices[i].set_lines(port.dtr, port.rts);
            devices[i].set_batch(port.batch);
            return &devices[i];
        case PortWiring::Kind::replay:
            if (!replays[i].open(port.target, com, error)) refuse(variable(com) + ": " + error);
            replays[i].report_to(say);
            return &replays[i];
        case PortWiring::Kind::none:
            unwired_note[com] = com_name(com) + " is not wired (" + variable(com) + "=none); set " +
                                variable(com) + "=modem or a device";
            break;
        case PortWiring::Kind::unset: {
            unwired_note[com] =
                com_name(com) + " is not wired; set " + variable(com) + "=modem or a device";
            if (wiring.clock != emu::ClockKind::real_clock) return nullptr;
            // The host's own port, where there is one, opened on first use.
            std::string path = "/dev/ttyS" + std::to_string(i);
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                unwired_note[com] = com_name(com) + " is not wired: there is no " + path +
                                    "; set " + variable(com) + "=modem or a device";
                return nullptr;
            }
            unwired_note[com].clear();
            default_devices[i].setup(com, path);
            return &default_devices[i];
        }
    }
    return nullptr;
}

}  // namespace

int start(int argc, char** argv, int (*entry)(int argc, char** argv)) {
    ::host::open_standard_streams("gev");
    // First, so that a device opened below gets its settings back even when
    // a signal ends the process.
    set_program_name("gev");
    // Before any file is opened: a closed number must not become the trace's.
    dos::hostside::progress_open();
    dos::hostside::on_fatal_signal(restore_lines_now);
    dos::hostside::install_signal_handlers();
    Wiring wiring;
    std::string error;
    if (!read_wiring(environment, wiring, error)) refuse(error);

    if (wiring.trace_set) {
        trace_path = wiring.trace;
        trace_file = open_trace(wiring.trace);
        if (trace_file == nullptr) {
            int e = errno;
            if (e == ENXIO)
                refuse("the trace file " + wiring.trace +
                       " is a FIFO with nothing reading it; start its reader first, or name a "
                       "file in GEV_TRACE");
            refuse("cannot write the trace file " + wiring.trace + ": " + strerror(e) +
                   "; check GEV_TRACE");
        }
    }

    emu::MachineOptions options;
    options.clock = wiring.clock;
    options.trace = trace_file;
    options.cpu = wiring.cpu;
    emu::Machine machine(options);

    std::unique_ptr<emu::LineEnd> models[kComPorts];
    emu::LineEnd* ends[kComPorts] = {};
    bool host_line = false;
    for (int i = 0; i < kComPorts; ++i) {
        ends[i] = line_end(wiring, i, models[i]);
        // The host's own port counts once it is opened (give_back_models_lead).
        if (ends[i] != nullptr && ends[i] != models[i].get() && ends[i] != &default_devices[i])
            host_line = true;
    }
    if (wiring.clock == emu::ClockKind::real_clock && !host_line) {
        machine.set_lead(kModelsLead);
        models_lead = true;
    }

    for (int i = 0; i < kComPorts; ++i) {
        if (ends[i] != nullptr) machine.wire(i + 1, ends[i]);
        if (wiring.com[i].irq != 0) machine.set_irq(i + 1, wiring.com[i].irq);
    }
    machine.on_unwired_access(tell_unwired);
    dos::hostside::stop_in_order(machine);
    machine.on_uart_chosen(tell_chosen);

    dos::hostside::at_exit(close_trace);
    dos::hostside::console_reset();

    if (wiring.keys_set) {
        for (const ScriptedKey& k : wiring.keys) machine.type_at(k.at, k.key);
        machine.keyboard_from(-1);
    } else {
        int fd = keyboard_fd();
        if (fd >= 0) dos::hostside::terminal_raw(fd);
        machine.keyboard_from(fd);
    }

    dos::exit(entry(argc, argv));
}

}  // namespace host

// The program's main reaches start-up through dos.h; it is put together here.
int dos::start(int argc, char** argv, int (*entry)(int argc, char** argv)) {
    return ::host::start(argc, argv, entry);
}
