// The progress channel: a line of JSON for each step of a run, for a program
// that runs gev (gev-fleet), through dos::progress_line. The console sees
// nothing of it. The lines are a stable interface (man gev, "PROGRESS
// CHANNEL"): fields are only ever added.
#pragma once

#include <cstdint>

// {"event":"start","firmware":"..."}: the identity of the images carried.
void progress_start(const char* firmware);
// {"event":"stage","stage":"...","phase":N}: erase, loader, verify, reset,
// modem code, script; handshake and erase come in phase 1 (before the
// loader) and 2 (before the modem code).
void progress_stage(const char* stage, uint16_t phase);
// {"event":"identification","modem_id":"02 0D 00 5A"}: the four bytes after
// the ready byte, as the modem sent them (FF where it sent none).
void progress_identification(const uint8_t* bytes, int count);
// {"event":"bytes","stage":"modem code","sent":N,"total":N}
void progress_bytes(uint32_t sent, uint32_t total);
// {"event":"end","status":N,"exit":N}: the final status and the exit code.
void progress_end(int16_t status, int exit_code);
