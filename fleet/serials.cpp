// Serial sources and the pairing of scans with adapters (serials.h).
#include "fleet/serials.h"

#include <fstream>
#include <regex>
#include <set>

namespace fleet {

namespace {

// A string of blanks alone gives an empty one. The carriage return that getline leaves from a CRLF
// file is cut here as well.
std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b + 1 - a);
}

}  // namespace

// On false, `out` still holds the pairs from the lines before the bad one.
bool read_serials_file(const std::string& path, std::map<std::string, std::string>& out,
                       std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the serials file " + path;
        return false;
    }
    std::set<std::string> serials;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::string t = trimmed(line);
        if (t.empty() || t[0] == '#') continue;
        // SLOT SERIAL; SLOT=SERIAL at the last '=' (a slot may hold one).
        size_t cut = t.find_first_of(" \t");
        // A blank wins over '=': "a=b X1" becomes slot "a=b" and serial "X1". The '=' counts only
        // in a line with no blank inside, so "a=b=X1" splits the same way.
        if (cut == std::string::npos) cut = t.rfind('=');
        // With neither separator the whole line is the slot and the serial stays empty, which the
        // check below refuses.
        std::string slot = cut == std::string::npos ? t : trimmed(t.substr(0, cut));
        std::string serial = cut == std::string::npos ? "" : trimmed(t.substr(cut + 1));
        std::string where = path + ": line " + std::to_string(number) + ": ";
        if (slot.empty() || serial.empty()) {
            error = where + "give SLOT SERIAL";
            return false;
        }
        if (out.count(slot) != 0) {
            error = where + "the slot " + slot + " is named twice";
            return false;
        }
        // `out` is keyed by slot and cannot show a repeated serial, so the set does; insert checks
        // and records in one call.
        if (!serials.insert(serial).second) {
            error = where + "the serial " + serial + " is named twice";
            return false;
        }
        out[slot] = serial;
    }
    return true;
}

bool take_serial_words(const std::vector<std::string>& words,
                       std::map<std::string, std::string>& out, std::string& error) {
    std::set<std::string> serials;
    // Starts from the serials already in `out`, so a word cannot give one of them to a second
    // port.
    for (const auto& [slot, serial] : out) serials.insert(serial);
    for (const std::string& w : words) {
        size_t eq = w.rfind('=');
        std::string port = w.substr(0, eq), serial = w.substr(eq + 1);
        if (out.count(port) != 0) {
            error = "--serial " + w + ": " + port + " has a serial already";
            return false;
        }
        if (!serials.insert(serial).second) {
            error = "--serial " + w + ": the serial " + serial + " is given for another port";
            return false;
        }
        out[port] = serial;
    }
    return true;
}

bool serial_ok(const std::string& serial, const std::string& pattern, std::string& why) {
    if (serial.empty() || serial.size() > 64) {
        why = "a serial is 1 to 64 characters";
        return false;
    }
    for (unsigned char c : serial) {
        // Takes '!' to '~'; the space, control characters and each byte of a non-ASCII UTF-8
        // character fall outside.
        if (c < 0x21 || c > 0x7e) {
            why = "a serial is printable ASCII without spaces";
            return false;
        }
    }
    if (pattern.empty()) return true;
    try {
        // regex_match wants the whole serial: "[0-9]{4}" takes "1234" but not "12345". A malformed
        // pattern throws while the regex is built, and comes back as a reason instead of an
        // exception.
        if (std::regex_match(serial, std::regex(pattern))) return true;
    } catch (const std::regex_error&) {
        why = "the serial pattern " + pattern + " is no regular expression";
        return false;
    }
    why = "it does not match the station's serial pattern " + pattern;
    return false;
}

// At most one of waiting_ and armed_ is set at a time: a scan is armed only when no adapter waits,
// and an adapter waits only when no scan is armed.
std::vector<Pairing::Action> Pairing::scanned(const std::string& serial, double now) {
    std::vector<Action> out;
    if (!waiting_.empty()) {
        out.push_back({Action::Kind::start, waiting_, serial, ""});
        waiting_.clear();
        return out;
    }
    if (!armed_.empty()) {
        out.push_back({Action::Kind::say, "", "",
                       "two serials scanned (" + armed_ + ", " + serial +
                           ") before an adapter came: both dropped, as which is whose cannot be "
                           "told; scan one again, then plug its adapter"});
        armed_.clear();
        return out;
    }
    armed_ = serial;
    armed_at_ = now;
    out.push_back({Action::Kind::say, "", "",
                   "serial " + serial + " scanned: plug its adapter (the next to appear)"});
    return out;
}

std::vector<Pairing::Action> Pairing::appeared(const std::vector<std::string>& entries,
                                               double now) {
    std::vector<Action> out;
    // Expiry comes first, so an adapter that appears at or after the deadline is not given the old
    // scan's serial; it waits for a new one.
    tick_into(out, now);
    std::vector<std::string> all = entries;
    // The waiting adapter is counted with the new ones: one waiting and one new make two, and both
    // are refused below.
    if (!waiting_.empty()) all.insert(all.begin(), waiting_);
    if (all.size() > 1) {
        std::string names;
        for (const std::string& e : all) names += (names.empty() ? "" : ", ") + e;
        std::string why = "gev-fleet: " + std::to_string(all.size()) + " adapters (" + names +
                          ") came for " +
                          (armed_.empty() ? std::string("no serial") : "the one serial " + armed_) +
                          ": which is whose cannot be told, none is flashed; plug them again one "
                          "at a time, each after its scan";
        // Each adapter gets its own refusal with the same text, and clearing both states makes the
        // next scan or adapter start afresh.
        for (const std::string& e : all) out.push_back({Action::Kind::refuse, e, "", why});
        waiting_.clear();
        armed_.clear();
        return out;
    }
    if (all.empty()) return out;
    if (!armed_.empty()) {
        out.push_back({Action::Kind::start, all[0], armed_, ""});
        armed_.clear();
        return out;
    }
    waiting_ = all[0];
    out.push_back({Action::Kind::say, "", "", all[0] + " waits for its serial: scan it"});
    return out;
}

std::vector<Pairing::Action> Pairing::vanished(const std::string& entry) {
    std::vector<Action> out;
    // An adapter that was not waiting gives no action, and an armed scan stays armed.
    if (entry == waiting_) {
        waiting_.clear();
        out.push_back(
            {Action::Kind::say, "", "", entry + " was unplugged while it waited for its serial"});
    }
    return out;
}

std::vector<Pairing::Action> Pairing::tick(double now) {
    std::vector<Action> out;
    tick_into(out, now);
    return out;
}

void Pairing::tick_into(std::vector<Action>& out, double now) {
    // Uses the same sum as next_deadline(), so a tick exactly at that time already drops the scan:
    // armed at 100 with 30 seconds, it holds at 129.9 and goes at 130.
    if (armed_.empty() || now < armed_at_ + seconds_) return;
    out.push_back({Action::Kind::say, "", "",
                   "serial " + armed_ + " was scanned and no adapter came within " +
                       std::to_string(static_cast<int>(seconds_)) + " s: dropped; scan it again"});
    armed_.clear();
}

}  // namespace fleet
