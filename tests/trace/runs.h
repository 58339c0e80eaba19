// gev runs on the virtual clock with their wire traces, and gev-trace run on
// them: what the tests of the picture, the summary and the examples share.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

inline const std::string kGev = GEV_BINARY;
inline const std::string kGevTrace = GEV_TRACE_BINARY;

// A download against the built-in modem with `modem` options, a vtl.cfg of
// `script` lines when there are any; the trace goes to dir/`trace`.
inline support::Outcome record(const TempDir& dir, const std::string& trace,
                               const std::string& modem,
                               const std::vector<std::string>& script = {}) {
    if (!script.empty()) {
        std::string text;
        for (const std::string& line : script) text += line + "\n";
        dir.write("vtl.cfg", text);
    }
    support::Process gev(kGev, {"/p", "/b=115200"},
                         {{"GEV_CLOCK", "virtual"},
                          {"GEV_COM2", modem.empty() ? "modem" : "modem:" + modem},
                          {"GEV_TRACE", dir.file(trace)}},
                         "", dir.path);
    return gev.finish(120000);
}

inline support::Outcome gev_trace(const std::vector<std::string>& args) {
    support::Process tool(kGevTrace, args, {});
    return tool.finish(60000);
}

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Lines of the trace text that hold `what` (" COM2 tx ", " COM2 rx 13 ").
inline int count_lines(const std::string& trace, const std::string& what) {
    int n = 0;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if ((line + " ").find(what) != std::string::npos) ++n;
    }
    return n;
}
