// A station's profile: a small TOML file with what a station is set up for
// (rate, batch, script, database, traces, station name, serial pattern and
// source, retry policy, the firmware), so that two shifts flash alike. The
// command line overrides a key, and says so.
#pragma once

#include <string>
#include <vector>

#include "fleet/arguments.h"

namespace fleet {

// The keys a profile may hold, in the order --show-profile prints them.
extern const std::vector<std::string> kProfileKeys;

// Reads `a.profile` into `a`, except the keys given on the command line
// (`a.given`): those are named in `overridden` ("rate 57600 (profile) by
// --rate 115200"). Paths in the profile are taken from its folder. False with
// the reason (an unknown key or a bad value with its line, a TOML error) in
// `error`.
bool apply_profile(Arguments& a, std::vector<std::string>& overridden, std::string& error);

// What is in force, one "key = value  (source)" line each, the source being
// "profile", "command line" or "default".
std::string show_profile(const Arguments& a);

}  // namespace fleet
