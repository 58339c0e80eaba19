// The live table, the plain lines and the summary, and the output that
// carries them without ever blocking the loop.
#include "fleet/view.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace fleet {

namespace {

constexpr double kRedrawSeconds = 0.1;   // at most 10 redraws a second
constexpr double kCloseSeconds = 3.0;    // how long the end waits for the summary to go out
constexpr size_t kMaxWaiting = 1 << 20;  // plain lines past this much waiting are dropped
constexpr size_t kMaxNotes = 200;        // a terminal's notes waiting for the next table
constexpr size_t kPollChunk = 256;       // at most this much after poll said there is room
constexpr int kBarCells = 20;
constexpr size_t kStateWidth = 25;  // "failed: verify, modem code" but one
constexpr size_t kEndFirst = 48;    // of a finished unit's end, what comes before the other columns
constexpr int kRefusedStatus = 2;   // the port refused, by gev-fleet or gev: nothing was flashed
constexpr int kDefaultWidth = 100;
constexpr int kDefaultHeight = 24;
constexpr char kEllipsis[] = "\xe2\x80\xa6";  // one column

constexpr char kGreen[] = "\x1b[32m";
constexpr char kRed[] = "\x1b[31m";
constexpr char kBoldRed[] = "\x1b[1;31m";
constexpr char kPlain[] = "\x1b[0m";

std::string format(const char* f, double v) {
    char text[64];
    std::snprintf(text, sizeof text, f, v);
    return text;
}

// Ended and its run filled in (a lost unit stays lost to the end).
bool finished(const Unit& u) {
    return u.state == Unit::State::done || u.state == Unit::State::failed ||
           u.state == Unit::State::refused || (u.exited && u.pid < 0);
}

bool refused(const Unit& u) {
    return u.state == Unit::State::refused || (finished(u) && u.run.status == kRefusedStatus);
}

bool was_lost(const Unit& u) {
    return u.state == Unit::State::lost || u.lost_at >= 0;
}

const char* phase_name(int phase) {
    return phase == 1 ? "loader" : phase == 2 ? "modem code" : "";
}

// "erase, modem code": the stage, and which image's turn it is unless the
// stage names it; "erase (2)" when `compact`.
std::string stage_and_phase(const std::string& stage, int phase, bool compact = false) {
    std::string s = escaped(stage);
    if (phase != 0 && stage != phase_name(phase) && stage != "script")
        s += compact ? " (" + std::to_string(phase) + ")" : std::string(", ") + phase_name(phase);
    return s;
}

// The end of a row: the message, with the status before it unless the
// message says it already ("ERROR(25) ...", or success).
std::string end_text(const Run& r) {
    std::string m = escaped(r.message);
    if (r.status == 0 || m.find("(" + std::to_string(r.status) + ")") != std::string::npos)
        return m;
    return std::to_string(r.status) + " " + m;
}

// Cut to `width` columns (ASCII text): the end replaced by "…".
std::string cut(const std::string& text, size_t width) {
    if (text.size() <= width) return text;
    if (width == 0) return "";
    return text.substr(0, width - 1) + kEllipsis;
}

// A line of the table within `width` columns whatever the terminal: cut
// with "…", colour escapes copied and closed.
std::string fit(const std::string& line, size_t width) {
    if (columns(line) <= width) return line;
    std::string out;
    size_t n = 0;
    bool tinted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            size_t end = line.find('m', i);
            if (end == std::string::npos) break;
            out += line.substr(i, end + 1 - i);
            tinted = true;
            i = end;
            continue;
        }
        bool starts = (static_cast<unsigned char>(line[i]) & 0xc0) != 0x80;
        if (starts && n + 1 >= width) break;
        if (starts) ++n;
        out += line[i];
    }
    if (width > 0) out += kEllipsis;
    return tinted ? out + kPlain : out;
}

std::string padded(const std::string& text, size_t width) {
    size_t c = columns(text);
    return c >= width ? text : text + std::string(width - c, ' ');
}

