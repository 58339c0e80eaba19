// One unit: one gev process flashing one port, in a process group and a
// working directory of its own, its output and progress channel read back
// through pipes. A unit that crashes or hangs touches no other.
#pragma once

#include <sys/types.h>

#include <string>

#include "fleet/record.h"

namespace fleet {

struct Settings {
    std::string gev;     // the gev binary
    long rate = 0;       // 0: gev's own default
    int batch = 1;       // gev's ,batch= for a device path (1: none given)
    std::string script;  // the script's text; empty: none
    bool have_script = false;
    std::string work;         // where each unit gets its working directory
    std::string traces;       // where a failure's trace is kept
    std::string script_hash;  // SHA-256 of `script`, for the record
};

// gev's own default rate, /B unset.
constexpr long kDefaultRate = 57600;

struct Unit {
    int number = 0;      // 1, 2, ... in the order started
    std::string port;    // as given
    std::string wiring;  // the GEV_COM2 value: the device path or modem[:OPTIONS]
    std::string name;    // the by-id name where there is one
    std::string entry;   // its entry in the watched directory, if it came from one

    pid_t pid = -1;
    int out_fd = -1, err_fd = -1, progress_fd = -1;
    std::string out, err, progress;  // what came; progress up to its last whole line
    bool exited = false;
    int wait_status = 0;
    bool unplugged = false;       // its device left the watched directory while it ran
    bool waiting_serial = false;  // held until its serial is scanned
    int tries_here = 1;           // its tries in this run: 1, then 2 for its first retry

    // Where it stands. `stage` and `phase` are gev's last ones as its progress
    // channel said them and are kept at the end, so a failure can say where.
    enum class State { starting, running, lost, done, failed, refused };
    State state = State::starting;
    std::string stage;                   // empty until gev names one
    int phase = 0;                       // 1 the loader, 2 the modem code, 0 none yet
    double lost_at = -1;                 // monotonic seconds when gev said it lost its device
    std::string lost_stage;              // the stage it was in then
    int lost_phase = 0;                  // and its phase
    int bad_lines = 0;                   // progress lines that were malformed or unexpected
    int end_status = -1, end_exit = -1;  // the channel's end event; -1 until it comes
    size_t err_seen = 0;                 // how much of `err` was looked at line by line
    bool progress_overlong = false;      // within a progress line too long to be gev's

    unsigned long sent = 0, total = 0;
    double begun = 0;       // monotonic seconds
    double reaped_at = -1;  // monotonic seconds when it was reaped; -1 not yet
    bool ended = false;
    std::string dir;  // its working directory
    Run run;

    bool finished() const { return exited && out_fd < 0 && err_fd < 0 && progress_fd < 0; }
};

// Starts gev for `unit`; false with the reason in `error` (the unit is then
// ended with that reason, nothing was started).
bool start_unit(Unit& unit, const Settings& settings, std::string& error);

// Reads what `fd` of the unit has. Returns the progress lines' events one by
// one through `on_event` (a stage change, an end), and closes the descriptor
// at its end of file.
void read_unit(Unit& unit, int fd, void (*on_event)(Unit&, const std::string& kind));

// Fills unit.run from what the unit said and how it ended; keeps its trace
// under settings.traces when it failed; removes its working directory.
void close_unit(Unit& unit, const Settings& settings);

// The GEV_COM2 value for `port`: modem[:OPTIONS] as it is; a path made
// absolute (gev runs in the unit's own directory), with ,batch=N for
// batch > 1. A path with a comma (gev's wiring splits on it) is replaced by
// its canonical path when that has none. Empty with the reason in `error`.
std::string wiring_of(const std::string& port, int batch, std::string& error);

// Makes `dir` if missing and proves a file can be made in it; false with the
// reason in `error`: then no unit may start, as its failure's trace would be lost.
bool check_traces(const std::string& dir, std::string& error);

// Moves `trace` into `dir` as BASE.trace (BASE-2.trace, ... when taken),
// never over another; a checked copy across file systems. The kept path, or
// empty with the reason in `error`.
std::string keep_trace(const std::string& trace, const std::string& dir, const std::string& base,
                       std::string& error);

// The modem's answers to the script in gev's output: what follows gev's
// "Now running configuration file..." up to its last line; empty without.
std::string script_answers(const std::string& out);

// The firmware `settings.gev` carries, as its progress channel's start names
// it: gev run once on the virtual clock against a built-in modem that never
// answers, in a folder of its own under settings.work, and ended at once.
// False with the reason.
bool probe_firmware(const Settings& settings, std::string& firmware, std::string& error);

// A unit refused before it started (the port named twice, say).
void refuse_unit(Unit& unit, long rate, const std::string& message);

double monotonic_seconds();
std::string iso_now();

}  // namespace fleet
