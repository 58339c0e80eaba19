// What the emulated PC is wired to, as read from the environment.
#pragma once

#include <string>
#include <vector>

#include "platform/emu.h"

namespace host {

constexpr int kComPorts = 4;

struct PortWiring {
    enum class Kind { unset, none, modem, device, replay };
    Kind kind = Kind::unset;
    std::string target;  // the device path, the modem's options, or the recording
    int irq = 0;         // 0 keeps the port's standard line
    // A device's DTR and RTS: as the PC's UART drives them (MCR), or held
    // on or off whatever the program does (adapters wired to a reset pin).
    enum class Control { follow, on, off };
    Control dtr = Control::follow;
    Control rts = Control::follow;
    // A device path on a pseudo-terminal: bytes written this many at a time
    // (,batch=N); 1 writes each as its stop bit ends.
    int batch = 1;
};

struct ScriptedKey {
    emu::Nanos at;
    emu::Key key;
};

struct Wiring {
    emu::ClockKind clock = emu::ClockKind::real_clock;
    PortWiring com[kComPorts];  // COM1 at index 0
    bool trace_set = false;
    std::string trace;
    bool keys_set = false;
    std::vector<ScriptedKey> keys;  // in time order
    // GEV_CPU: what code costs on the virtual clock.
    emu::CpuKind cpu = emu::CpuKind::none;
};

// Reads and checks GEV_CLOCK, GEV_COM1..GEV_COM4, GEV_TRACE, GEV_KEYS and GEV_CPU
// through `lookup` (getenv; nullptr for an unset variable). False with one
// line in `error` (without the "gev: " in front) on the first bad value.
bool read_wiring(const char* (*lookup)(const char* name), Wiring& wiring, std::string& error);

bool parse_port(int com, const char* value, PortWiring& port, std::string& error);
// Every form parse_port takes before a comma, as its messages list them:
// "a device path (/dev/...), modem, ... or none".
std::string wiring_forms();
bool parse_keys(const char* text, std::vector<ScriptedKey>& keys, std::string& error);

}  // namespace host
