// Reading a wire trace: each line parsed into an event, a bad line named.
#include "trace/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <limits>

#include "wire/file_kind.h"

namespace gevtrace {

namespace {

// Splits at blanks; the trace has single blanks, but a file edited by hand
// may not, and that is no reason to refuse it.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Blanks at the end of the line leave i at start, and no empty word is added for them.
        if (i > start) words.emplace_back(line, start, i - start);
    }
    return words;
}

// A word of a bad line as an error message shows it: escaped, and cut
// short, so that a binary line puts nothing raw on the terminal.
std::string quoted(const std::string& text, size_t longest) {
    std::string q = "'";
    size_t shown = 0;
    for (char c : text) {
        // The limit counts bytes of the text, not characters shown: an escaped byte takes up to
        // four, so 24 binary bytes can fill 96 columns. A text of exactly the limit gets no dots.
        if (shown++ == longest) {
            q += "...";
            break;
        }
        auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            q += '\\';
            q += c;
        } else if (u >= 0x20 && u < 0x7F) {
            q += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            q += hex;
        }
    }
    return q + "'";
}

std::string word(const std::string& text) {
    return quoted(text, 24);
}

// The latest time an Event holds: 9,223,372,036.854775807 s.
constexpr Nanos kLatest = std::numeric_limits<Nanos>::max();

// SECONDS.NANOSECONDS with exactly nine decimals, up to kLatest.
bool parse_time(const std::string& text, Nanos& at) {
    // At most 12 digits before the point and exactly 9 after it keep both sums below far within 64
    // bits, so only the final combination can overflow.
    size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 12 || text.size() - dot - 1 != 9) {
        return false;
    }
    Nanos whole = 0, fraction = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == dot) continue;
        char c = text[i];
        // This also refuses a second point and a sign, so a parsed time is never negative.
        if (c < '0' || c > '9') return false;
        Nanos& n = i < dot ? whole : fraction;
        n = n * 10 + (c - '0');
    }
    // Tested by division, because whole * kSecond + fraction could itself overflow. With
    // 9223372036 whole seconds, a fraction of 854775807 still passes, while 854775808 brings the
    // quotient down to 9223372035 and the time is refused.
    if (whole > (kLatest - fraction) / kSecond) return false;
    at = whole * kSecond + fraction;
    return true;
}

bool parse_hex_byte(const std::string& text, uint8_t& byte) {
    if (text.size() != 2) return false;
    unsigned value = 0;
    for (char c : text) {
        // Each digit moves the one before it up four bits: for 1f, value goes from 1 to 0x10 and
        // then to 0x1F. Both cases of letter are taken.
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= c - '0';
        } else if (c >= 'A' && c <= 'F') {
            value |= c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            value |= c - 'a' + 10;
        } else {
            return false;
        }
    }
    byte = static_cast<uint8_t>(value);
    return true;
}

// A UART rate: 115,200 / divisor for a divisor from 1 to 65,535.
bool parse_rate(const std::string& text, uint32_t& rate) {
    // Six digits are enough for 115200 and keep the sum far from overflow. The rate is stored only
    // once the whole word has passed.
    if (text.empty() || text.size() > 6) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 115200) return false;
    rate = value;
    return true;
}

// A count of bytes a device took or held: at most its kernel's buffer, and
// far below what an int holds.
bool parse_count(const std::string& text, int& count) {
    // Seven digits give at most 9,999,999. Zero is accepted here; a caller that cannot take it has
    // to check for itself, as wrote_line does.
    if (text.empty() || text.size() > 7) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    count = value;
    return true;
}

bool parse_com(const std::string& text, int& com) {
    if (text.size() != 4 || text.compare(0, 3, "COM") != 0 || text[3] < '1' || text[3] > '4') {
        return false;
    }
    com = text[3] - '0';
    return true;
}

bool is_owner(const std::string& w) {
    return w == "bios" || w == "program";
}

