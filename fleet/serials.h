// A unit's own serial number: given per slot (on the command line or in a
// file), or typed or scanned before it is flashed. A scan and a unit are
// paired so that a mix-up stops the units it concerns and says so, never
// records one unit's serial against another.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fleet {

// A file of slots and serials: one "SLOT SERIAL" (or SLOT=SERIAL) a line,
// `#` comments and blank lines skipped. A slot or a serial named twice is
// refused with its line.
bool read_serials_file(const std::string& path, std::map<std::string, std::string>& out,
                       std::string& error);
// The --serial PORT=SERIAL words into `out`; a port given twice is refused.
bool take_serial_words(const std::vector<std::string>& words,
                       std::map<std::string, std::string>& out, std::string& error);

// Whether `serial` is one the station takes: printable, at most 64 bytes, and
// matching `pattern` (ECMAScript, the whole serial) when one is given. False
// with the reason.
bool serial_ok(const std::string& serial, const std::string& pattern, std::string& why);

// The pairing of scans with the adapters of a watched folder. The rule:
// - a scan arms the next adapter to appear, for `seconds`; a scan that no
//   adapter takes in that time is dropped and said;
// - an adapter that appears with no scan armed waits, shown as waiting for
//   its serial; the next scan is its;
// - two scans before an adapter: both dropped (which is whose cannot be
//   told), said; scan again;
// - a second adapter while one waits or while one scan is armed for both:
//   both adapters are stopped (refused, nothing flashed) and said; plug them
//   again one at a time;
// - an adapter unplugged while it waits goes, said.
class Pairing {
  public:
    struct Action {
        enum class Kind { start, refuse, say } kind;
        std::string entry;   // start, refuse
        std::string serial;  // start
        std::string text;    // refuse: the message; say: the line
    };

    explicit Pairing(double seconds) : seconds_(seconds) {}
    std::vector<Action> scanned(const std::string& serial, double now);
    // Entries that settled in one round come together: two of them with one
    // scan is a mix-up.
    std::vector<Action> appeared(const std::vector<std::string>& entries, double now);
    std::vector<Action> vanished(const std::string& entry);
    std::vector<Action> tick(double now);
    // When the armed scan expires, or -1.
    double next_deadline() const { return armed_.empty() ? -1 : armed_at_ + seconds_; }
    const std::string& waiting() const { return waiting_; }
    const std::string& armed() const { return armed_; }

  private:
    void tick_into(std::vector<Action>& out, double now);
    double seconds_;
    std::string armed_;  // a scan waiting for its adapter
    double armed_at_ = 0;
    std::string waiting_;  // an adapter waiting for its scan
};

}  // namespace fleet
