// Console output and the text screen on the host's standard output.
//
// On a terminal the screen services are ANSI sequences. On anything else (a
// pipe, a file) no sequence is written at all: a virtual cursor is tracked
// from the bytes that went out, so that a move to a later row becomes line
// feeds and blanks and the text still lands where a reader expects it.

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos/hostside.h"

namespace dos::hostside {

namespace {

// Code page 437, 128-255, as Unicode code points.
constexpr uint16_t kUpperHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 128-135
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 136-143
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 144-151
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 152-159
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 160-167
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 168-175
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 176-183
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 184-191
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 192-199
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 200-207
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 208-215
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 216-223
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 224-231
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 232-239
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 240-247
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 248-255
};

// ANSI colour number of each PC colour 0-7 (PC: black, blue, green, cyan,
// red, magenta, brown, light grey; ANSI swaps blue/red and cyan/brown).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr uint8_t kNormalAttribute = 0x07;  // light grey on black
constexpr uint8_t kForegroundBits = 0x0F;
constexpr uint8_t kBrightBit = 0x08;
constexpr uint8_t kBackgroundBits = 0x70;
constexpr uint8_t kBlinkBit = 0x80;
constexpr int kTabWidth = 8;

struct Screen {
    bool detected = false;
    bool terminal = false;  // standard output is a terminal: ANSI sequences
    int column = 1;         // the cursor as the bytes written left it
    int row = 1;
    uint8_t attribute = kNormalAttribute;
    bool cursor_hidden = false;
    uint8_t shown = kNormalAttribute;  // the attribute the terminal is in now
};
Screen screen;

void detect() {
    if (screen.detected) return;
    screen.detected = true;
    screen.terminal = isatty(STDOUT_FILENO) == 1;
}

// Collects one service call's bytes so that each call is one write(2).
class Output {
  public:
    ~Output() { flush(); }
    void put(char c) {
        if (size_ == sizeof data_) flush();
        data_[size_++] = c;
    }
    void put(const char* text) {
        while (*text != '\0') put(*text++);
    }
    // One character of the program's text: tracked and converted.
    void text(uint8_t c) {
        track(c);
        if (c < 128) {
            put(static_cast<char>(c));
            return;
        }
        char bytes[3];
        int n = cp437_to_utf8(c, bytes);
        for (int i = 0; i < n; ++i) put(bytes[i]);
    }
    void text(const char* s, size_t n) {
        for (size_t i = 0; i < n; ++i) text(static_cast<uint8_t>(s[i]));
    }
    void flush() {
        write_all(STDOUT_FILENO, data_, size_);
        size_ = 0;
    }

  private:
    static void track(uint8_t c) {
        switch (c) {
            case '\n':  // host text mode: the terminal adds the carriage return
                screen.row = screen.row + 1;
                screen.column = 1;
                break;
            case '\r':
                screen.column = 1;
                break;
            case '\b':
                if (screen.column > 1) screen.column = screen.column - 1;
                break;
            case '\t':
                screen.column = ((screen.column - 1) / kTabWidth + 1) * kTabWidth + 1;
                break;
            default:
                if (c >= 32 && c != 127) screen.column = screen.column + 1;
                break;
        }
    }
    char data_[1024];
    size_t size_ = 0;
};

void put_number(Output& out, int n) {
    char digits[12];
    snprintf(digits, sizeof digits, "%d", n);
    out.put(digits);
}

// The normal attribute is the terminal's own colours, whatever its theme,
// so that the screen gev leaves behind looks as it did.
void put_attribute(Output& out) {
    uint8_t a = screen.attribute;
    if (a == screen.shown) return;
    screen.shown = a;
    if (a == kNormalAttribute) {
        out.put("\x1b[0m");
        return;
    }
    int foreground = a & kForegroundBits;
    int background = (a & kBackgroundBits) >> 4;
    out.put("\x1b[0;");
    // Bright PC colours are the ANSI bright range, not bold.
    put_number(out, (foreground & kBrightBit ? 90 : 30) + kAnsiColour[foreground & 7]);
    out.put(';');
    put_number(out, 40 + kAnsiColour[background]);
    if (a & kBlinkBit) out.put(";5");
    out.put('m');
}

void set_attribute(uint8_t attribute) {
    detect();
    screen.attribute = attribute;
    if (!screen.terminal) return;
    Output out;
    put_attribute(out);
}

int at_least_one(int n) {
    return n < 1 ? 1 : n;
}

}  // namespace