// The bytes every name starts and ends with.
std::pair<size_t, size_t> shared_ends(const std::vector<Unit*>& units) {
    if (units.size() < 2) return {0, 0};
    std::string first = escaped(units[0]->name);
    size_t head = first.size(), tail = first.size();
    for (const Unit* u : units) {
        std::string n = escaped(u->name);
        size_t h = 0;
        while (h < head && h < n.size() && n[h] == first[h]) ++h;
        head = h;
        size_t t = 0;
        while (t < tail && t < n.size() && n[n.size() - 1 - t] == first[first.size() - 1 - t]) ++t;
        tail = t;
    }
    return {head, tail};
}

const char* colour_of(const Unit& u) {
    if (was_lost(u)) return kBoldRed;
    if (u.state == Unit::State::done) return kGreen;
    if (u.state == Unit::State::failed || u.state == Unit::State::refused) return kRed;
    return nullptr;
}

struct Cells {
    const Unit* unit;
    std::string name, port, state, compact_state, time, end;  // end: empty while it runs
};

// Which units get a row when they do not all fit: the running ones first,
// then the failures, then the rest, each in the order started.
int rank(const Unit& u) {
    if (!finished(u)) return 0;
    if (u.state != Unit::State::done) return 1;
    return 2;
}

std::string folded_line(const std::vector<Unit*>& rest) {
    int running = 0, ok = 0, other = 0;
    for (const Unit* u : rest) {
        if (!finished(*u))
            ++running;
        else if (u->state == Unit::State::done)
            ++ok;
        else
            ++other;
    }
    return "+ " + std::to_string(rest.size()) + " more: " + std::to_string(running) + " running, " +
           std::to_string(ok) + " succeeded, " + std::to_string(other) + " failed or refused";
}

std::string counts_line(const std::vector<Unit*>& units) {
    int running = 0, ok = 0, failed = 0, refusals = 0;
    for (const Unit* u : units) {
        if (!finished(*u))
            ++running;
        else if (u->state == Unit::State::done)
            ++ok;
        else if (refused(*u))
            ++refusals;
        else
            ++failed;
    }
    return "running " + std::to_string(running) + ", succeeded " + std::to_string(ok) +
           ", failed " + std::to_string(failed) + ", refused " + std::to_string(refusals);
}

// A port says more than the name only where it is not the name's own path.
bool port_tells_more(const Unit& u) {
    const std::string tail = "/" + u.name;
    return u.port.size() < tail.size() ||
           u.port.compare(u.port.size() - tail.size(), tail.size(), tail) != 0;
}

// The widths of the columns name, port, state and time, and the room left
// for the last one (the bar or the end), for `width` columns.
struct Layout {
    size_t name = 0, port = 0, state = 0, time = 0, last = 0;
    size_t gap = 2;
    bool show_port = false;
};

Layout lay_out(const std::vector<Cells>& rows, size_t usable) {
    Layout l;
    size_t end = 0;
    bool running = false;
    for (const Cells& c : rows) {
        l.name = std::max(l.name, c.name.size());
        l.port = std::max(l.port, c.port.size());
        l.state = std::max(l.state, c.state.size());
        l.time = std::max(l.time, c.time.size());
        end = std::max(end, c.end.size());
        running = running || c.end.empty();
        l.show_port = l.show_port || port_tells_more(*c.unit);
    }
    // Room for the longest it says as a unit goes, so that the columns do
    // not move at each stage where there is room.
    l.state = std::max(l.state, kStateWidth);
    const size_t full_bar = kBarCells + 7;  // "[" cells "] 100%"
    // The end of a finished unit comes first (as far as a long one goes),
    // then a bar of some cells.
    size_t want = std::max(std::min(end, kEndFirst), running ? size_t{12} : size_t{0});
    auto used = [&] {
        size_t n = l.name + l.gap + l.state + l.gap + l.time + l.gap;
        if (l.show_port) n += l.port + l.gap;
        return n;
    };
    if (used() + std::max(std::min(end, kEndFirst), running ? full_bar : 0) > usable) l.gap = 1;
    if (used() + want > usable) l.show_port = false;
    // Shrink in turn: the name to 20 (the part that tells units apart stays),
    // the state to its compact form, the name to 16; below that only on a
    // terminal too narrow for the least of a bar or an end.
    size_t compact = 0;
    for (const Cells& c : rows) compact = std::max(compact, c.compact_state.size());
    auto shrink = [&](size_t& column, size_t floor, size_t least) {
        size_t u = used();
        if (u + least > usable && column > floor)
            column -= std::min(u + least - usable, column - floor);
    };
    shrink(l.name, 20, want);
    shrink(l.state, std::min(compact, size_t{18}), want);
    shrink(l.name, 16, want);
    shrink(l.name, 12, 12);
    shrink(l.state, 10, 12);
    size_t u = used();
    l.last = usable > u ? usable - u : 0;
    return l;
}

