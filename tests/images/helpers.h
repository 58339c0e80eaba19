// Small pieces shared by the image tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace images_test {

// CRC-16/MCRF4XX the long way, eight shifts a byte: the reference for the table-free step.
inline uint16_t bitwise_step(uint16_t crc, uint8_t byte) {
    crc = static_cast<uint16_t>(crc ^ byte);
    for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408)
                        : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

inline uint16_t bitwise_crc(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) crc = bitwise_step(crc, b);
    return crc;
}

// One Intel HEX line with a correct checksum.
inline std::string hex_line(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> r = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address), type};
    r.insert(r.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : r) sum += b;
    r.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
    std::string line = ":";
    char buf[4];
    for (uint8_t b : r) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        line += buf;
    }
    return line;
}

// The binary form of the same record.
inline std::vector<uint8_t> record_bytes(const std::string& line) {
    std::vector<uint8_t> out;
    for (size_t i = 1; i + 1 < line.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    }
    return out;
}

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/gev-images-XXXXXX";
        const char* made = mkdtemp(tmpl);
        path_ = made ? made : "";
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
        return file(name);
    }
    bool exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }

  private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Run {
    int code;  // exit code, or -1 when the program did not exit normally
    std::string out, err;
};

// Runs a program with the given arguments (no shell quoting needed for our temp paths).
inline Run run(const std::string& program, const std::vector<std::string>& args,
               const TempDir& dir) {
    std::string cmd = "'" + program + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >'" + dir.file("run.out") + "' 2>'" + dir.file("run.err") + "'";
    int status = std::system(cmd.c_str());
    Run r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(dir.file("run.out"));
    r.err = read_file(dir.file("run.err"));
    return r;
}

}  // namespace images_test
