// The record's journal: each gev-fleet session appends its units' lines to a
// file of its own in the folder DATABASE.journal/ beside the database, one
// JSON object a line, each made durable (fdatasync) before the row is
// offered to SQLite. The session holds the file with flock while it runs; a
// file whose lock can be taken belongs to a session that has ended, and its
// rows are moved into the database by the next one (record.cpp).
#pragma once

#include <string>
#include <vector>

#include "fleet/record.h"

namespace fleet {

// One line of a journal: a unit that began, or a finished unit's row. `entry`
// names the unit across every session on the database (SESSION/NUMBER).
struct Entry {
    enum class Kind { begin, row };
    Kind kind = Kind::row;
    std::string entry;
    Run run;
};

std::string journal_folder(const std::string& database);
std::string journal_line(const Entry& e);
// False for a line that is not one of ours (a torn last line, say).
bool parse_journal_line(const std::string& line, Entry& e);

// This session's journal.
class Journal {
  public:
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal() { keep(); }

    // Makes the folder and a new journal in it, held for this session, with
    // room set aside so that rows can still be written when the disk fills.
    bool create(const std::string& folder, const std::string& database, std::string& error);
    // Appends the lines and makes them durable; on failure nothing of them
    // stays in the file.
    bool append(const std::vector<std::string>& lines, std::string& error);
    // Removes the file (every row is in the database) and lets it go.
    void remove();
    // Lets the file go as it is, for the next session to move in.
    void keep();
    const std::string& path() const { return path_; }
    const std::string& session() const { return session_; }

  private:
    int fd_ = -1;
    long long size_ = 0, reserved_ = 0;
    std::string path_, folder_, session_;
};

// A journal of an ended session, held (flock) until release or remove.
struct Ended {
    std::string path;
    int fd = -1;
    std::vector<Entry> entries;
    int bad_lines = 0;  // lines that were not ours
    void remove();
    void release();
};

// The journals in `folder` whose sessions have ended; files left half-made
// by a session that ended while making one are removed.
std::vector<Ended> take_ended(const std::string& folder);
// Whether `folder` holds a journal of a session that has ended.
bool has_ended(const std::string& folder);

}  // namespace fleet
