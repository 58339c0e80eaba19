// Shared pieces of the end-to-end tests of the gev binary.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/tempdir.h"
#include "support/texts.h"

inline const std::string kGev = GEV_BINARY;

inline std::string banner() {
    return "\nVantrel Modem Software Downloader     Version 1.7\n"
           "Copyright (C) 1994-1997 Vantrel Communications Inc. All rights reserved.\n"
           "\nValidation sequence started...\n"
           "Validation sequence passed!\n";
}

inline std::string settings_screen(const std::string& com, int irq, const std::string& base,
                                   long rate, char answer) {
    char buf[400];
    std::snprintf(
        buf, sizeof buf,
        "\n\nCurrent Settings :\n\n  COM Port   :%s\n  IRQ Number :%2d\n  Base Addr  : 0x%s\n"
        "  Bit Rate   : %ld bps\n\nDOWNLOAD USING THESE SETTINGS? (Y/N) : %c\n",
        com.c_str(), irq, base.c_str(), rate, answer);
    return buf;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A whole download of the gev binary on the virtual clock against the modem
// model (a 2.5 s erase) with a three-line vtl.cfg: what it printed and how it
// ended, what the flash holds after it, and its trace. `env` adds to the
// wiring or overrides it.
struct VirtualDownload {
    RunResult result;
    std::string flash, trace;
};

inline VirtualDownload virtual_download(const std::vector<std::string>& args,
                                        const std::string& keys,
                                        const std::map<std::string, std::string>& env = {}) {
    TempDir dir;
    dir.write("vtl.cfg", "ATZ\nAT&F\nAT S0=1\n");
    std::map<std::string, std::string> wiring = {
        {"GEV_CLOCK", "virtual"},
        {"GEV_COM2", "modem:erase=2.5:flash=" + dir.file("flash.bin")},
        {"GEV_TRACE", dir.file("trace")}};
    for (const auto& [name, value] : env) wiring[name] = value;
    VirtualDownload d;
    d.result = run_program(kGev, args, wiring, keys, dir.path);
    d.flash = dir.read("flash.bin");
    d.trace = dir.read("trace");
    return d;
}
