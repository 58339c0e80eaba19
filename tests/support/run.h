// Runs the built gev binary as a user would: arguments, environment, piped
// standard input; collects standard output, standard error and the exit code.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/process.h"

using RunResult = support::Outcome;

// A run that outlives two minutes is killed and fails instead of hanging.
inline RunResult run_program(const std::string& binary, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::string& input, const std::string& cwd = "") {
    support::Process process(binary, args, env, input, cwd);
    return process.finish(120000);
}
