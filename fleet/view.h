// What a person sees: on a terminal a live table of the units, redrawn in
// place; otherwise one timestamped line per event. Then the summary.
#pragma once

#include <string>
#include <vector>

#include "fleet/record.h"
#include "fleet/unit.h"

namespace fleet {

class View {
  public:
    // `fd` is where it all goes (standard output).
    View(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}
    bool terminal() const { return terminal_; }
    // A unit started, changed stage, sent more bytes, lost its device or
    // ended ("start", "stage", "bytes", "lost", "end"): a line in plain mode
    // (not for bytes), a redraw due on a terminal.
    void event(const Unit& unit, const std::string& kind);
    // A line of gev-fleet's own for the person watching ("stopping: ...").
    void note(const std::string& line);
    // Output waits while the fd cannot take it: the loop waits for the fd to
    // be writable while pending() and then calls flush().
    int fd() const { return fd_; }
    bool pending() const { return false; }
    void flush();
    // Draws the table when one is due and 100 ms have passed since the last.
    void tick(const std::vector<Unit*>& units, bool force);
    // The terminal's size changed (SIGWINCH).
    void resized() { dirty_ = true; }
    // The last table as it stands, the cursor back, then `summary`.
    void close(const std::vector<Unit*>& units, const std::string& summary);

  private:
    int fd_;
    bool terminal_;
    bool dirty_ = false;
    bool cursor_hidden_ = false;
    double drawn_at_ = 0;
    int rows_drawn_ = 0;
};

// units, succeeded, failed by status, median time, and which units failed.
std::string summary(const std::vector<Run>& runs);
// Every row, a header first; fields quoted as RFC 4180 has it.
std::string csv(const std::vector<Run>& runs);

}  // namespace fleet