std::string bar(const Unit& u, size_t room) {
    if (u.total == 0) return "";  // no bytes counted before the modem code
    int percent = static_cast<int>(std::min(u.sent, u.total) * 100 / u.total);
    std::string p = std::to_string(percent) + "%";
    p = std::string(4 - p.size(), ' ') + p;
    if (room < p.size()) return "";
    if (room < p.size() + 4) return p;
    int cells = static_cast<int>(std::min<size_t>(kBarCells, room - p.size() - 3));
    int filled = percent * cells / 100;
    return "[" + std::string(filled, '#') + std::string(cells - filled, '-') + "] " + p;
}

std::string row(const Cells& c, const Layout& l, bool colour, size_t shared_head,
                size_t shared_tail) {
    const std::string gap(l.gap, ' ');
    std::string s = padded(shortened(c.name, l.name, shared_head, shared_tail), l.name) + gap;
    if (l.show_port) s += padded(shortened(c.port, l.port, 0, 0), l.port) + gap;
    const char* tint = colour ? colour_of(*c.unit) : nullptr;
    std::string state =
        padded(cut(c.state.size() <= l.state ? c.state : c.compact_state, l.state), l.state);
    s += tint != nullptr ? tint + state + kPlain : state;
    s += gap + std::string(l.time - c.time.size(), ' ') + c.time + gap;
    std::string last = c.end.empty() ? bar(*c.unit, l.last) : cut(c.end, l.last);
    s += tint != nullptr && !c.end.empty() ? tint + last + kPlain : last;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a,"b" becomes "a,""b""".
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void terminal_size(int fd, int& width, int& height) {
    winsize w{};
    bool ok = ioctl(fd, TIOCGWINSZ, &w) == 0;
    width = ok && w.ws_col > 0 ? w.ws_col : kDefaultWidth;
    height = ok && w.ws_row > 0 ? w.ws_row : kDefaultHeight;
}

}  // namespace

// ---- the output ----

Output::Output(int fd) : out_(fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        socket_ = true;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // A description of our own: O_NONBLOCK on the shared one would reach
        // the shell, and stay there if we were killed.
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        int again = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (again >= 0) {
            out_ = again;
            reopened_ = true;
        } else {
            poll_first_ = true;
        }
    }
}

Output::~Output() {
    if (reopened_) ::close(out_);
}

bool Output::put(const std::string& text, size_t limit) {
    if (gone_) return true;  // nobody reads: nothing to count as dropped
    if (waiting_.size() - at_ + text.size() > limit) return false;
    waiting_ += text;
    flush();
    return true;
}

