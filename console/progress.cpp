// The progress channel's lines. Every text in them is the program's own
// (stage names, hex digits, the build's identity string), so nothing needs
// escaping; formatted into one static buffer, no heap.
#include "console/progress.h"

#include <cstdio>

#include "platform/dos.h"

namespace {

char line[256];

}  // namespace

void progress_start(const char* firmware) {
    std::snprintf(line, sizeof line, "{\"event\":\"start\",\"firmware\":\"%s\"}", firmware);
    dos::progress_line(line);
}

void progress_stage(const char* stage, uint16_t phase) {
    std::snprintf(line, sizeof line, "{\"event\":\"stage\",\"stage\":\"%s\",\"phase\":%u}", stage,
                  static_cast<unsigned>(phase));
    dos::progress_line(line);
}

void progress_identification(const uint8_t* bytes, int count) {
    int at = std::snprintf(line, sizeof line, "{\"event\":\"identification\",\"modem_id\":\"");
    for (int i = 0; i < count; ++i) {
        at += std::snprintf(line + at, sizeof line - at, i == 0 ? "%02X" : " %02X", bytes[i]);
    }
    std::snprintf(line + at, sizeof line - at, "\"}");
    dos::progress_line(line);
}

void progress_bytes(uint32_t sent, uint32_t total) {
    std::snprintf(line, sizeof line,
                  "{\"event\":\"bytes\",\"stage\":\"modem code\",\"sent\":%lu,\"total\":%lu}",
                  static_cast<unsigned long>(sent), static_cast<unsigned long>(total));
    dos::progress_line(line);
}

void progress_end(int16_t status, int exit_code) {
    std::snprintf(line, sizeof line, "{\"event\":\"end\",\"status\":%d,\"exit\":%d}", status,
                  exit_code);
    dos::progress_line(line);
}
