// gev-fleet: flashes many modems at once, one gev process per unit, shows
// them as they go and records every unit's run in an SQLite database.
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/arguments.h"
#include "fleet/digest.h"
#include "fleet/page.h"
#include "fleet/profile.h"
#include "fleet/push.h"
#include "fleet/record.h"
#include "fleet/serials.h"
#include "fleet/station.h"
#include "fleet/unit.h"
#include "fleet/view.h"
#include "fleet/web.h"
#include "fleet/yield.h"
#include "images/identity.h"

namespace {

using fleet::Arguments;
using fleet::kUsage;
using fleet::parse;
using fleet::say;
using fleet::Unit;

constexpr int kAllOk = 0;
constexpr int kSomeFailed = 1;         // a unit failed or was refused; the summary says which
constexpr int kCannotStart = 2;        // bad usage, or a database or gev we cannot use
constexpr int kRowsJournalled = 3;     // some rows are only in the journal (man gev-fleet)
constexpr double kStoreSeconds = 2.0;  // how long the end waits for the store
constexpr char kById[] = "/dev/serial/by-id";
constexpr int kMaxScript = 1 << 20;
constexpr int kOutputRetryMs = 50;
constexpr double kSettleSeconds = 0.3;  // a watched entry is taken once it has been there this long
constexpr int kRewatchMs = 500;         // how often a removed watched folder is looked for
constexpr double kPublishSeconds = 0.1;  // the page gets at most ten snapshots a second
constexpr int kPushStatusMs = 1000;      // and the push's state once a second
constexpr double kPushSeconds = 3.0;     // how long the end waits for the last push
constexpr size_t kPageRuns = 12;         // the last runs the page shows

// Signals come through a pipe, so the one wait loop sees them in order.
int signal_pipe[2] = {-1, -1};
void on_signal(int sig) {
    int saved = errno;
    char c = static_cast<char>(sig);
    ssize_t ignored = write(signal_pipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

// gev beside our own executable, unless GEV_FLEET_GEV names another.
std::string find_gev() {
    if (const char* g = getenv("GEV_FLEET_GEV"); g != nullptr && *g != '\0') return g;
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "gev").string();
}

bool is_modem(const std::string& port) {
    return port == "modem" || port.rfind("modem:", 0) == 0;
}

// The by-id name of a device: the link's own name when given one, else the
// by-id entry that leads to the same device, else the path's last part.
std::string unit_name(const std::string& port, int number) {
    if (is_modem(port)) return "modem-" + std::to_string(number);
    std::filesystem::path p(port);
    std::error_code ec;
    if (p.parent_path() == kById) return p.filename().string();
    std::filesystem::path real = std::filesystem::canonical(p, ec);
    if (!ec) {
        for (const auto& e : std::filesystem::directory_iterator(kById, ec)) {
            std::error_code ec2;
            if (std::filesystem::canonical(e.path(), ec2) == real && !ec2)
                return e.path().filename().string();
        }
    }
    return p.filename().string();
}

// What makes two names the same port: the device they lead to (its st_rdev),
// else the path they resolve to.
std::string port_key(const std::string& port) {
    if (is_modem(port)) return "";
    struct stat st;
    if (stat(port.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return "rdev:" + std::to_string(static_cast<unsigned long long>(st.st_rdev));
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(port, ec);
    return ec ? port : real.string();
}

class Fleet {
  public:
    Fleet(const Arguments& a, fleet::Settings settings, fleet::Record& record,
          std::map<std::string, std::string> serials, std::string station,
          std::vector<std::string> overridden)
        : args_(a),
          settings_(std::move(settings)),
          record_(record),
          view_(STDOUT_FILENO, isatty(STDOUT_FILENO)),
          serials_(std::move(serials)),
          station_(std::move(station)),
          overridden_(std::move(overridden)),
          pairing_(a.scan_seconds) {
        current = this;
    }

    ~Fleet() {
        if (epoll_ >= 0) close(epoll_);
    }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // The live page and the push, where asked for; both live in threads of
    // their own, and the loop only hands them a snapshot or a nudge.
    void attach(fleet::Web* web, fleet::Pusher* pusher, std::string server) {
        web_ = web;
        pusher_ = pusher;
        server_ = std::move(server);
    }

    int run() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0 || !watch_fd(nullptr, signal_pipe[0]) ||
            (record_.notify_fd() >= 0 && !watch_fd(nullptr, record_.notify_fd()))) {
            say(std::string("cannot wait for the units: ") + strerror(errno));
            return kCannotStart;
        }
        // A directory that cannot be watched stops everything before a unit starts.
        if (!args_.watch.empty() && (!watch_start() || !watch_fd(nullptr, inotify_)))
            return kCannotStart;
        // Standard input keeps its flags (a terminal's are the shell's too):
        // it is read once each time the wait finds it readable.
        if (args_.scan && !watch_fd(nullptr, STDIN_FILENO)) {
            // A regular file or /dev/null cannot be waited for.
            say(errno == EPERM
                    ? std::string("--scan reads serials from a terminal or a pipe, and standard "
                                  "input is neither; for a file of serials give --serials FILE; "
                                  "no unit was started")
                    : std::string("cannot read serials from standard input: ") + strerror(errno));
            return kCannotStart;
        }
        scan_open_ = args_.scan;
        for (const std::string& port : args_.ports) add(port, "", "", 1);
        if (!args_.watch.empty()) watch_existing();
        publish("running");
        loop();
        int waited = 0;
        for (const auto& u : units_) waited += u->waiting_serial;
        if (waited > 0)
            say(units_text(waited) + " waited for a serial and were not flashed (no row)");
        int unstored = record_.close(kStoreSeconds);
        say_notes();
        std::vector<fleet::Run> runs;
        for (const auto& u : units_)
            if (!u->waiting_serial) runs.push_back(u->run);
        std::string s = fleet::summary(runs);
        for (const std::string& o : overridden_)
            s += "  the command line overrides the profile: " + o + "\n";
        if (non_devices_ > 0)
            s += "  not a device (ignored, no row): " + std::to_string(non_devices_) + "\n";
        if (unstored > 0)
            s += "  not yet in the database: " + std::to_string(unstored) +
                 " (kept in its journal, moved in by the next gev-fleet or report)\n";
        if (pusher_ != nullptr) {
            long long pending = pusher_->finish(kPushSeconds);
            std::string why = pusher_->status().error;
            if (pending > 0)
                s += "  not yet pushed to " + server_ + ": " + std::to_string(pending) +
                     " (they go with the next push" + (why.empty() ? "" : "; " + why) + ")\n";
        }
        publish("ended");
        view_.close(pointers(), s);
        if (unstored > 0) return kRowsJournalled;
        for (const auto& u : units_)
            if (!u->waiting_serial && u->run.status != 0) return kSomeFailed;
        return kAllOk;
    }

  private:
    static inline Fleet* current = nullptr;
    static void on_event(Unit& u, const std::string& kind) {
        current->view_.event(u, kind);
        current->changed();
    }

    // Something the page shows changed: a snapshot now, or once the last
    // one is kPublishSeconds old.
    void changed() {
        if (web_ == nullptr) return;
        web_dirty_ = true;
        if (fleet::monotonic_seconds() - published_at_ >= kPublishSeconds) publish("running");
    }

    void publish(const char* state) {
        if (web_ == nullptr) return;
        fleet::Snapshot snap;
        snap.title = "gev-fleet on " + station_;
        snap.state = state;
        // A port's tile shows its latest unit; each built-in modem is a port of its own.
        std::map<std::string, size_t> slots;
        for (const auto& u : units_) {
            auto [at, added] =
                slots.emplace(is_modem(u->port) ? u->name : u->port, snap.tiles.size());
            if (added) {
                snap.tiles.push_back(u.get());
            } else {
                snap.tiles[at->second] = u.get();
            }
            if (u->exited && u->pid < 0) snap.runs.push_back(u->run);
        }
        if (pusher_ != nullptr) {
            fleet::Pusher::Status st = pusher_->status();
            snap.pushing = true;
            snap.server = server_;
            snap.pending = st.pending;
            snap.push_error = st.error;
            snap.line = std::move(st.line);
        }
        double now = fleet::monotonic_seconds();
        web_->publish(fleet::snapshot_json(snap, now));
        published_at_ = now;
        web_dirty_ = false;
    }

    long rate() const { return settings_.rate != 0 ? settings_.rate : fleet::kDefaultRate; }

    std::vector<Unit*> pointers() {
        std::vector<Unit*> v;
        for (auto& u : units_) v.push_back(u.get());
        return v;
    }

    // The serial given for a slot: by the port as given, its name, or its
    // watched entry.
    std::string serial_for(const std::string& port, const std::string& name,
                           const std::string& entry) const {
        for (const std::string& key : {port, name, entry}) {
            auto it = serials_.find(key);
            if (!key.empty() && it != serials_.end()) return it->second;
        }
        return "";
    }

    // The table's next unit for `port`, with what every row of this station
    // carries; its wiring empty with the reason in `wiring_error`.
    Unit& new_unit(const std::string& port, const std::string& entry, std::string& wiring_error) {
        auto u = std::make_unique<Unit>();
        u->number = static_cast<int>(units_.size()) + 1;
        u->port = port;
        u->entry = entry;
        u->wiring = fleet::wiring_of(port, settings_.batch, wiring_error);
        u->name = unit_name(port, u->number);
        u->run.station = station_;
        u->run.operator_name = args_.operator_name;
        u->run.script = settings_.script_hash;
        units_.push_back(std::move(u));
        return *units_.back();
    }

    // A new unit for `port`; `entry` is its name in the watched directory;
    // `serial` its serial when a scan gave it, `attempt` its try in this run.
    // With --scan and no serial yet, it waits for one.
    Unit& add(const std::string& port, const std::string& entry, const std::string& serial,
              int attempt) {
        std::string wiring_error;
        Unit& unit = new_unit(port, entry, wiring_error);
        unit.run.attempt = attempt;
        unit.run.serial = serial.empty() ? serial_for(port, unit.name, entry) : serial;
        if (!entry.empty()) watched_[entry] = &unit;
        if (unit.wiring.empty()) {
            fleet::refuse_unit(unit, rate(), "gev-fleet: " + wiring_error);
            end(unit);
            return unit;
        }
        if (unit.run.serial.empty() && args_.scan && args_.watch.empty()) {
            // Each port in the order given takes the next serial scanned.
            unit.waiting_serial = true;
            if (waiting_in_order() == 1) prompt(unit);
            view_.event(unit, "wait");
            return unit;
        }
        launch(unit);
        return unit;
    }

    int waiting_in_order() const {
        int n = 0;
        for (const auto& u : units_) n += u->waiting_serial;
        return n;
    }

    void prompt(const Unit& unit) {
        tell("scan the serial of the unit on " + unit.port + " (" + unit.name + ")");
    }

    // The unit's serial checked (the pattern, one port at a time), its try
    // counted, then its gev started.
    void launch(Unit& unit) {
        unit.waiting_serial = false;
        const std::string& serial = unit.run.serial;
        std::string why;
        if (serial.empty() && !args_.serial_pattern.empty()) {
            fleet::refuse_unit(unit, rate(),
                               "gev-fleet: no serial for " + unit.port +
                                   ", and the station takes units by their serial (" +
                                   args_.serial_pattern + ")");
            end(unit);
            return;
        }
        if (!serial.empty() && !fleet::serial_ok(serial, args_.serial_pattern, why)) {
            fleet::refuse_unit(unit, rate(), "gev-fleet: serial " + serial + ": " + why);
            end(unit);
            return;
        }
        if (!serial.empty()) {
            for (const auto& other : units_) {
                if (other.get() != &unit && other->pid > 0 && !other->exited &&
                    other->run.serial == serial) {
                    fleet::refuse_unit(unit, rate(),
                                       "gev-fleet: serial " + serial + " is being flashed on " +
                                           other->port + " now; flashed once");
                    end(unit);
                    return;
                }
            }
            // Flashed before (in the record or in this run): its next try.
            auto before = record_.tries_by_serial().find(serial);
            int earlier =
                (before == record_.tries_by_serial().end() ? 0 : before->second) + flashed_[serial];
            if (earlier > 0) {
                unit.run.attempt = earlier + 1;
                if (retrying_.count(&unit) == 0)
                    tell("serial " + serial + " was flashed before (" + std::to_string(earlier) +
                         (earlier == 1 ? " run" : " runs") + "): a retest, try " +
                         std::to_string(unit.run.attempt));
            }
        }
        const std::string& port = unit.port;
        std::string key = port_key(port);
        if (!key.empty() && busy_.count(key) != 0) {
            fleet::refuse_unit(unit, rate(),
                               "gev-fleet: " + port + " is named twice (the same device as " +
                                   busy_[key]->port + ", which is flashing it); flashed once");
            end(unit);
            return;
        }
        if (!key.empty()) busy_[key] = &unit;
        struct stat st;
        if (!is_modem(port) && stat(port.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
            devices_[&unit] = st.st_rdev;
        std::string error;
        view_.event(unit, "start");
        if (!fleet::start_unit(unit, settings_, error)) {
            fleet::refuse_unit(unit, rate(), "gev-fleet: " + error);
            end(unit);
            return;
        }
        record_.started(unit.number, unit.run);
        for (int fd : {unit.out_fd, unit.err_fd, unit.progress_fd}) {
            if (fd >= 0 && !watch_fd(&unit, fd)) {
                // Without its pipes watched the unit would never be seen to end.
                tell(std::string("cannot wait for ") + unit.name + ": " + strerror(errno));
                kill(unit.pid, SIGTERM);
            }
        }
    }

    // A serial read from standard input: the next port's in order, or the
    // watched folder's pairing.
    void scanned(const std::string& serial) {
        if (stopping_) return;
        std::string why;
        if (!fleet::serial_ok(serial, args_.serial_pattern, why)) {
            tell("serial " + fleet::escaped(serial) + " refused: " + why + "; scan again");
            return;
        }
        if (!args_.watch.empty()) {
            act(pairing_.scanned(serial, fleet::monotonic_seconds()));
            return;
        }
        for (auto& u : units_) {
            if (!u->waiting_serial) continue;
            u->run.serial = serial;
            launch(*u);
            for (auto& next : units_)
                if (next->waiting_serial) {
                    prompt(*next);
                    break;
                }
            return;
        }
        tell("serial " + serial + " scanned, but no unit waits for one: dropped");
    }

    void read_scans() {
        char buffer[1024];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            scan_open_ = false;
            epoll_ctl(epoll_, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
            scan_ended();
            return;
        }
        scan_text_.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = scan_text_.find_first_of("\r\n")) != std::string::npos) {
            std::string line = scan_text_.substr(0, nl);
            scan_text_.erase(0, nl + 1);
            size_t a = line.find_first_not_of(" \t");
            if (a == std::string::npos) continue;
            line = line.substr(a, line.find_last_not_of(" \t") + 1 - a);
            scanned(line);
        }
        if (scan_text_.size() > 4096) scan_text_.clear();  // no scanner sends that
    }

    // No more serials can come: what waits for one is refused.
    void scan_ended() {
        int n = 0;
        for (auto& u : units_) {
            if (!u->waiting_serial) continue;
            u->waiting_serial = false;
            fleet::refuse_unit(*u, rate(),
                               "gev-fleet: standard input ended before its serial was scanned");
            end(*u);
            ++n;
        }
        if (n > 0)
            tell("standard input ended: " + units_text(n) + " refused, waiting for a serial");
    }

    void act(const std::vector<fleet::Pairing::Action>& actions) {
        using Kind = fleet::Pairing::Action::Kind;
        for (const auto& a : actions) {
            const std::string path = args_.watch + "/" + a.entry;
            if (a.kind == Kind::say) {
                tell(a.text);
            } else if (a.kind == Kind::start) {
                auto w = waiting_units_.find(a.entry);
                if (w != waiting_units_.end()) {
                    Unit& unit = *w->second;
                    waiting_units_.erase(w);
                    unit.run.serial = a.serial;
                    launch(unit);
                } else {
                    Unit& unit = add(path, a.entry, a.serial, 1);
                    (void)unit;
                }
            } else {
                auto w = waiting_units_.find(a.entry);
                Unit* unit = nullptr;
                if (w != waiting_units_.end()) {
                    unit = w->second;
                    waiting_units_.erase(w);
                } else {
                    unit = &add_waiting(path, a.entry);
                }
                unit->waiting_serial = false;
                fleet::refuse_unit(*unit, rate(), a.text);
                end(*unit);
            }
        }
    }

    // A watched adapter held until its scan: in the table, not started.
    Unit& add_waiting(const std::string& path, const std::string& entry) {
        std::string wiring_error;
        Unit& unit = new_unit(path, entry, wiring_error);
        unit.waiting_serial = true;
        watched_[entry] = &unit;
        view_.event(unit, "wait");
        return unit;
    }

    // Entries settled in one round, in watch mode with scans.
    void settled_for_scan(const std::vector<std::string>& entries) {
        std::vector<fleet::Pairing::Action> actions =
            pairing_.appeared(entries, fleet::monotonic_seconds());
        // An entry left waiting gets its row in the table now.
        if (!pairing_.waiting().empty() && waiting_units_.count(pairing_.waiting()) == 0)
            waiting_units_[pairing_.waiting()] =
                &add_waiting(args_.watch + "/" + pairing_.waiting(), pairing_.waiting());
        act(actions);
    }

    // Whether a unit that ended is tried again, and when.
    void maybe_retry(const Unit& unit) {
        const int status = unit.run.status;
        if (args_.retry <= 0 || status == 0 || stopping_ || unit.unplugged) return;
        if (std::find(args_.retry_on.begin(), args_.retry_on.end(), status) == args_.retry_on.end())
            return;
        const int tries_here = unit.tries_here;
        if (tries_here > args_.retry) return;
        if (!unit.entry.empty() && present_.count(unit.entry) == 0) return;  // unplugged
        Retry r{fleet::monotonic_seconds() + args_.retry_delay,
                unit.port,
                unit.entry,
                unit.run.serial,
                unit.name,
                unit.run.attempt + 1,
                tries_here + 1};
        retries_.push_back(r);
        tell(unit.name + " failed with " + std::to_string(status) + " on try " +
             std::to_string(unit.run.attempt) + ": tried again (" + std::to_string(tries_here) +
             " of " + std::to_string(args_.retry) + " retries)");
    }

    // Retries that are due start; the seconds until the next, or -1.
    double start_retries() {
        double now = fleet::monotonic_seconds(), next = -1;
        for (auto it = retries_.begin(); it != retries_.end();) {
            if (stopping_) {
                it = retries_.erase(it);
                continue;
            }
            if (it->due > now) {
                next = next < 0 ? it->due - now : std::min(next, it->due - now);
                ++it;
                continue;
            }
            Retry r = *it;
            it = retries_.erase(it);
            auto u = std::make_unique<Unit>();
            u->number = static_cast<int>(units_.size()) + 1;
            u->port = r.port;
            u->entry = r.entry;
            std::string wiring_error;
            u->wiring = fleet::wiring_of(r.port, settings_.batch, wiring_error);
            u->name = r.name;  // the same unit, whatever its number
            u->run.station = station_;
            u->run.operator_name = args_.operator_name;
            u->run.script = settings_.script_hash;
            u->run.serial = r.serial;
            u->run.attempt = r.attempt;
            u->tries_here = r.tries_here;
            Unit& unit = *u;
            units_.push_back(std::move(u));
            if (!r.entry.empty()) watched_[r.entry] = &unit;
            retrying_.insert(&unit);
            launch(unit);
            now = fleet::monotonic_seconds();
        }
        return next;
    }

    // What the wait loop watches: a unit's pipe, or (unit nullptr) the signal
    // pipe or the watched directory. A pipe's entry leaves the epoll set as
    // the pipe is closed.
    struct Source {
        Unit* unit;
        int fd;
    };

    bool watch_fd(Unit* unit, int fd) {
        sources_.push_back(std::make_unique<Source>(Source{unit, fd}));
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = sources_.back().get();
        return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) == 0;
    }

    void end(Unit& unit) {
        // Its entry went while it ran but its device is there again: a name that flapped.
        if (unit.unplugged && !args_.watch.empty() && still_plugged(unit)) unit.unplugged = false;
        if (unit.pid > 0) fleet::close_unit(unit, settings_);
        record_.add(unit.number, unit.run);
        if (!unit.run.serial.empty() && unit.run.status != 2) ++flashed_[unit.run.serial];
        say_notes();
        view_.event(unit, "end");
        maybe_retry(unit);
        for (auto it = busy_.begin(); it != busy_.end(); ++it) {
            if (it->second == &unit) {
                busy_.erase(it);
                break;
            }
        }
        unit.pid = -1;
        unit.exited = true;
        changed();
    }

    // A line of ours while units run: on a terminal with the table, which it
    // would otherwise break and where a stopped terminal must not stop us;
    // else on standard error.
    void tell(const std::string& line) {
        if (view_.terminal()) {
            view_.note(line);
        } else {
            say(line);
        }
    }

    // Rows the record has stored since the last look go to the line's server.
    void push_stored() {
        long stored = record_.stored();
        if (stored == pushed_stored_) return;
        pushed_stored_ = stored;
        if (pusher_ != nullptr) pusher_->kick();
    }

    void say_notes() {
        for (const std::string& note : record_.take_notes()) tell(note);
    }

    // The watched folder. Its entries are only candidates: one is flashed
    // once it has been there for kSettleSeconds and is a character device,
    // so a README, a dangling link or a link that flaps is never a unit.
    bool watch_start() {
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0 || !watch_add()) {
            say("cannot watch " + args_.watch + ": " + strerror(errno) + "; no unit was started");
            return false;
        }
        return true;
    }

