// What a wire trace shows about one run: the phases of the download as the
// bytes give them, every XOFF pause, every rate change, the transfers and
// how well they used the line, the script lines, and the final status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trace/trace.h"

namespace gevtrace {

// In the order they come in a download.
enum class PhaseKind {
    wake_up,         // the wake-up sequence out, the ready byte back
    sync,            // the sync byte out at 19,200, back at 9,600
    identification,  // four bytes back at the operator's rate
    command,         // the command byte and its confirmation pair (or the refusal)
    erase,           // command to the second erase status
    loader,          // the loader image out
    verdict,         // the last image byte to the modem's CRC verdict
    reset,           // the verdict to the next wake-up, or to the script
    modem_code,      // the modem code image out
    script,          // the script lines out and the answers back
};
constexpr int kPhaseKinds = 10;
const char* phase_name(PhaseKind kind);  // "wake-up", ..., "modem code", "script"

struct Phase {
    PhaseKind kind;
    int download = 0;  // 1: the handshake, erase and transfer of the loader; 2: the modem code
    Nanos start = 0, end = 0;
    int64_t tx = 0, rx = 0;  // bytes each way inside the band
    std::string note;        // what the bytes said, e.g. "ready A5", "15 16"
};

// An XOFF from the modem and the XON that ended it.
struct Pause {
    Nanos xoff = 0;
    Nanos xon = 0;        // the end of the trace when it was held
    bool held = false;    // no XON came
    int bytes_after = 0;  // gev's bytes whose stop bit still ended after the XOFF
    Nanos stopped = 0;    // the line went still: the XOFF, or the stop bit of the last of those
    // A device run (its trace has wrote lines): what the device's kernel held
    // as of gev's last write before the XOFF, plus what gev wrote to it after,
    // which is what may still reach the modem (less what went out meanwhile).
    int device_after = 0;
};

struct RateChange {
    Nanos at = 0;
    uint32_t rate = 0;
};

struct Transfer {
    PhaseKind kind = PhaseKind::loader;  // or modem_code
    Nanos first = 0;                     // the first byte's start bit
    Nanos last = 0;                      // the last byte's stop bit
    int64_t bytes = 0;
    int records = 0;        // whole records sent
    bool complete = false;  // the end-of-file record went out whole
    uint32_t rate = 0;
    Nanos held = 0;  // time inside [first, last] with the line held by XOFF
    // bytes / ((last - first - held) x rate / 10): 1.0 is a byte every frame
    // whenever the modem let it.
    double efficiency = 0;
};

struct ScriptLine {
    Nanos at = 0;        // its carriage return
    std::string sent;    // without the carriage return
    std::string answer;  // as it came back, XON and XOFF left out
};

// A status byte from the modem: the erase statuses, verdicts, errors.
struct StatusByte {
    Nanos at = 0;
    uint8_t byte = 0;
    std::string meaning;  // "erase started", "download good", "bad CRC"
};

struct Outcome {
    bool known = false;  // false when the trace ends before the wire tells
    int code = 0;        // the status the run ends with: 20 for success
    std::string text;    // "successful download", "modem not responding: XOFF held"
    Nanos at = 0;
};

struct Analysis {
    int com = 0;               // the port looked at: the one with most bytes
    Nanos start = 0, end = 0;  // first and last line of the trace
    int64_t tx = 0, rx = 0;
    std::vector<Nanos> tx_times, rx_times;  // each byte's stop bit
    std::vector<Phase> phases;              // in time order
    std::vector<Pause> pauses;
    std::vector<RateChange> rates;
    std::vector<Transfer> transfers;
    std::vector<StatusByte> statuses;
    std::vector<ScriptLine> script;
    bool device = false;  // a device run: wrote lines say what went to the device
    Outcome outcome;
};

Analysis analyse(const std::vector<Event>& events);

// "bad CRC" for 25; "" for a byte that is no status.
std::string status_meaning(int code);

}  // namespace gevtrace