// One line into `e`; false with what is wrong in `why`.
namespace {

using Words = std::vector<std::string>;

// Here and in the functions below, w[0] is the time and w[1] the word that chose the function. The
// word count is tested first, since the indexes after it rely on it.
bool vector_line(const Words& w, Event& e, std::string& why) {
    e.kind = Event::Kind::vector;
    if (w.size() != 6 || !parse_hex_byte(w[2], e.byte) || !is_owner(w[3]) || w[4] != "->" ||
        !is_owner(w[5])) {
        why = "a vector line is 'vector NN bios|program -> bios|program'";
        return false;
    }
    e.from = w[3];
    e.to = w[5];
    return true;
}

bool mask_line(const Words& w, Event& e, std::string& why) {
    e.kind = Event::Kind::mask;
    // Parsed only to check that they are hex bytes; the event keeps both masks as the text the
    // line had.
    uint8_t before = 0, after = 0;
    if (w.size() != 5 || !parse_hex_byte(w[2], before) || w[3] != "->" ||
        !parse_hex_byte(w[4], after)) {
        why = "a mask line is 'mask XX -> XX'";
        return false;
    }
    e.from = w[2];
    e.to = w[4];
    return true;
}

bool rate_line(const Words& w, Event& e, std::string& why) {
    e.kind = Event::Kind::rate;
    if (w.size() == 4 && parse_rate(w[3], e.rate)) return true;
    why = "a rate line is 'COMn rate BPS'";
    return false;
}

bool wrote_line(const Words& w, Event& e, std::string& why) {
    e.kind = Event::Kind::wrote;
    // Nothing queued is a valid state of the device, but a write of no bytes is refused.
    if (w.size() == 6 && w[4] == "queued" && parse_count(w[3], e.count) &&
        parse_count(w[5], e.queued) && e.count != 0)
        return true;
    why = "a wrote line is 'COMn wrote N queued N'";
    return false;
}

// COMn tx|rx XX BPS, and after a received byte what the UART read and an overrun.
bool byte_line(const Words& w, Event& e, std::string& why) {
    // port_line calls this for tx and rx only, so whatever is not tx is rx.
    e.kind = w[2] == "tx" ? Event::Kind::tx : Event::Kind::rx;
    if (w.size() < 5 || !parse_hex_byte(w[3], e.byte) || !parse_rate(w[4], e.rate)) {
        why = "a byte line is 'COMn " + w[2] + " XX BPS'";
        return false;
    }
    // Without a got word the UART read the byte as sent, so both fields agree unless the line says
    // otherwise.
    e.got = e.byte;
    // Words 0 to 4 are the time, port, direction, byte and rate. From here i steps over the
    // optional words, which must come in the order got, overrun.
    size_t i = 5;
    if (e.kind == Event::Kind::rx && i < w.size() && w[i] == "got") {
        if (i + 1 >= w.size() || !parse_hex_byte(w[i + 1], e.got)) {
            why = "'got' needs the byte the UART read";
            return false;
        }
        i += 2;
    }
    if (e.kind == Event::Kind::rx && i < w.size() && w[i] == "overrun") {
        e.overrun = true;
        ++i;
    }
    // Any word left over makes the line bad, including got or overrun on a tx line, since only rx
    // steps over them.
    if (i == w.size()) return true;
    why = word(w[i]) + " after the byte is not understood";
    return false;
}

// What follows a COM port's name.
bool port_line(const Words& w, Event& e, std::string& why) {
    if (w.size() < 3) {
        why = "nothing after " + w[1];  // a COM name, checked
        return false;
    }
    if (w[2] == "rate") return rate_line(w, e, why);
    if (w[2] == "wrote") return wrote_line(w, e, why);
    if (w[2] == "tx" || w[2] == "rx") return byte_line(w, e, why);
    why = word(w[2]) + " is neither tx, rx, rate nor wrote";
    return false;
}

}  // namespace