    bool watch_add() {
        watch_wd_ = inotify_add_watch(inotify_, args_.watch.c_str(),
                                      IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        return watch_wd_ >= 0;
    }

    // What is plugged in already is taken too.
    void watch_existing() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(args_.watch, ec))
            appeared(e.path().filename().string());
    }

    void appeared(const std::string& entry) {
        if (stopping_ || present_.count(entry) != 0) return;
        settling_.emplace(entry, fleet::monotonic_seconds());
    }

    void vanished(const std::string& entry) {
        settling_.erase(entry);
        ignored_.erase(entry);
        present_.erase(entry);
        if (args_.scan) {
            act(pairing_.vanished(entry));
            auto w = waiting_units_.find(entry);
            if (w != waiting_units_.end()) {
                Unit* gone = w->second;
                waiting_units_.erase(w);
                watched_.erase(entry);
                units_.erase(std::remove_if(units_.begin(), units_.end(),
                                            [gone](const std::unique_ptr<Unit>& u) {
                                                return u.get() == gone;
                                            }),
                             units_.end());
                return;
            }
        }
        auto it = watched_.find(entry);
        if (it == watched_.end()) return;
        Unit& unit = *it->second;
        watched_.erase(it);
        if (!unit.exited && !still_plugged(unit)) unit.unplugged = true;
    }

    // Its device is still in the folder under some name: a link that went
    // and came back is no unplug.
    bool still_plugged(const Unit& unit) const {
        auto d = devices_.find(&unit);
        if (d == devices_.end()) return false;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(args_.watch, ec)) {
            struct stat st;
            if (stat(e.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == d->second)
                return true;
        }
        return false;
    }

    // Entries that have settled become units; returns the seconds until the
    // next one settles (-1: none waits).
    double take_settled() {
        double now = fleet::monotonic_seconds(), next = -1;
        std::vector<std::string> for_scan;
        for (auto it = settling_.begin(); it != settling_.end();) {
            double left = it->second + kSettleSeconds - now;
            if (left > 0) {
                next = next < 0 ? left : std::min(next, left);
                ++it;
                continue;
            }
            std::string entry = it->first;
            it = settling_.erase(it);
            if (stopping_) continue;
            std::string path = args_.watch + "/" + entry;
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
                if (ignored_.insert(entry).second) {
                    ++non_devices_;
                    tell("ignoring " + path + ": " +
                         (errno == ENOENT ? "it leads nowhere" : "not a character device"));
                }
                continue;
            }
            present_.insert(entry);
            if (args_.scan && serial_for(path, unit_name(path, 0), entry).empty()) {
                for_scan.push_back(entry);
            } else {
                add(path, entry, "", 1);
            }
        }
        if (args_.scan) {
            if (!for_scan.empty()) {
                settled_for_scan(for_scan);
            } else {
                act(pairing_.tick(now));
            }
            // The armed scan's expiry wakes the wait too.
            double due = pairing_.next_deadline();
            double left = std::max(0.0, due - now);
            if (due >= 0) next = next < 0 ? left : std::min(next, left);
        }
        return next;
    }

    // The folder itself went (udev removes by-id with its last adapter):
    // looked for again twice a second until it is back.
    void watch_lost() {
        if (watch_wd_ < 0) return;
        inotify_rm_watch(inotify_, watch_wd_);
        watch_wd_ = -1;
        for (const std::string& entry : std::set<std::string>(present_)) vanished(entry);
        settling_.clear();
        tell(args_.watch + " was removed; watching for it to come back");
    }

    void watch_again() {
        if (watch_wd_ >= 0 || stopping_ || !watch_add()) return;
        tell("watching " + args_.watch + " again");
        watch_existing();
    }

    void read_watch() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t n = read(inotify_, buffer, sizeof buffer);
            if (n <= 0) return;
            for (char* p = buffer; p < buffer + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                std::string name = e->len > 0 ? e->name : "";
                if (e->wd == watch_wd_ && (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)))
                    watch_lost();
                else if (!name.empty() && e->wd == watch_wd_) {
                    if (e->mask & (IN_CREATE | IN_MOVED_TO)) appeared(name);
                    if (e->mask & (IN_DELETE | IN_MOVED_FROM)) vanished(name);
                }
                p += sizeof(inotify_event) + e->len;
            }
        }
    }

    void reap() {
        for (;;) {
            int status;
            pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) return;
            for (auto& u : units_) {
                if (u->pid == pid) {
                    u->exited = true;
                    u->wait_status = status;
                    u->reaped_at = fleet::monotonic_seconds();
                }
            }
        }
    }

    int units_running() const {
        int n = 0;
        for (const auto& u : units_) n += u->pid > 0 && !u->exited;
        return n;
    }

    static std::string units_text(int n) {
        return std::to_string(n) + (n == 1 ? " unit" : " units");
    }

    void signalled(int sig) {
        if (sig == SIGCHLD) {
            reap();
            return;
        }
        if (sig == SIGWINCH) {
            view_.resized();
            return;
        }
        bool was_stopping = stopping_;
        stopping_ = true;
        settling_.clear();
        if (sig == SIGINT || sig == SIGHUP) {
            // Ctrl-C, or a lost session (no operator's stop): no new units,
            // the running ones finish their flash and are recorded.
            if (!was_stopping)
                view_.note("stopping: " + units_text(units_running()) + " running, no new ones");
            return;
        }
        // SIGTERM, SIGQUIT: each gev ends in order, its device put back, its
        // row written.
        if (!ending_) view_.note("stopping: ending " + units_text(units_running()) + " in order");
        ending_ = true;
        for (auto& u : units_)
            if (u->pid > 0 && !u->exited) kill(u->pid, SIGTERM);
    }

    static int shorter(int timeout, int ms) { return timeout < 0 ? ms : std::min(timeout, ms); }

    bool running() const {
        for (const auto& u : units_)
            if (u->pid > 0) return true;
        if (!retries_.empty()) return true;
        // Ports that wait for their serial, while one can still come.
        if (scan_open_ && args_.watch.empty() && !stopping_)
            for (const auto& u : units_)
                if (u->waiting_serial) return true;
        return false;
    }

    void loop() {
        for (;;) {
            for (auto& u : units_)
                if (u->pid > 0 && u->finished()) end(*u);
            view_.tick(pointers(), false);
            bool watching = inotify_ >= 0 && !stopping_;
            if (!running() && !watching) return;
            double settle = watching ? take_settled() : -1;
            double retry = start_retries();
            if (retry >= 0) settle = settle < 0 ? retry : std::min(settle, retry);
            if (!running() && !watching) return;

            // One wait over every source, costing what is ready rather than
            // what is watched: with many units each wakes for one line.
            epoll_event ready[64];
            view_.flush();
            int timeout = view_.terminal() ? 100 : -1;
            if (view_.pending()) timeout = kOutputRetryMs;  // output that waits for room
            if (settle >= 0) timeout = shorter(timeout, static_cast<int>(settle * 1000) + 1);
            if (watching && watch_wd_ < 0) {
                watch_again();
                timeout = shorter(timeout, kRewatchMs);
            }
            if (web_ != nullptr) {
                // The push's state changes in its thread: looked at once a second.
                double since = fleet::monotonic_seconds() - published_at_;
                if (pusher_ != nullptr && since * 1000 >= kPushStatusMs) web_dirty_ = true;
                if (web_dirty_ && since >= kPublishSeconds) publish("running");
                if (web_dirty_)
                    timeout = shorter(timeout, static_cast<int>(kPublishSeconds * 1000));
                if (pusher_ != nullptr) timeout = shorter(timeout, kPushStatusMs);
            }
            int r = epoll_wait(epoll_, ready, 64, timeout);
            if (r < 0 && errno != EINTR) return;
            for (int i = 0; i < r; ++i) {
                const Source& s = *static_cast<const Source*>(ready[i].data.ptr);
                if (s.unit != nullptr) {
                    // A pipe closed earlier in this round may have left its
                    // number to another.
                    const Unit& u = *s.unit;
                    if (s.fd == u.out_fd || s.fd == u.err_fd || s.fd == u.progress_fd)
                        fleet::read_unit(*s.unit, s.fd, on_event);
                } else if (s.fd == record_.notify_fd()) {
                    say_notes();
                    push_stored();
                } else if (s.fd == STDIN_FILENO && scan_open_) {
                    read_scans();
                } else if (s.fd == inotify_) {
                    // Stopping: what comes and goes from now on is not looked at.
                    if (watching) {
                        read_watch();
                    } else {
                        epoll_ctl(epoll_, EPOLL_CTL_DEL, inotify_, nullptr);
                    }
                } else {
                    char c;
                    while (read(signal_pipe[0], &c, 1) == 1) signalled(c);
                }
            }
        }
    }

    const Arguments& args_;
    fleet::Settings settings_;
    fleet::Record& record_;
    fleet::View view_;
    std::vector<std::unique_ptr<Unit>> units_;
    std::map<std::string, Unit*> busy_;           // device -> the unit flashing it
    std::set<std::string> present_;               // watched entries already taken
    std::map<std::string, Unit*> watched_;        // watched entry -> its latest unit
    std::map<std::string, double> settling_;      // watched entry -> when it appeared
    std::set<std::string> ignored_;               // watched entries that are no device
    std::map<const Unit*, dev_t> devices_;        // unit -> the device it flashes
    std::map<std::string, std::string> serials_;  // slot -> serial, as given
    std::string station_;
    std::vector<std::string> overridden_;  // the profile's keys the command line overrode
    fleet::Pairing pairing_;
    std::map<std::string, Unit*> waiting_units_;  // watched entry -> its unit waiting for a scan
    std::map<std::string, int> flashed_;          // serial -> its runs in this session
    bool scan_open_ = false;                      // standard input may still give serials
    int non_devices_ = 0;                         // watched entries that were no device
    std::string scan_text_;
    struct Retry {
        double due;
        std::string port, entry, serial, name;
        int attempt, tries_here;
    };
    std::vector<Retry> retries_;
    std::set<const Unit*> retrying_;
    int inotify_ = -1;
    int watch_wd_ = -1;
    int epoll_ = -1;
    std::vector<std::unique_ptr<Source>> sources_;
    long pushed_stored_ = 0;  // the record's stored count the push was last told of
    bool stopping_ = false;   // no new units
    bool ending_ = false;     // and the running ones told to end
    fleet::Web* web_ = nullptr;
    fleet::Pusher* pusher_ = nullptr;
    std::string server_;  // the push's server, as it may be said
    bool web_dirty_ = false;
    double published_at_ = -1;
};

