// Shared pieces of the gev-fleet tests: the binaries, a run of gev-fleet
// in a directory of its own, and the record read back with SQLite.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace fleet_test {

inline const std::string kFleet = FLEET_BINARY;
inline const std::string kGev = GEV_BINARY;
inline const std::string kVmodem = VMODEM_BINARY;

// A row of `runs`, as SQLite gives it back.
using Row = std::map<std::string, std::string>;

// Every row of the table `runs` of `db`, in the order written; each column
// by name. Empty when the database or the table is not there.
inline std::vector<Row> read_runs(const std::string& db) {
    std::vector<Row> rows;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return rows;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT * FROM runs ORDER BY id", -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            Row r;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                const unsigned char* t = sqlite3_column_text(s, c);
                r[sqlite3_column_name(s, c)] = t == nullptr ? "" : reinterpret_cast<const char*>(t);
            }
            rows.push_back(r);
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(h);
    return rows;
}

// The row whose port is `port` (the first one), or an empty row.
inline Row row_of(const std::vector<Row>& rows, const std::string& port) {
    for (const Row& r : rows)
        if (r.at("port") == port) return r;
    return {};
}

// gev-fleet's environment: gev from the build, working directories in `work`.
inline std::map<std::string, std::string> fleet_env(const TempDir& work,
                                                    const std::string& clock = "virtual") {
    return {{"GEV_CLOCK", clock}, {"GEV_FLEET_GEV", kGev}, {"TMPDIR", work.path}};
}

// A real pseudo-terminal, 200 columns wide and 40 rows high unless told
// otherwise, as gev-fleet's standard output: what a person at a terminal
// would see.
class Screen {
  public:
    explicit Screen(int rows = 40, int columns = 200) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slave_ = ptsname(master_);
        winsize size{};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        ioctl(master_, TIOCSWINSZ, &size);
    }
    ~Screen() {
        if (master_ >= 0) close(master_);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    bool ok() const { return !slave_.empty(); }
    const std::string& slave() const { return slave_; }

    // gev-fleet with `args`, its standard output on this terminal.
    support::Process run(const std::vector<std::string>& args,
                         std::map<std::string, std::string> env) {
        env["SLAVE"] = slave_;
        std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" >\"$SLAVE\"", kFleet};
        words.insert(words.end(), args.begin(), args.end());
        return support::Process("/bin/sh", words, env);
    }

    // Reads what the terminal shows into `text` until it holds `what`; false
    // after `ms`.
    bool read_until(const std::string& what, int ms) {
        const long long deadline = support::now_ms() + ms;
        while (text.find(what) == std::string::npos) {
            if (support::now_ms() >= deadline) return false;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    // Ctrl-S and Ctrl-Q typed at it: the terminal's output stops (its IXON,
    // on by default) until it goes on.
    bool stop() { return write(master_, "\x13", 1) == 1; }
    bool go_on() { return write(master_, "\x11", 1) == 1; }

    std::string text;

  private:
    int master_ = -1;
    std::string slave_;
};

// Runs `text` on the SQLite file `db`; false where it could not.
inline bool sql(const std::string& db, const std::string& text) {
    sqlite3* h = nullptr;
    bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
              sqlite3_exec(h, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
    return ok;
}

// How many times `what` is in `text`.
inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Reads the child's output (and its standard error, with `and_err`) until
// `what` is in it `times` times; false when the child ended or `ms` went by
// first.
inline bool wait_count(support::Process& p, const std::string& what, size_t times, int ms,
                       bool and_err = false) {
    const long long deadline = support::now_ms() + ms;
    while (count(and_err ? p.out() + p.err() : p.out(), what) < times) {
        if (support::now_ms() >= deadline) return false;
        // Any new output ends this wait; the text itself is never there.
        p.wait_for_output(std::string(1, '\0'), 100);
    }
    return true;
}

// vmodem started with `args`, and the pty slave it announced (empty when it
// did not within 10 s).
struct Vmodem {
    std::unique_ptr<support::Process> process;
    std::string slave;
};

inline Vmodem start_vmodem(const std::vector<std::string>& args) {
    constexpr int kAnnounceMs = 10'000;
    Vmodem v;
    v.process =
        std::make_unique<support::Process>(kVmodem, args, std::map<std::string, std::string>{});
    v.slave = v.process->first_line(kAnnounceMs);
    return v;
}

}  // namespace fleet_test
