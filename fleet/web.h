// The live page: a small HTTP server in threads of its own that serves the
// page and pushes each snapshot it is given to every watcher as a
// Server-Sent Event. It only reads: a request changes nothing.
#pragma once

#include <memory>
#include <string>

namespace fleet {

class Web {
  public:
    Web();
    ~Web();
    Web(const Web&) = delete;
    Web& operator=(const Web&) = delete;

    // Listens on `where`: PORT or ADDR:PORT (ADDR 127.0.0.1 when not given;
    // PORT 0 takes a free one). False with the reason.
    bool start(const std::string& where, std::string& error);
    // http://ADDR:PORT/
    std::string address() const;
    // The page's state now (a JSON object on one line); sent to every watcher.
    void publish(const std::string& snapshot);
    // Pages watching now.
    int watchers() const;
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Watchers at once; one more is answered 503.
constexpr int kMaxWatchers = 32;

}  // namespace fleet