// The line's server for report and serve: --db URL or --to-file FILE.
bool line_server(const Arguments& a, std::string& conninfo) {
    std::string error;
    if (!fleet::server_conninfo(fleet::is_server_url(a.db) ? a.db : "", a.to_file, conninfo,
                                error)) {
        say(error);
        return false;
    }
    return true;
}

bool on_server(const Arguments& a) {
    return fleet::is_server_url(a.db) || !a.to_file.empty();
}

int line_report(const Arguments& a) {
    std::string conninfo, error;
    if (!line_server(a, conninfo)) return kCannotStart;
    std::vector<fleet::StationRuns> line;
    if (!fleet::read_line(conninfo, line, error)) {
        say("cannot read the line's record on " + fleet::server_shown(conninfo) + ": " + error);
        return kCannotStart;
    }
    const fleet::Filter filter{a.since,         a.until,        a.session,
                               a.only_firmware, a.only_station, a.only_serial};
    std::vector<fleet::Run> all;
    for (auto& st : line) {
        st.runs = fleet::filtered(st.runs, filter);
        all.insert(all.end(), st.runs.begin(), st.runs.end());
    }
    // The same report as over a station's file, with a line per station.
    std::string s = a.csv    ? fleet::csv(all)
                    : a.json ? fleet::yield_json(all)
                             : fleet::line_summary(line) + fleet::yield_text(all);
    ssize_t ignored = write(STDOUT_FILENO, s.data(), s.size());
    (void)ignored;
    return 0;
}

