// DOS services on the host: console output, the text screen, the keyboard,
// the script file, Ctrl-Break handling, process start and exit.
#pragma once

#include <cstdint>

namespace dos {

// Process start-up: builds the machine from the host's wiring, runs `entry`
// with the program's arguments and exits with its result (low eight bits).
// Host problems (bad wiring, a device that cannot be opened) are reported on
// standard error as "gev: ..." lines and end the process with exit code 2
// before `entry` runs.
int start(int argc, char** argv, int (*entry)(int argc, char** argv));

// Standard output, text mode, unbuffered. Code page 437 characters above 127
// go out as UTF-8.
void print_line(const char* text);  // text and a newline
// printf-style; the program uses %1d %2d %02d %3X %ld %s %c.
void print_formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_text(const char* text);  // no newline added
void print_character(uint8_t c);    // 8 moves the cursor one column left
void direct_character(uint8_t c);   // direct console output, in order with the rest

// Standard error (handle 2): `text`, with "gev: " before it and a newline
// after, in one write. For what a script or a person must be able to tell
// apart from the console text.
void error_line(const char* text);

enum class Cursor { hidden, normal };
void cursor_shape(Cursor shape);

// Attribute byte: foreground bits 0-3, background bits 4-6, blink bit 7.
void text_attribute(uint8_t attribute);
void text_background(uint8_t colour);   // background only, foreground kept
void clear_screen();                    // current attribute, cursor to 1,1
void move_cursor(int column, int row);  // both from 1
void screen_text(const char* text);     // at the cursor, current attribute
void screen_character(char c);
void restore_text_mode();  // text mode and attribute as at start

bool key_waiting();
int read_key();  // next key's character, no echo; waits

struct File;
File* open_script(const char* name);  // read, text mode; nullptr if absent
// fgets with DOS text mode: at most limit-1 characters up to and including a
// newline, terminated; carriage returns dropped; Ctrl-Z ends the file.
// nullptr at end of file or on a read error.
char* read_line(char* buffer, int limit, File* file);
void close_file(File* file);

// Extended Ctrl-Break checking: 0 looks for a break only in console calls,
// 1 in every DOS call.
void break_checking(int on);
// Called at each Ctrl-C or Ctrl-Break that DOS detects; a non-zero result
// lets the program go on where it was.
void install_break_handler(int (*handler)());

// The progress channel: one line (a JSON object) for a program that runs gev,
// written to the descriptor GEV_PROGRESS_FD names; nothing without it.
void progress_line(const char* text);

[[noreturn]] void exit(int code);

}  // namespace dos
