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
    explicit View(bool terminal) : terminal_(terminal) {}
    bool terminal() const { return terminal_; }
    // A unit started, changed stage, sent more bytes or ended: a line in
    // plain mode (not for bytes), a redraw due on a terminal.
    void event(const Unit& unit, const std::string& kind);
    // Draws the table when one is due and 100 ms have passed since the last.
    void tick(const std::vector<Unit*>& units, bool force);
    // Leaves the table as it stands and puts the cursor back.
    void close(const std::vector<Unit*>& units);

  private:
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