int push_command(const Arguments& a) {
    std::string conninfo, error;
    if (!fleet::server_conninfo(a.to, a.to_file, conninfo, error)) {
        say(error);
        return kCannotStart;
    }
    const std::string shown = fleet::server_shown(conninfo);
    fleet::PushResult result;
    double begun = fleet::monotonic_seconds();
    if (!fleet::push(a.db, conninfo, fleet::station_name(), result, error)) {
        say("cannot push to " + shown + ": " + error +
            "; nothing is lost, the rows go with the next push");
        return kSomeFailed;
    }
    char line[512];
    std::snprintf(line, sizeof line, "pushed %lld rows of %s to %s, %lld new, in %.2f s\n",
                  result.sent, a.db.c_str(), shown.c_str(), result.stored,
                  fleet::monotonic_seconds() - begun);
    ssize_t ignored = write(STDOUT_FILENO, line, std::strlen(line));
    (void)ignored;
    return kAllOk;
}

// The page alone, over the record: read once a second at most, while a
// page watches, whatever the number of pages.
int serve_command(const Arguments& a) {
    const bool server = on_server(a);
    std::string conninfo;
    if (server && !line_server(a, conninfo)) return kCannotStart;
    fleet::Record record;
    std::string error;
    if (!server && !record.open_for_report(a.db, error)) {
        say("cannot read " + a.db + ": " + error);
        return kCannotStart;
    }
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the web's threads inherit the mask
    signal(SIGPIPE, SIG_IGN);
    fleet::Web web;
    if (!web.start(a.web, error)) {
        say(error);
        return kCannotStart;
    }
    const std::string what =
        server ? "the line's record on " + fleet::server_shown(conninfo) : "the record " + a.db;
    say("the page of " + what + " is on " + web.address() +
        (web.address().find("//127.") != std::string::npos ? " (this machine only)" : ""));
    bool first = true;
    std::string said;
    for (;;) {
        if (first || web.watchers() > 0) {
            first = false;
            fleet::Snapshot snap;
            snap.title = server ? "gev-fleet: the line" : "gev-fleet on " + fleet::station_name();
            snap.state = "record";
            // The line's by its counts and newest runs: never every row.
            snap.line_counts = server;
            bool ok = server ? fleet::read_line_view(conninfo, kPageRuns, snap.line, error)
                             : record.read_all(snap.runs, error);
            if (ok) {
                web.publish(fleet::snapshot_json(snap, fleet::monotonic_seconds()));
                said.clear();
            } else if (error != said) {
                say("cannot read " + what + ": " + error);  // once, until it reads again
                said = error;
            }
        }
        timespec second{1, 0};
        int sig = sigtimedwait(&stop, nullptr, &second);
        if (sig > 0) break;
    }
    web.stop();
    return kAllOk;
}

