// The model's event log (GEV_SIM_LOG): one line per event, appended with one
// write() each, so that it survives a kill; no allocation, so that a signal
// handler may log. The format is in README.md.
#pragma once

#include <stdint.h>

namespace sim {

void log_start(const char* file);
void log_event(const char* what);
void log_byte(const char* what, uint8_t byte, int64_t at_ns);
void log_open(const char* path, int major, int fifo);
void log_close(int unsent);
void log_calls(const uint64_t* counts);  // sim::kCalls of them
void log_rate(uint32_t rate, const char* when);
void log_serial(int flags, bool low_latency, int latency_ms);
void log_lines(bool dtr, bool rts);
void log_flush(int out, int in);

}  // namespace sim
