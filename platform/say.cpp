// The machine's lines on standard error, each "<program>: ..." and whole.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/emu.h"

namespace emu {

namespace {

const char* program = "gev";

}  // namespace

void set_program_name(const char* name) {
    program = name;
}

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line = std::string(program) + ": ";
    size_t head = line.size();
    if (n > 0) {
        line.resize(head + static_cast<size_t>(n) + 1);
        std::vsnprintf(line.data() + head, static_cast<size_t>(n) + 1, format, again);
        line.resize(head + static_cast<size_t>(n));
    }
    va_end(again);
    line += '\n';
    // Standard error is unbuffered: the line goes out in one write.
    std::fputs(line.c_str(), stderr);
}

}  // namespace emu