int report(const Arguments& a) {
    if (on_server(a)) return line_report(a);
    fleet::Record record;
    std::string error;
    std::vector<fleet::Run> runs;
    bool ok = record.open_for_report(a.db, error) && record.read_all(runs, error);
    for (const std::string& note : record.take_notes()) say(note);  // rows moved in, say
    if (!ok) {
        say("cannot read " + a.db + ": " + error);
        return kCannotStart;
    }
    fleet::Filter filter{a.since,         a.until,        a.session,
                         a.only_firmware, a.only_station, a.only_serial};
    runs = fleet::filtered(runs, filter);
    std::string s = a.csv    ? fleet::csv(runs)
                    : a.json ? fleet::yield_json(runs)
                             : fleet::summary(runs) + fleet::yield_text(runs);
    ssize_t ignored = write(STDOUT_FILENO, s.data(), s.size());
    (void)ignored;
    return 0;
}

// The station's name: the profile's, else the profile file's own name, else
// the host's.
std::string station_of(const Arguments& a) {
    if (!a.station.empty()) return a.station;
    if (!a.profile.empty()) return std::filesystem::path(a.profile).stem().string();
    return fleet::station_name();
}

// Who flashes: as given, else the login.
std::string login_name() {
    if (const passwd* p = getpwuid(geteuid()); p != nullptr && p->pw_name != nullptr)
        return p->pw_name;
    const char* user = getenv("USER");
    return user != nullptr ? user : "";
}

