/*
 * Gives a test a directory of its own under /tmp: the constructor makes it, the other methods turn
 * bare names into paths inside it, and the destructor deletes the whole tree.
 */
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// A temporary directory for one test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/gev-test-XXXXXX";
        char* made = mkdtemp(tmpl);
        // mkdtemp writes the final name over the X's, so the template must be a writable array. On
        // failure the path stays empty, which the destructor takes as nothing to remove.
        path = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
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