void Output::flush() {
    while (at_ < waiting_.size() && !gone_) {
        size_t n = std::min(waiting_.size() - at_, poll_first_ ? kPollChunk : size_t{PIPE_BUF});
        // Whole lines where they fit: a pipe takes up to PIPE_BUF bytes at
        // once or not at all, so its reader never sees a line cut in two.
        size_t nl = waiting_.rfind('\n', at_ + n - 1);
        if (!poll_first_ && nl != std::string::npos && nl >= at_) n = nl + 1 - at_;
        if (poll_first_) {
            pollfd p{out_, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
                if ((p.revents & (POLLERR | POLLHUP)) != 0) gone_ = true;
                break;
            }
        }
        const char* data = waiting_.data() + at_;
        ssize_t w =
            socket_ ? send(out_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL) : write(out_, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (w <= 0) {
            gone_ = true;  // a reader that left: the record still has everything
            break;
        }
        at_ += static_cast<size_t>(w);
    }
    if (gone_ || at_ == waiting_.size()) {
        waiting_.clear();
        at_ = 0;
    } else if (at_ >= kMaxWaiting / 4) {
        waiting_.erase(0, at_);
        at_ = 0;
    }
}

bool Output::drain(double deadline) {
    for (;;) {
        flush();
        if (!pending()) return true;
        double left = deadline - monotonic_seconds();
        if (left <= 0) return false;
        // Bounded: a terminal that was stopped may give no sign when it goes on.
        pollfd p{out_, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(std::ceil(std::min(left, 0.05) * 1000)));
    }
}

// ---- the view ----

View::View(int fd, bool terminal) : out_(fd), fd_(fd), terminal_(terminal) {
    const char* no_colour = getenv("NO_COLOR");
    colour_ = terminal_ && (no_colour == nullptr || *no_colour == '\0');
    if (terminal_) terminal_size(fd_, width_, height_);
}

void View::line(const std::string& text) {
    if (terminal_) {
        // Said above the table at its next redraw.
        if (notes_.size() >= kMaxNotes) {
            ++dropped_;
            ++dropped_total_;
        } else {
            notes_.push_back(text);
        }
        dirty_ = true;
        return;
    }
    if (!out_.put(text + "\n", kMaxWaiting)) {
        ++dropped_;
        ++dropped_total_;
    }
}

void View::say_dropped() {
    if (dropped_ == 0 || !out_.idle()) return;
    long n = dropped_;
    dropped_ = 0;
    line("gev-fleet: " + std::to_string(n) + " lines of output were dropped");
}

void View::event(const Unit& unit, const std::string& kind) {
    if (terminal_) {
        dirty_ = true;
        return;
    }
    if (kind == "bytes") return;  // the bar is the table's; a log gets the stages
    std::string l = plain_line(unit, kind, iso_now());
    l.pop_back();
    line(l);
}

void View::note(const std::string& text) {
    line("gev-fleet: " + escaped(text));
}

void View::flush() {
    out_.flush();
    if (!terminal_) say_dropped();
}

void View::resized() {
    if (terminal_) terminal_size(fd_, width_, height_);
    dirty_ = true;
}

void View::tick(const std::vector<Unit*>& units, bool force) {
    if (!terminal_) return;
    double now = monotonic_seconds();
    bool running = false;
    for (const Unit* u : units) running = running || !finished(*u);
    // Elapsed times move while anything runs: once a second at least.
    if (!force && !dirty_ && !(running && now - drawn_at_ >= 1.0)) return;
    if (!force && now - drawn_at_ < kRedrawSeconds) return;
    out_.flush();
    if (!out_.idle()) return;  // the last one is still going out: the next replaces this one
    draw(units, now);
}

void View::draw(const std::vector<Unit*>& units, double now) {
    if (dropped_ > 0 && notes_.size() < kMaxNotes) {
        notes_.push_back("gev-fleet: " + std::to_string(dropped_) +
                         " lines of output were dropped");
        dropped_ = 0;
    }
    std::string frame;
    if (!cursor_hidden_) {
        frame += "\x1b[?25l";
        cursor_hidden_ = true;
    }
    // Never further up than the screen: a table drawn on a taller one has
    // scrolled out of reach.
    int up = std::min(rows_drawn_, std::max(0, height_ - 1));
    if (up > 0) frame += "\r\x1b[" + std::to_string(up) + "A";
    for (const std::string& n : notes_) frame += cut(n, std::max(1, width_ - 1)) + "\x1b[K\n";
    notes_.clear();
    std::vector<std::string> lines = table(units, width_, height_, now, colour_);
    for (const std::string& l : lines) frame += l + "\x1b[K\n";
    frame += "\x1b[J";  // a shorter table than the last leaves nothing below
    rows_drawn_ = static_cast<int>(lines.size());
    out_.put(frame, SIZE_MAX);
    drawn_at_ = now;
    dirty_ = false;
}

void View::close(const std::vector<Unit*>& units, const std::string& summary) {
    const double deadline = monotonic_seconds() + kCloseSeconds;
    std::string end;
    if (terminal_) {
        // The last table only once the one before it is out, so the cursor
        // goes back to where that one began.
        if (out_.drain(deadline)) draw(units, monotonic_seconds());
        end += "\x1b[?25h";
        if (!units.empty()) end += "\a";  // all done: heard across the room
        cursor_hidden_ = false;
    }
    end += summary;
    if (dropped_total_ > 0)
        end += "gev-fleet: " + std::to_string(dropped_total_) + " lines of output were dropped\n";
    out_.put(end, SIZE_MAX);
    out_.drain(deadline);
}

// ---- the pieces ----

std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

size_t columns(const std::string& line) {
    size_t n = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            i += 2;
            while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
            continue;
        }
        if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80) ++n;
    }
    return n;
}

