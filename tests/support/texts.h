// Texts of the program that several tests compare against.
#pragma once

#include <cstdio>
#include <string>

// The usage text, character for character.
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

// An error message as the program prints it: "  ERROR(04) text" and a line break.
inline std::string error_message(int code, const char* text) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "  ERROR(%02d) %s\n", code, text);
    return buf;
}