// Our working folder is held with a lock on the folder itself while we run
// (the descriptor is left open to the end) and, since each gev inherits it,
// while any of our units still writes there. The mark is made only once the
// lock is held, so a folder with the mark whose lock can be taken is nobody's,
// and one without it is being made (or was left by an older gev-fleet).
constexpr char kWorkHeld[] = "/.held";

int hold_work(const std::string& work) {
    int fd = open(work.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    int mark = -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        (mark = open((work + kWorkHeld).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) < 0) {
        close(fd);
        return -1;
    }
    close(mark);
    return fd;
}

// The working folders of gev-fleets that died (even by SIGKILL) are taken
// back: each unit's trace kept with the others, the folder removed, a line
// said.
void take_back_orphans(const std::string& tmp, const std::string& traces) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("gev-fleet.", 0) != 0 || !e.is_directory(ec)) continue;
        struct stat held;
        if (stat((e.path().string() + kWorkHeld).c_str(), &held) != 0) continue;
        int lock = open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock < 0) continue;
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);  // its gev-fleet, or one of its units, runs
            continue;
        }
        int kept = 0;
        for (const auto& unit : std::filesystem::directory_iterator(e.path(), ec)) {
            const std::string trace = unit.path().string() + "/trace";
            std::error_code size_ec;
            if (std::filesystem::file_size(trace, size_ec) == 0 || size_ec) continue;
            std::string error;
            std::string base = "orphan_" + name + "_" + unit.path().filename().string();
            if (!fleet::keep_trace(trace, traces, base, error).empty()) ++kept;
        }
        std::filesystem::remove_all(e.path(), ec);
        close(lock);
        say("took back " + e.path().string() +
            ", left by a gev-fleet that ended while its units ran" +
            (kept > 0 ? "; " + std::to_string(kept) + " trace(s) kept in " + traces : ""));
    }
}

