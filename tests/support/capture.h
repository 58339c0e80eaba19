// Captures what the process writes to standard output (file descriptor 1)
// while it is alive: the DOS services write there directly.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class CaptureStdout {
  public:
    CaptureStdout() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~CaptureStdout() { release(); }

    // Stops capturing and returns everything written.
    std::string text() {
        release();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

  private:
    void release() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
        }
    }
    FILE* file_;
    int saved_ = -1;
};
