// Recording a run and replaying it: the pieces the replay tests share.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace replay {

inline const std::string kGev = GEV_BINARY;
constexpr int kRunMs = 120'000;  // a deadline only: a hang fails instead of hanging

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// gev on the virtual clock with COM2 wired as `com2` and its trace to
// `trace`; nothing else wired.
inline support::Outcome run_virtual(const std::vector<std::string>& args, const std::string& com2,
                                    const std::string& trace) {
    std::map<std::string, std::string> env = {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", com2}};
    if (!trace.empty()) env["GEV_TRACE"] = trace;
    support::Process gev(kGev, args, env);
    return gev.finish(kRunMs);
}

// gev's side of a trace: its bytes with their rates, in order.
inline std::vector<std::string> gev_bytes(const std::string& trace) {
    std::vector<std::string> out;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(" COM2 tx ");
        if (at != std::string::npos) out.push_back(line.substr(at + 9));
    }
    return out;
}

}  // namespace replay