int cp437_to_utf8(uint8_t c, char out[3]) {
    if (c < 128) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    uint16_t u = kUpperHalf[c - 128];
    if (u < 0x800) {
        out[0] = static_cast<char>(0xC0 | (u >> 6));
        out[1] = static_cast<char>(0x80 | (u & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (u >> 12));
    out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (u & 0x3F));
    return 3;
}

void console_reset() {
    screen = Screen{};
    detect();
}

bool console_is_terminal() {
    detect();
    return screen.terminal;
}

int console_column() {
    return screen.column;
}
int console_row() {
    return screen.row;
}
uint8_t console_attribute() {
    return screen.attribute;
}

void console_restore() {
    detect();
    bool hidden = screen.cursor_hidden;
    bool coloured = screen.shown != kNormalAttribute;
    screen.attribute = kNormalAttribute;
    screen.cursor_hidden = false;
    screen.shown = kNormalAttribute;
    if (!screen.terminal || !(hidden || coloured)) return;
    write_all(STDOUT_FILENO, "\x1b[0m\x1b[?25h", 10);
}

namespace {

// Said once, on standard error: a download must not stop for its console.
// No strerror: this may run on the way out of a signal.
void output_lost(int error) {
    static bool told = false;
    if (told) return;
    told = true;
    const char* why = error == EPIPE    ? "nothing reads it (a closed pipe)"
                      : error == ENOSPC ? "no space left on the device"
                      : error == EIO    ? "an input/output error (a lost terminal)"
                                        : "a write error";
    const char* parts[] = {"gev: standard output cannot be written: ", why,
                           "; the run goes on without its messages\n"};
    for (const char* p : parts) {
        size_t left = std::strlen(p);
        while (left > 0) {
            ssize_t n = write(STDERR_FILENO, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
}

}  // namespace

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A closed pipe or a lost terminal: the output goes nowhere.
            if (fd == STDOUT_FILENO) output_lost(errno);
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace dos::hostside

namespace dos {

using hostside::Output;

void error_line(const char* text) {
    std::string line = std::string("gev: ") + text + "\n";
    hostside::write_all(STDERR_FILENO, line.data(), line.size());
}

void print_line(const char* text) {
    hostside::console_call();
    hostside::detect();
    Output out;
    while (*text != '\0') out.text(static_cast<uint8_t>(*text++));
    out.text('\n');
}

void print_formatted(const char* format, ...) {
    hostside::console_call();
    hostside::detect();
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    Output out;
    if (static_cast<size_t>(n) < sizeof buffer) {
        out.text(buffer, static_cast<size_t>(n));
        return;
    }
    // Longer than the usual line: format again into room of its size.
    std::vector<char> longer(static_cast<size_t>(n) + 1);
    va_start(args, format);
    vsnprintf(longer.data(), longer.size(), format, args);
    va_end(args);
    out.text(longer.data(), static_cast<size_t>(n));
}

void print_text(const char* text) {
    hostside::console_call();
    hostside::detect();
    Output out;
    while (*text != '\0') out.text(static_cast<uint8_t>(*text++));
}

void print_character(uint8_t c) {
    hostside::console_call();
    hostside::detect();
    Output out;
    out.text(c);
}

void direct_character(uint8_t c) {
    // Direct console output does not look for Ctrl-C; only extended
    // checking catches a break here.
    hostside::dos_call();
    hostside::detect();
    Output out;
    out.text(c);
}

void cursor_shape(Cursor shape) {
    hostside::detect();
    hostside::screen.cursor_hidden = shape == Cursor::hidden;
    if (!hostside::screen.terminal) return;
    Output out;
    out.put(shape == Cursor::hidden ? "\x1b[?25l" : "\x1b[?25h");
}

void text_attribute(uint8_t attribute) {
    hostside::set_attribute(attribute);
}

void text_background(uint8_t colour) {
    hostside::set_attribute(static_cast<uint8_t>(
        (hostside::screen.attribute & ~hostside::kBackgroundBits) | ((colour & 7) << 4)));
}

void clear_screen() {
    hostside::detect();
    Output out;
    if (hostside::screen.terminal) {
        hostside::put_attribute(out);
        out.put("\x1b[2J\x1b[H");
    } else if (hostside::screen.column != 1) {
        out.put('\n');
    }
    hostside::screen.column = 1;
    hostside::screen.row = 1;
}

void move_cursor(int column, int row) {
    hostside::detect();
    column = hostside::at_least_one(column);
    row = hostside::at_least_one(row);
    Output out;
    if (hostside::screen.terminal) {
        out.put("\x1b[");
        hostside::put_number(out, row);
        out.put(';');
        hostside::put_number(out, column);
        out.put('H');
        hostside::screen.column = column;
        hostside::screen.row = row;
        return;
    }
    if (row > hostside::screen.row) {
        while (hostside::screen.row < row) out.text('\n');
    } else if (row < hostside::screen.row || column < hostside::screen.column) {
        // A pipe cannot go back: start a fresh line and count it as that row.
        out.text('\n');
        hostside::screen.row = row;
    }
    while (hostside::screen.column < column) out.text(' ');
}

void screen_text(const char* text) {
    hostside::detect();
    Output out;
    while (*text != '\0') out.text(static_cast<uint8_t>(*text++));
}

void screen_character(char c) {
    hostside::detect();
    Output out;
    out.text(static_cast<uint8_t>(c));
}

void restore_text_mode() {
    hostside::detect();
    bool terminal = hostside::screen.terminal;
    hostside::screen.attribute = hostside::kNormalAttribute;
    hostside::screen.cursor_hidden = false;
    if (!terminal) return;
    Output out;
    out.put("\x1b[0m\x1b[?25h");
    hostside::screen.shown = hostside::kNormalAttribute;
}

}  // namespace dos