std::string shortened(const std::string& name, size_t width, size_t shared_head,
                      size_t shared_tail) {
    if (name.size() <= width) return name;
    if (width == 0) return "";
    if (width == 1) return kEllipsis;
    size_t n = name.size();
    shared_head = std::min(shared_head, n);
    shared_tail = std::min(shared_tail, n - shared_head);
    // What sets it apart, and everything after it (a by-id name's serial and
    // its short "-if00-port0"): kept whole when there is room for it and a
    // little of the start.
    size_t apart = shared_head;
    if (apart > 0 && apart < n - shared_tail && n - apart + 4 <= width) {
        size_t room = width - 1 - (n - apart);
        size_t head = room >= 12 ? room / 3 : 0;
        size_t before = room - head;  // what comes just before the part that differs
        return name.substr(0, head) + kEllipsis + name.substr(apart - before);
    }
    if (apart > 0 && apart < n - shared_tail && n - shared_tail - apart + 2 <= width) {
        // Only the part that differs, and as much around it as fits.
        size_t core = n - shared_tail - apart;
        size_t room = width - 2 - core;
        size_t before = std::min(apart, room);
        size_t after = room - before;
        return kEllipsis + name.substr(apart - before, before + core + after) + kEllipsis;
    }
    // A third of the start, the rest of the room for the end (where serials
    // and numbers are).
    size_t head = (width - 1) / 3;
    return name.substr(0, head) + kEllipsis + name.substr(n - (width - 1 - head));
}

namespace {

std::string state_body(const Unit& u, bool compact) {
    if (u.waiting_serial) return "waiting for its serial";
    if (was_lost(u)) {
        std::string where = u.lost_stage.empty() ? u.stage : u.lost_stage;
        return where.empty() ? "LOST" : "LOST: " + stage_and_phase(where, u.phase, compact);
    }
    if (refused(u)) return "refused";
    switch (u.state) {
        case Unit::State::done:
            return "done";
        case Unit::State::failed:
            return u.stage.empty() ? "failed"
                                   : "failed: " + stage_and_phase(u.stage, u.phase, compact);
        default:
            return u.stage.empty() ? "starting" : stage_and_phase(u.stage, u.phase, compact);
    }
}

}  // namespace

std::string state_text(const Unit& u, bool compact) {
    // A second try says so before what it does.
    std::string body = state_body(u, compact);
    return u.run.attempt > 1 ? "try " + std::to_string(u.run.attempt) + ": " + body : body;
}

std::vector<std::string> table(const std::vector<Unit*>& units, int width, int rows, double now,
                               bool colour) {
    const size_t usable = static_cast<size_t>(std::max(width, 2) - 1);
    const size_t lines = static_cast<size_t>(std::max(rows - 1, 1));  // the counts' line too
    std::vector<Unit*> shown = units, rest;
    if (units.size() + 1 > lines) {
        std::stable_sort(shown.begin(), shown.end(),
                         [](const Unit* a, const Unit* b) { return rank(*a) < rank(*b); });
        size_t keep = lines >= 2 ? lines - 2 : 0;  // and a line for the rest
        rest.assign(shown.begin() + static_cast<long>(std::min(keep, shown.size())), shown.end());
        shown.resize(std::min(keep, shown.size()));
    }
    std::vector<Cells> cells;
    for (const Unit* u : shown) {
        Cells c{u, escaped(u->name), escaped(u->port), state_text(*u), state_text(*u, true), "",
                ""};
        double elapsed = finished(*u) ? u->run.seconds : now - u->begun;
        c.time = format("%5.1fs", std::max(0.0, elapsed));
        if (finished(*u)) c.end = end_text(u->run);
        cells.push_back(c);
    }
    Layout l = lay_out(cells, usable);
    auto [head, tail] = shared_ends(units);
    std::vector<std::string> out;
    for (const Cells& c : cells) out.push_back(fit(row(c, l, colour, head, tail), usable));
    if (!rest.empty() && lines >= 2) out.push_back(cut(folded_line(rest), usable));
    out.push_back(cut(counts_line(units), usable));
    return out;
}