bool read_script(const std::string& path, std::string& text) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxScript) {
        say("--script " + path + ": " +
            (errno != 0 && stat(path.c_str(), &st) != 0 ? strerror(errno)
                                                        : "not a regular file of at most 1 MiB"));
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    if (!f) {
        say("--script " + path + ": cannot be read");
        return false;
    }
    text = s.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    bool done = false;
    int code = 0;
    if (!parse(argc, argv, args, done, code)) {
        ssize_t ignored = write(STDERR_FILENO, kUsage, std::strlen(kUsage));
        (void)ignored;
        return kCannotStart;
    }
    if (done) return code;
    if (args.report) return report(args);
    if (args.push) return push_command(args);
    if (args.serve) return serve_command(args);

    std::vector<std::string> overridden;
    if (!args.profile.empty()) {
        std::string error;
        if (!fleet::apply_profile(args, overridden, error)) {
            say(error + "; no unit was started");
            return kCannotStart;
        }
    }
    if (args.station.empty()) args.station = station_of(args);
    if (args.operator_name.empty()) args.operator_name = login_name();
    if (args.show_profile) {
        std::string text = fleet::show_profile(args);
        for (const std::string& o : overridden)
            text += "the command line overrides the profile: " + o + "\n";
        ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
        (void)ignored;
        return 0;
    }
    if (args.ports.empty() && args.watch.empty()) {
        say("name at least one PORT, or --watch DIR");
        return kCannotStart;
    }
    for (int status : fleet::kModemFaults) {
        if (!args.retry_modem_faults &&
            std::find(args.retry_on.begin(), args.retry_on.end(), status) != args.retry_on.end()) {
            say("the retry list holds " + std::to_string(status) +
                ", a verdict that the modem itself is bad: set retry_modem_faults = true in the "
                "profile to retry it; no unit was started");
            return kCannotStart;
        }
    }
    std::map<std::string, std::string> serials;
    {
        std::string error;
        if ((!args.serials_file.empty() &&
             !fleet::read_serials_file(args.serials_file, serials, error)) ||
            !fleet::take_serial_words(args.serials, serials, error)) {
            say(error + "; no unit was started");
            return kCannotStart;
        }
        for (const auto& [slot, serial] : serials) {
            std::string why;
            if (!fleet::serial_ok(serial, args.serial_pattern, why)) {
                say("the serial " + serial + " given for " + slot + ": " + why +
                    "; no unit was started");
                return kCannotStart;
            }
        }
    }
    if (args.scan && isatty(STDIN_FILENO) == 0 && errno == EBADF) {
        say("--scan reads serials from standard input, which is closed; no unit was started");
        return kCannotStart;
    }

    fleet::Settings settings;
    settings.gev = find_gev();
    settings.rate = args.rate;
    settings.batch = args.batch;
    if (access(settings.gev.c_str(), X_OK) != 0) {
        say("cannot run " + settings.gev + ": " + strerror(errno) +
            "; install gev beside gev-fleet or set GEV_FLEET_GEV");
        return kCannotStart;
    }
    // The firmware the station is set up for, before anything else.
    if (!args.firmware.empty()) {
        const char* t = getenv("TMPDIR");
        std::string probe_dir =
            std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/gev-fleet-probe.XXXXXX";
        if (mkdtemp(probe_dir.data()) == nullptr) {
            say("cannot make " + probe_dir + ": " + strerror(errno) + "; no unit was started");
            return kCannotStart;
        }
        fleet::Settings probe = settings;
        probe.work = probe_dir;
        std::string carried, why;
        bool ok = fleet::probe_firmware(probe, carried, why);
        std::error_code ec;
        std::filesystem::remove_all(probe_dir, ec);
        if (!ok) {
            say(why + "; no unit was started");
            return kCannotStart;
        }
        if (carried != args.firmware) {
            say("gev " + settings.gev + " carries the firmware \"" + carried +
                "\", but the profile " + args.profile + " is set up for \"" + args.firmware +
                "\"; no unit was started");
            return kCannotStart;
        }
    }
    if (!args.script_path.empty()) {
        if (!read_script(args.script_path, settings.script)) return kCannotStart;
        settings.have_script = true;
        settings.script_hash = fleet::sha256_hex(settings.script);
    }
    std::filesystem::path db(args.db);
    settings.traces = args.traces;
    if (settings.traces.empty()) {
        std::filesystem::path beside = db.parent_path().empty() ? "." : db.parent_path();
        settings.traces = (beside / "gev-fleet-traces").string();
    }
    if (std::string why; !fleet::check_traces(settings.traces, why)) {
        say(why + "; no unit was started");
        return kCannotStart;
    }

    fleet::Record record;
    std::string error;
    if (!record.open_for_units(args.db, error)) {
        say("cannot write the record " + args.db + ": " + error + "; no unit was started");
        return kCannotStart;
    }

    const char* tmp = getenv("TMPDIR");
    const std::string tmp_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    take_back_orphans(tmp_dir, settings.traces);
    std::string work = tmp_dir + "/gev-fleet.XXXXXX";
    if (mkdtemp(work.data()) == nullptr || hold_work(work) < 0) {
        say("cannot make a working directory " + work + ": " + strerror(errno));
        return kCannotStart;
    }
    settings.work = work;

    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return kCannotStart;
    struct sigaction action = {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH})
        sigaction(s, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Fleet fleet(args, settings, record, serials, args.station, overridden);
    // The push and the page, each in threads of their own, which leave the
    // signals to the loop's thread.
    sigset_t handled, before;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH}) sigaddset(&handled, sig);
    pthread_sigmask(SIG_BLOCK, &handled, &before);
    std::unique_ptr<fleet::Pusher> pusher;
    std::string shown;
    if (args.pushing()) {
        std::string conninfo;
        if (!fleet::server_conninfo(args.push_to == "-" ? "" : args.push_to, args.push_file,
                                    conninfo, error)) {
            say(error + "; no unit was started");
            return kCannotStart;
        }
        shown = fleet::server_shown(conninfo);
        pusher =
            std::make_unique<fleet::Pusher>(args.db, conninfo, args.station, !args.web.empty());
    }
    fleet::Web web;
    if (!args.web.empty()) {
        if (!web.start(args.web, error)) {
            say(error + "; no unit was started");
            return kCannotStart;
        }
        say("the page of this run is on " + web.address() +
            (web.address().find("//127.") != std::string::npos ? " (this machine only)" : ""));
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    fleet.attach(args.web.empty() ? nullptr : &web, pusher.get(), shown);
    int result = fleet.run();
    web.stop();
    if (pusher != nullptr && pusher->left_running()) {
        std::error_code gone;
        std::filesystem::remove_all(work, gone);
        _exit(result);  // everything is said and stored; only the push still waits
    }
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return result;
}
