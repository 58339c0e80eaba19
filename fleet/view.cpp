// The live table, the plain lines and the summary.
#include "fleet/view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace fleet {

namespace {

constexpr double kRedrawSeconds = 0.1;  // at most 10 redraws a second
constexpr int kBarCells = 20;
constexpr int kDefaultWidth = 100;

void put(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = write(STDOUT_FILENO, text.data() + at, text.size() - at);
        if (n <= 0) return;  // a reader that left: the record still has everything
        at += static_cast<size_t>(n);
    }
}

int terminal_width() {
    winsize w{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
    return kDefaultWidth;
}

std::string format(const char* f, double v) {
    char text[32];
    std::snprintf(text, sizeof text, f, v);
    return text;
}

const char* shown_stage(const Unit& u) {
    switch (u.state) {
        case Unit::State::done: return "done";
        case Unit::State::failed: return "failed";
        case Unit::State::refused: return "refused";
        case Unit::State::lost: return "LOST";
        default: return u.stage.empty() ? "starting" : u.stage.c_str();
    }
}

std::string row(const Unit& u, int width) {
    char line[512];
    double elapsed = u.exited ? u.run.seconds : monotonic_seconds() - u.begun;
    if (u.run.started.empty()) elapsed = 0;
    int percent = u.total > 0 ? static_cast<int>(u.sent * 100 / u.total) : 0;
    if (u.exited && u.run.status == 0) percent = 100;
    int filled = percent * kBarCells / 100;
    std::string bar = std::string(filled, '#') + std::string(kBarCells - filled, '-');
    std::string end;
    if (u.exited) end = std::to_string(u.run.status) + " " + u.run.message;
    std::snprintf(line, sizeof line, "%-24.24s %-28.28s %-10.10s [%s] %3d%% %6.1fs %s",
                  u.port.c_str(), u.name.c_str(), shown_stage(u), bar.c_str(), percent, elapsed,
                  end.c_str());
    std::string text = line;
    if (static_cast<int>(text.size()) > width - 1) text.resize(std::max(0, width - 1));
    return text;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

void View::event(const Unit& unit, const std::string& kind) {
    if (terminal_) {
        dirty_ = true;
        return;
    }
    if (kind == "bytes") return;  // the bar is the table's; a log gets the stages
    // Word by word: g++ 12 warns falsely (-Wrestrict) on a literal + a temporary.
    std::string line = iso_now();
    for (const std::string& word : {unit.name, unit.port, kind}) line += ' ' + word;
    if (kind == "stage") line += ' ' + unit.stage;
    if (kind == "lost") line += " during " + unit.lost_stage;
    if (kind == "end") {
        for (const std::string& word :
             {std::to_string(unit.run.status), format("%.1fs", unit.run.seconds), unit.run.message})
            line += ' ' + word;
        if (!unit.run.trace.empty()) line += " trace " + unit.run.trace;
    }
    put(line + "\n");
}

void View::note(const std::string& line) { put("gev-fleet: " + line + "\n"); }

void View::flush() {}

void View::tick(const std::vector<Unit*>& units, bool force) {
    if (!terminal_) return;
    double now = monotonic_seconds();
    bool running = false;
    for (const Unit* u : units) running = running || !u->exited;
    // Elapsed times move while anything runs: once a second at least.
    if (!force && !dirty_ && !(running && now - drawn_at_ >= 1.0)) return;
    if (!force && now - drawn_at_ < kRedrawSeconds) return;
    int width = terminal_width();
    std::string out;
    if (!cursor_hidden_) {
        out += "\x1b[?25l";
        cursor_hidden_ = true;
    }
    if (rows_drawn_ > 0) out += "\r\x1b[" + std::to_string(rows_drawn_) + "A";
    int runs = 0, ok = 0, failed = 0;
    for (const Unit* u : units) {
        out += row(*u, width) + "\x1b[K\n";
        if (!u->exited)
            ++runs;
        else if (u->run.status == 0)
            ++ok;
        else
            ++failed;
    }
    out += "running " + std::to_string(runs) + ", succeeded " + std::to_string(ok) + ", failed " +
           std::to_string(failed) + "\x1b[K\n";
    rows_drawn_ = static_cast<int>(units.size()) + 1;
    put(out);
    drawn_at_ = now;
    dirty_ = false;
}

void View::close(const std::vector<Unit*>& units, const std::string& summary) {
    if (terminal_) {
        tick(units, true);
        put("\x1b[?25h");
        cursor_hidden_ = false;
    }
    put(summary);
}

std::string summary(const std::vector<Run>& runs) {
    int ok = 0;
    std::map<int, std::pair<int, std::string>> failed;  // status -> count, a message
    std::vector<double> times;
    std::string which;
    for (const Run& r : runs) {
        times.push_back(r.seconds);
        if (r.status == 0) {
            ++ok;
            continue;
        }
        auto& f = failed[r.status];
        ++f.first;
        if (f.second.empty()) f.second = r.message;
        which += "  failed: " + r.unit + " (" + r.port + "): " + std::to_string(r.status) + " " +
                 r.message + "\n";
    }
    std::string s = "units " + std::to_string(runs.size()) + ", succeeded " + std::to_string(ok) +
                    ", failed " + std::to_string(runs.size() - ok) + ", median time " +
                    format("%.1f s", median(times)) + "\n";
    for (const auto& [status, f] : failed)
        s += "  status " + std::to_string(status) + ": " + std::to_string(f.first) + " (" +
             f.second + ")\n";
    return s + which;
}

std::string csv(const std::vector<Run>& runs) {
    std::string s = "port,unit,started,seconds,rate,status,message,modem_id,firmware,trace\r\n";
    for (const Run& r : runs) {
        s += csv_field(r.port) + "," + csv_field(r.unit) + "," + csv_field(r.started) + "," +
             format("%.3f", r.seconds) + "," + std::to_string(r.rate) + "," +
             std::to_string(r.status) + "," + csv_field(r.message) + "," + csv_field(r.modem_id) +
             "," + csv_field(r.firmware) + "," + csv_field(r.trace) + "\r\n";
    }
    return s;
}

}  // namespace fleet
