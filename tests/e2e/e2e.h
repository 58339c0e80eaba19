// Shared pieces of the end-to-end tests of the gev binary.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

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
    std::snprintf(buf, sizeof buf,
                  "\n\nCurrent Settings :\n\n  COM Port   :%s\n  IRQ Number :%2d\n  Base Addr  : 0x%s\n"
                  "  Bit Rate   : %ld bps\n\nDOWNLOAD USING THESE SETTINGS? (Y/N) : %c\n",
                  com.c_str(), irq, base.c_str(), rate, answer);
    return buf;
}

inline const std::string kUsage =
    "Usage :\n\n"
    " gev [/c=n] [/i=n] [/a=n] [/b=n] [/?]\n"
    "      /c=n : Com Port where n = 1,2,3,4\n"
    "      /i=n : IRQ Number where n = 2,3,4,5,7\n"
    "      /a=n : Port Base Addr where n = Hex Address of Port\n"
    "      /b=n : Bit Rate Where n = 9600,19200,38400,57600,115200\n"
    "      /q   : Quiet switch for use with batch files\n"
    "      /?   : This message\n\n"
    "EXAMPLES   : The command to set GEV to com port 1 with a bit rate of 19200 :\n"
    "                  gev /c=1 /b=19200 <cr>\n\n"
    "             The command to set a custom port at com port 3 address but an\n"
    "             IRQ at 2 :\n"
    "                  gev /c=3 /i=2 <cr>\n\n";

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