// On false, e may be partly filled and must not be used; parse drops it.
bool parse_line(const std::string& line, Event& e, std::string& why) {
    Words w = words_of(line);
    if (w.size() < 2) {
        why = "not a trace line";
        return false;
    }
    if (!parse_time(w[0], e.at)) {
        why = word(w[0]) + " is not a time (seconds with nine decimals, at most " +
              seconds_text(kLatest) + ")";
        return false;
    }
    if (w[1] == "vector") return vector_line(w, e, why);
    if (w[1] == "mask") return mask_line(w, e, why);
    if (parse_com(w[1], e.com)) return port_line(w, e, why);
    why = word(w[1]) + " is neither COM1-COM4, vector nor mask";
    return false;
}

// cut is text that ends without a newline; end means there was nothing more to read.
enum class Got { line, cut, too_long, end };

// The next line without its newline, reading no more than kLongestLine + 1
// bytes of it.
Got next_line(std::streambuf& in, std::string& line) {
    line.clear();
    for (;;) {
        int c = in.sbumpc();
        // A newline just before the end of the stream leaves line empty here, so a trace that ends
        // whole gives end and not cut.
        if (c == std::char_traits<char>::eof()) return line.empty() ? Got::end : Got::cut;
        if (c == '\n') return Got::line;
        // Tested after the newline, so a line of exactly kLongestLine bytes is still accepted and
        // one more byte makes it too long. A carriage return counts towards the length.
        if (line.size() == kLongestLine) return Got::too_long;
        line.push_back(static_cast<char>(c));
    }
}

}  // namespace

bool parse(std::istream& in, std::vector<Event>& events, std::string& error, int* cut) {
    events.clear();
    if (cut != nullptr) *cut = 0;
    std::streambuf* source = in.rdbuf();
    if (source == nullptr) return true;
    std::string line;
    int number = 0;
    // Times cannot be negative, so the first line passes the order check whatever its time.
    Nanos last = 0;
    for (;;) {
        Got got = next_line(*source, line);
        if (got == Got::end) break;
        ++number;
        const std::string at = "line " + std::to_string(number) + ": ";
        // The cut line must not reach parse_line, which could accept it with a wrong value: a rate
        // of 115200 cut after four digits reads as a valid 1152.
        if (got == Got::cut) {
            if (cut != nullptr) *cut = number;
            break;
        }
        if (got == Got::too_long) {
            error = at + "longer than any trace line can be (over " + std::to_string(kLongestLine) +
                    " bytes), starting " + quoted(line, 40);
            return false;
        }
        // Lines ending in CR LF are accepted. A blank line is not: it has no words, and parse_line
        // refuses it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Event e;
        e.line = number;
        std::string why;
        if (!parse_line(line, e, why)) {
            error = at + why + ", in " + quoted(line, 60);
            return false;
        }
        // Equal times are allowed, as several events can share one nanosecond.
        if (e.at < last) {
            error = at + "its time " + seconds_text(e.at) + " is before the line above (" +
                    seconds_text(last) + ")";
            return false;
        }
        last = e.at;
        events.push_back(std::move(e));
    }
    return true;
}

bool read_file(const std::string& path, std::vector<Event>& events, std::string& error, int* cut) {
    // Cleared here as well as in parse, because the returns below can come before parse is called.
    events.clear();
    if (cut != nullptr) *cut = 0;
    // Not blocking, so that a FIFO without a writer is refused, not waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Asked of the open descriptor and not of the path, so the answer holds for the very file that
    // is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + " is " + file_kind(st.st_mode) + ", not a regular file";
        ::close(fd);
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in);  // closes fd
    std::istream in(&file);
    if (!parse(in, events, error, cut)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

std::string cut_note(const std::string& path, int cut) {
    return path + " is cut at line " + std::to_string(cut) + " (the run ended mid-line); the " +
           std::to_string(cut - 1) + " whole lines before it are read";
}

std::string seconds_text(Nanos at) {
    char text[32];
    // Whole-number arithmetic keeps every nanosecond, which a double could not do for large times.
    // The padding to nine digits matters: 5 ns is 0.000000005. The longest time takes 20
    // characters.
    std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(at / kSecond),
                  static_cast<long long>(at % kSecond));
    return text;
}

}  // namespace gevtrace
