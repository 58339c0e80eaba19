// What a person sees: on a terminal a live table of the units, redrawn in
// place; otherwise one timestamped line per event. Then the summary. None of
// it ever blocks the loop: what the output cannot take now waits in a
// bounded buffer, and past the bound plain lines are dropped and counted.
#pragma once

#include <string>
#include <vector>

#include "fleet/record.h"
#include "fleet/unit.h"

namespace fleet {

// Writes to a descriptor without ever blocking, and without changing the
// descriptor's own flags (a terminal's are shared with the shell): a pipe or
// a terminal is opened again non-blocking through /proc/self/fd, a socket is
// sent to with MSG_DONTWAIT, a file is written as it is (it never waits on a
// reader). Where none of that works, a write waits for poll to give room.
class Output {
  public:
    explicit Output(int fd);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    int fd() const { return out_; }
    // Queues `text` unless `limit` bytes wait already; false when it is dropped.
    bool put(const std::string& text, size_t limit);
    // Writes what it can now.
    void flush();
    bool idle() const { return at_ == waiting_.size(); }
    // Bytes wait that a reader may still take.
    bool pending() const { return !idle() && !gone_; }
    // Flushes until nothing waits or `deadline` (monotonic seconds) passes.
    bool drain(double deadline);

  private:
    int out_;
    bool reopened_ = false, socket_ = false, poll_first_ = false;
    bool gone_ = false;  // the reader left: what waits is thrown away
    std::string waiting_;
    size_t at_ = 0;  // what of `waiting_` went out
};

class View {
  public:
    // `fd` is where it all goes (standard output).
    View(int fd, bool terminal);
    bool terminal() const { return terminal_; }
    // A unit started, changed stage, sent more bytes, lost its device or
    // ended ("start", "stage", "bytes", "lost", "end"): a line in plain mode
    // (not for bytes), a redraw due on a terminal.
    void event(const Unit& unit, const std::string& kind);
    // A line of gev-fleet's own for the person watching ("stopping: ...").
    void note(const std::string& line);
    // Output waits while the fd cannot take it: the loop wakes while
    // pending() and then calls flush().
    int fd() const { return out_.fd(); }
    bool pending() const { return out_.pending(); }
    void flush();
    // Draws the table when one is due and 100 ms have passed since the last;
    // while the last one is still going out, this one is skipped.
    void tick(const std::vector<Unit*>& units, bool force);
    // The terminal's size changed (SIGWINCH).
    void resized();
    // The last table as it stands, the cursor back, a bell, then `summary`;
    // waits a few seconds at most for it to go out.
    void close(const std::vector<Unit*>& units, const std::string& summary);

  private:
    void line(const std::string& text);
    void say_dropped();
    void draw(const std::vector<Unit*>& units, double now);

    Output out_;
    int fd_;
    bool terminal_;
    bool colour_ = false;
    int width_ = 0, height_ = 0;
    bool dirty_ = false;
    bool cursor_hidden_ = false;
    double drawn_at_ = -1;
    int rows_drawn_ = 0;
    std::vector<std::string> notes_;  // on a terminal: said above the next table
    long dropped_ = 0;                // lines dropped since the last time it was said
    long dropped_total_ = 0;
};

// The pieces, for the tests.

// `text` with every byte that is not printable ASCII written as \n, \r, \t
// or \xNN, so that no unit's text can move the cursor or change the screen.
std::string escaped(const std::string& text);
// What a unit is doing or how it ended: "erase, loader", "failed: verify,
// modem code", "LOST: erase, modem code", "done", "refused"; with
// `compact` the phase is its number ("failed: erase (2)").
std::string state_text(const Unit& unit, bool compact = false);
// The table's lines for a terminal `width` columns wide and `rows` high (no
// line reaches the last column, and there are at most rows - 1 of them),
// at monotonic time `now`; with colour escapes when `colour`.
std::vector<std::string> table(const std::vector<Unit*>& units, int width, int rows, double now,
                               bool colour);
// Columns a line takes on a terminal: colour escapes take none, "…" one.
size_t columns(const std::string& line);
// `name` cut to `width` columns in the middle, keeping the `shared_head`
// and `shared_tail` it has in common with the other units' names as far as
// there is room and what sets it apart from them always.
std::string shortened(const std::string& name, size_t width, size_t shared_head,
                      size_t shared_tail);
// The plain line of `kind` for `unit` at `time`, with its newline.
std::string plain_line(const Unit& unit, const std::string& kind, const std::string& time);

// Runs and units (distinct names) apart, succeeded, failed and refused
// (status 2: nothing was flashed) apart, the median time of the runs that
// were not refused, the failures by status, and which units failed.
std::string summary(const std::vector<Run>& runs);
// Every row, a header first, every column of Run; fields quoted as RFC 4180
// has it.
std::string csv(const std::vector<Run>& runs);

}  // namespace fleet
