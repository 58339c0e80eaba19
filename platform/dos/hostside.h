// The host side of the DOS services (namespace dos::hostside): what
// dos::start, the line ends and the tests reach behind dos.h. The program
// never includes this header.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "platform/emu.h"

namespace dos::hostside {

// Code page 437 as UTF-8: writes the bytes of `c` into `out` (room for 3)
// and returns how many. 0-127 stay as they are.
int cp437_to_utf8(uint8_t c, char out[3]);

// Standard output. Looks again at whether it is a terminal (ANSI sequences)
// or not (a tracked virtual cursor); the cursor goes back to 1,1 and the
// attribute to 0x07. dos::start calls it; tests call it after moving fd 1.
void console_reset();
bool console_is_terminal();
// Virtual cursor, as tracked from the bytes written (both from 1).
int console_column();
int console_row();
uint8_t console_attribute();
// Puts the screen back as it was at start: on a terminal, when the program
// hid the cursor or changed the attribute, "\e[0m\e[?25h".
void console_restore();

// Break checking at the entry of a service. console_call: a console service
// (always looks for a break); dos_call: any other DOS call (looks only with
// extended checking on). A break runs the installed handler; a zero result,
// or no handler, ends the program through dos::exit(0).
void console_call();
void dos_call();

// Raw mode on `fd` when it is a terminal (the keyboard); false when it is
// not one. The saved settings come back at every way out.
bool terminal_raw(int fd);
// Termios back on the keyboard terminal.
void terminal_restore();
// Every signal whose default action ends the process puts back what gev
// changed. SIGTERM, SIGHUP, a SIGINT sent by a process and the other
// ending signals (SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ, SIGXCPU, SIGVTALRM,
// SIGPROF, SIGPWR, SIGSTKFLT, the real-time ones) end the run in order once
// stop_in_order has been called: the machine is stopped at its next port
// access or wait, the UARTs shift out what they hold, the devices are
// drained and put back, the screen and terminal restored, and the process
// ends by the signal. A Ctrl-C typed at the controlling terminal (standard
// input being something else) is the emulated keyboard's Ctrl-C. SIGQUIT
// (also Ctrl-\ at the raw keyboard terminal), a second signal, a signal
// before the machine runs, or an orderly stop that takes too long put
// everything back at once and end the process; the faults (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) do the same on a stack of their
// own and die by the signal. Each says one "gev: ended by ..." line on
// standard error. SIGPIPE is ignored.
void install_signal_handlers();
// The async-signal-safe put-back of the host devices for that last case.
void on_fatal_signal(void (*put_back_devices)());
void stop_in_order(emu::Machine& machine);

// Runs in dos::exit after Machine::finish and before the process ends
// (the trace file is flushed and closed here). At most four.
void at_exit(void (*hook)());

// The progress channel (GEV_PROGRESS_FD), checked at start before any file
// is opened, so that a closed number is not taken by the trace: a value that
// is not plain digits of 3 or more, or names a closed or read-only
// descriptor, is said in one line and leaves the channel off. The channel
// is made so that no write waits: a line with no room now is dropped and
// counted, and at the end the last line dropped, then
// {"event":"dropped","lines":N}, get up to a second to go through.
void progress_open();

// Writes all of `data` to `fd`, retrying on EINTR and short writes; write
// errors are dropped (a closed pipe must not end a download).
void write_all(int fd, const char* data, size_t size);

}  // namespace dos::hostside