std::string plain_line(const Unit& unit, const std::string& kind, const std::string& time) {
    // Word by word: g++ 12 warns falsely (-Wrestrict) on a literal + a temporary.
    std::string line = time;
    for (const std::string& word : {escaped(unit.name), escaped(unit.port), kind})
        line += ' ' + word;
    if ((kind == "start" || kind == "end") && unit.run.attempt > 1)
        line += " try " + std::to_string(unit.run.attempt);
    if (kind == "start" && !unit.run.serial.empty()) line += " serial " + escaped(unit.run.serial);
    if (kind == "stage") line += ' ' + stage_and_phase(unit.stage, unit.phase);
    if (kind == "lost") line += " during " + stage_and_phase(unit.lost_stage, unit.phase);
    if (kind == "end") {
        for (const std::string& word :
             {std::to_string(unit.run.status), format("%.1fs", unit.run.seconds),
              escaped(unit.run.message)})
            line += ' ' + word;
        if (!unit.run.trace.empty()) line += " trace " + escaped(unit.run.trace);
    }
    return line + "\n";
}

std::string summary(const std::vector<Run>& runs) {
    int ok = 0, failed = 0, refusals = 0;
    std::map<int, std::pair<int, std::string>> by_status;  // status -> count, a message
    std::vector<double> times;
    std::set<std::string> units;
    std::string which;
    for (const Run& r : runs) {
        units.insert(r.serial.empty() ? "unit " + r.unit : "serial " + r.serial);
        if (r.status != kRefusedStatus) times.push_back(r.seconds);
        if (r.status == 0) {
            ++ok;
            continue;
        }
        ++(r.status == kRefusedStatus ? refusals : failed);
        auto& f = by_status[r.status];
        ++f.first;
        if (f.second.empty()) f.second = escaped(r.message);
        which += "  failed: " + escaped(r.unit) + " (" + escaped(r.port) +
                 "): " + std::to_string(r.status) + " " + escaped(r.message) + "\n";
    }
    std::string s = "units " + std::to_string(units.size());
    if (runs.size() != units.size()) s += " in " + std::to_string(runs.size()) + " runs";
    s += ", succeeded " + std::to_string(ok) + ", failed " + std::to_string(failed) + ", refused " +
         std::to_string(refusals) + ", median time ";
    s += times.empty() ? std::string("- (nothing flashed)") : format("%.1f s", median(times));
    s += "\n";
    for (const auto& [status, f] : by_status)
        s += "  status " + std::to_string(status) + ": " + std::to_string(f.first) + " (" +
             f.second + ")\n";
    return s + which;
}

std::string csv(const std::vector<Run>& runs) {
    std::string s =
        "id,port,unit,started,seconds,rate,status,message,modem_id,firmware,trace,serial,station,"
        "operator,session,try,script,answers\r\n";
    for (const Run& r : runs) {
        for (const std::string& field :
             {std::to_string(r.id), csv_field(r.port), csv_field(r.unit), csv_field(r.started),
              format("%.3f", r.seconds), std::to_string(r.rate), std::to_string(r.status),
              csv_field(r.message), csv_field(r.modem_id), csv_field(r.firmware),
              csv_field(r.trace), csv_field(r.serial), csv_field(r.station),
              csv_field(r.operator_name), csv_field(r.session), std::to_string(r.attempt),
              csv_field(r.script)})
            s += field + ",";
        s += csv_field(r.answers) + "\r\n";
    }
    return s;
}

}  // namespace fleet
