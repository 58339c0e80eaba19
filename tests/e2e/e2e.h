// Shared pieces of the end-to-end tests of the gev binary.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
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

// A temporary directory for one test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/gev-e2e-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream f(file(name), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string path;
};

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}
