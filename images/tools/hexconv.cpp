// gev_hexconv LOADER.hex MODEM.hex OUT.cpp [IDENTITY.cpp HASH]
// Checks both Intel HEX files and writes the C++ source of the image store, and, when
// asked, the source of the firmware identity (sizes, CRCs and HASH, the build's hash of
// the two files). A fault in a file is reported as "FILE:LINE: what is wrong" and fails
// the build; the outputs are then left untouched.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "images/tools/hexfile.h"

namespace {

// Writes beside the target and renames, so a failed run never leaves half a source.
bool write_whole(const std::string& out_path, const std::string& source) {
    std::string tmp = out_path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << source;
        out.close();
        if (!out) {
            std::fprintf(stderr, "%s: cannot write the file\n", tmp.c_str());
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), out_path.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot replace the file\n", out_path.c_str());
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr,
                     "usage: gev_hexconv LOADER.hex MODEM.hex OUT.cpp [IDENTITY.cpp HASH]\n");
        return 2;
    }
    const std::string loader_path = argv[1], modem_path = argv[2], out_path = argv[3];
    std::vector<uint8_t> loader, modem;
    std::string error;
    if (!hexfile::read_hex_file(loader_path, loader, error) ||
        !hexfile::read_hex_file(modem_path, modem, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The loader is sent as one block with a 16-bit length.
    if (loader.size() > hexfile::kMaxBlock) {
        std::fprintf(stderr, "%s: the loader image is %zu bytes, more than one block of %zu\n",
                     loader_path.c_str(), loader.size(), hexfile::kMaxBlock);
        return 1;
    }
    // The progress bar's cells divide the modem code stream evenly.
    std::string bar = hexfile::progress_fault(modem.size());
    if (!bar.empty()) {
        std::fprintf(stderr, "%s: the modem code image: %s\n", modem_path.c_str(), bar.c_str());
        return 1;
    }

    auto base = [](const std::string& p) {
        size_t slash = p.find_last_of('/');
        return slash == std::string::npos ? p : p.substr(slash + 1);
    };
    std::string source = hexfile::store_source(loader, modem, base(loader_path), base(modem_path));

    if (!write_whole(out_path, source)) return 1;
    if (argc == 6 && !write_whole(argv[4], hexfile::identity_source(loader, modem, argv[5])))
        return 1;
    return 0;
}
