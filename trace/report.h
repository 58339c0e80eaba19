// A run's analysis as text (gev-trace summary) and as one SVG picture
// (gev-trace plot). `name` is what the trace is called in both.
#pragma once

#include <string>

#include "trace/analysis.h"

namespace gevtrace {

std::string summary(const Analysis& a, const std::string& name);
std::string plot(const Analysis& a, const std::string& name);

}  // namespace gevtrace
