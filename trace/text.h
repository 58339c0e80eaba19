// The wording the summary and the picture share: printf into a string,
// seconds, a script text made printable, the final status line.
#pragma once

#include <string>

#include "trace/analysis.h"

namespace gevtrace {

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
double seconds(Nanos t);
// Control bytes, quotes and bytes above 126 written as escapes.
std::string printable(const std::string& text);
std::string status_line(const Outcome& o);
// The most bytes gev sent after any XOFF.
int max_bytes_after(const Analysis& a);

}  // namespace gevtrace
