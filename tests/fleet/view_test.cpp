// gev-fleet's output: the table's rows at the widths of real terminals, the
// escaping of unit texts, the summary's counts and the CSV read back; then
// the real binary on a terminal stopped with Ctrl-S, on a pipe nobody reads,
// and with more units than the terminal has rows.
#include "fleet/view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/fleet.h"

namespace view_test {

using fleet::Unit;
using namespace fleet_test;
using support::Outcome;
using support::Process;

constexpr int kRunMs = 60'000;
constexpr double kNow = 1000.0;  // the monotonic time the pure tables are drawn at

const std::string kById = "/dev/serial/by-id/";
const std::string kFtdi = "usb-FTDI_FT232R_USB_UART_";
const std::string kDots = "\xe2\x80\xa6";  // one column

struct UnitSpec {
    std::string name, port;
    Unit::State state;
    std::string stage;
    int phase;
    int status;
    std::string message;
    unsigned long sent = 0, total = 0;
    std::string lost_stage = "";
};

std::vector<std::unique_ptr<Unit>> make_units(const std::vector<UnitSpec>& specs) {
    std::vector<std::unique_ptr<Unit>> units;
    for (const UnitSpec& s : specs) {
        auto u = std::make_unique<Unit>();
        u->number = static_cast<int>(units.size()) + 1;
        u->name = s.name;
        u->port = s.port;
        u->state = s.state;
        u->stage = s.stage;
        u->phase = s.phase;
        u->sent = s.sent;
        u->total = s.total;
        u->begun = kNow - 12.5;
        if (!s.lost_stage.empty()) {
            u->lost_at = kNow - 1;
            u->lost_stage = s.lost_stage;
        }
        bool ended = s.state == Unit::State::done || s.state == Unit::State::failed ||
                     s.state == Unit::State::refused;
        if (ended) {
            u->exited = true;
            u->run.status = s.status;
            u->run.message = s.message;
            u->run.seconds = 31.2;
        }
        units.push_back(std::move(u));
    }
    return units;
}

std::vector<Unit*> pointers(const std::vector<std::unique_ptr<Unit>>& units) {
    std::vector<Unit*> p;
    for (const auto& u : units) p.push_back(u.get());
    return p;
}

// A line of a station's hub: by-id names that differ only in their serials.
std::vector<UnitSpec> hub() {
    auto by_id = [](const std::string& serial) { return kFtdi + serial + "-if00-port0"; };
    return {
        {by_id("A50285BI"), kById + by_id("A50285BI"), Unit::State::done, "verify", 2, 0,
         "Modem reports successful download!"},
        {by_id("A50285BJ"), kById + by_id("A50285BJ"), Unit::State::failed, "erase", 2, 25,
         "ERROR(25) Modem reports bad CRC"},
        {by_id("A7009XQ1"), kById + by_id("A7009XQ1"), Unit::State::failed, "verify", 1, 28,
         "ERROR(28) Modem reports write error"},
        {by_id("A7009XQ2"), kById + by_id("A7009XQ2"), Unit::State::running, "modem code", 2, 0, "",
         150'000, 300'000},
        {by_id("A7009XQ3"), kById + by_id("A7009XQ3"), Unit::State::running, "erase", 1, 0, ""},
        {by_id("A7009XQ4"), kById + by_id("A7009XQ4"), Unit::State::failed, "erase", 2, 21,
         "ERROR(21) Modem reports no response", 0, 0, "erase"},
        {by_id("A7009XQ5"), kById + by_id("A7009XQ5"), Unit::State::refused, "", 0, 2,
         "gev: COM2: busy"},
    };
}

// What the row of a unit must say, whatever the width.
struct Says {
    std::string state;  // its full form, or its compact one where the row is narrow
    std::string compact;
    std::string end;  // the message, whole
};

const Says kHubSays[] = {
    {"done", "done", "Modem reports successful download!"},
    {"failed: erase, modem code", "failed: erase (2)", "ERROR(25) Modem reports bad CRC"},
    {"failed: verify, loader", "failed: verify (1)", "ERROR(28) Modem reports write error"},
    {"modem code", "modem code", " 50%"},
    {"erase, loader", "erase, loader", ""},
    {"LOST: erase, modem code", "LOST: erase (2)", "ERROR(21) Modem reports no response"},
    {"refused", "refused", "2 gev: COM2: busy"},
};

class RowLayout : public ::testing::TestWithParam<int> {};

// At each width: no line reaches the last column, every finished unit's
// message is there whole, every row says its stage and phase (the compact
// form where narrow), and the serial that tells two units apart is in each.
TEST_P(RowLayout, EndsStagesAndSerialsStayAtEveryWidth) {
    const int width = GetParam();
    auto units = make_units(hub());
    std::vector<std::string> lines = fleet::table(pointers(units), width, 40, kNow, false);
    ASSERT_EQ(lines.size(), units.size() + 1);
    std::set<std::string> names;
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string& l = lines[i];
        SCOPED_TRACE(l);
        EXPECT_LE(fleet::columns(l), static_cast<size_t>(width - 1));
        const Says& says = kHubSays[i];
        EXPECT_TRUE(l.find(says.state) != std::string::npos ||
                    (width < 120 && l.find(says.compact) != std::string::npos));
        EXPECT_NE(l.find(says.end), std::string::npos);
        // The serial's last characters: where the names differ.
        const std::string serial = units[i]->name.substr(kFtdi.size(), 8);
        EXPECT_NE(l.find(serial.substr(4)), std::string::npos);
        names.insert(l.substr(0, l.find(' ')));
    }
    EXPECT_EQ(names.size(), units.size());
    EXPECT_EQ(lines.back(), "running 2, succeeded 1, failed 3, refused 1");
    if (width >= 200) {
        // Room for it all: the names whole, a whole bar.
        EXPECT_NE(lines[0].find(units[0]->name), std::string::npos);
        EXPECT_NE(lines[3].find("[##########----------]  50%"), std::string::npos) << lines[3];
    }
}

INSTANTIATE_TEST_SUITE_P(Columns, RowLayout, ::testing::Values(80, 120, 200),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::to_string(i.param);
                         });

// However narrow the terminal, no line reaches its last column (the
// terminal would wrap it and the table would scroll).
TEST(RowLayout, NoLineReachesTheLastColumnAtAnyWidth) {
    auto units = make_units(hub());
    for (int width = 2; width <= 200; ++width) {
        for (bool colour : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + (colour ? " in colour" : ""));
            for (const std::string& l : fleet::table(pointers(units), width, 40, kNow, colour))
                EXPECT_LE(fleet::columns(l), static_cast<size_t>(width - 1)) << l;
        }
    }
}

// Two units, alike but for the last character of the serial: still told
// apart at every width down to 40 columns.
TEST(RowLayout, TwoNamesDifferingOnlyInTheSerialStayApart) {
    auto units = make_units({hub()[0], hub()[0]});
    units[1]->name = kFtdi + "A50285BJ-if00-port0";
    for (int width = 40; width <= 200; width += 8) {
        SCOPED_TRACE(width);
        std::vector<std::string> lines = fleet::table(pointers(units), width, 40, kNow, false);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0], lines[1]);
        EXPECT_NE(lines[0].find("BI"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("BJ"), std::string::npos) << lines[1];
        for (const std::string& l : lines) EXPECT_LE(fleet::columns(l), size_t(width - 1)) << l;
    }
}

struct Shortening {
    std::string name;
    size_t width, head, tail;
    std::string shown;
};

TEST(RowLayout, NamesAreShortenedInTheMiddle) {
    const Shortening cases[] = {
        {"modem-1", 20, 0, 0, "modem-1"},
        // Alone: a third of the start, the rest for the end.
        {kFtdi + "A50285BI-if00-port0", 20, 0, 0, "usb-FT" + kDots + "BI-if00-port0"},
        // Among others of its hub: what differs and the end kept whole.
        {kFtdi + "A50285BI-if00-port0", 24, kFtdi.size() + 1, 11,
         kDots + "ART_A50285BI-if00-port0"},
        // Less room: what differs and what comes before it.
        {kFtdi + "A50285BI-if00-port0", 12, kFtdi.size() + 1, 11, kDots + "T_A50285BI" + kDots},
    };
    for (const Shortening& c : cases) {
        SCOPED_TRACE(c.name + " in " + std::to_string(c.width));
        std::string s = fleet::shortened(c.name, c.width, c.head, c.tail);
        EXPECT_EQ(s, c.shown);
        EXPECT_LE(fleet::columns(s), c.width);
    }
}

// A unit's texts are its device's and gev's: none of their bytes reaches
// the terminal as a control, in the table, the plain lines or the summary.
TEST(Escaping, ControlCharactersInUnitTextsAreWrittenOut) {
    auto units = make_units({{"evil\x1b[2J\nname", "modem", Unit::State::failed, "erase\r", 2, 25,
                              "ERROR(25)\x07 bad\tCRC\x9b"}});
    units[0]->run.unit = units[0]->name;
    units[0]->run.port = units[0]->port;
    units[0]->run.status = 25;
    std::vector<std::string> texts = fleet::table(pointers(units), 120, 40, kNow, false);
    texts.push_back(fleet::plain_line(*units[0], "end", "T"));
    texts.push_back(fleet::plain_line(*units[0], "stage", "T"));
    texts.push_back(fleet::summary({units[0]->run}));
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        for (size_t i = 0; i < t.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(t[i]);
            if (c == '\n' && i + 1 == t.size()) continue;    // a line's own end
            if (c == '\n' && &t == &texts.back()) continue;  // the summary's lines
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << i << ": " << int(c);
        }
    }
    EXPECT_NE(texts[0].find("evil\\x1b[2J\\nname"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("failed: erase\\r, modem code"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("ERROR(25)\\x07 bad\\tCRC\\x9b"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[2], "T evil\\x1b[2J\\nname modem end 25 31.2s ERROR(25)\\x07 bad\\tCRC\\x9b\n");
    EXPECT_EQ(texts[3], "T evil\\x1b[2J\\nname modem stage erase\\r, modem code\n");
    EXPECT_NE(texts[4].find("failed: evil\\x1b[2J\\nname (modem): 25"), std::string::npos);
}

// Colour for pass and fail, and only on request (a terminal without NO_COLOR).
TEST(RowLayout, PassAndFailInColourWhenAsked) {
    auto units = make_units({hub()[0], hub()[1], hub()[3]});
    std::vector<std::string> plain = fleet::table(pointers(units), 200, 40, kNow, false);
    std::vector<std::string> coloured = fleet::table(pointers(units), 200, 40, kNow, true);
    for (const std::string& l : plain) EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    EXPECT_NE(coloured[0].find("\x1b[32mdone"), std::string::npos) << coloured[0];
    EXPECT_NE(coloured[1].find("\x1b[31mfailed: erase, modem code"), std::string::npos);
    EXPECT_EQ(coloured[2].find('\x1b'), std::string::npos) << coloured[2];  // still running
    for (size_t i = 0; i < plain.size(); ++i)
        EXPECT_EQ(fleet::columns(coloured[i]), plain[i].size());
}

// More units than rows: the table keeps within rows - 1 lines, the running
// units first, the rest summed in one line.
TEST(RowLayout, MoreUnitsThanRowsFoldIntoTheScreen) {
    std::vector<UnitSpec> specs;
    for (int i = 0; i < 30; ++i) {
        UnitSpec s = hub()[i % 3 == 0 ? 3 : i % 3 == 1 ? 0 : 1];
        s.name = "modem-" + std::to_string(i + 1);
        s.port = "modem";
        specs.push_back(s);
    }
    auto units = make_units(specs);
    for (int rows : {20, 12, 3, 2}) {
        SCOPED_TRACE(rows);
        std::vector<std::string> lines = fleet::table(pointers(units), 120, rows, kNow, false);
        ASSERT_EQ(lines.size(), static_cast<size_t>(std::max(rows - 1, 1)));
        EXPECT_EQ(lines.back(), "running 10, succeeded 10, failed 10, refused 0");
        if (rows < 4) continue;
        const std::string& rest = lines[lines.size() - 2];
        size_t shown = lines.size() - 2;
        EXPECT_EQ(rest, "+ " + std::to_string(30 - shown) +
                            " more: " + std::to_string(10 - std::min<size_t>(10, shown)) +
                            " running, 10 succeeded, " +
                            std::to_string(10 - (shown > 10 ? shown - 10 : 0)) +
                            " failed or refused")
            << rest;
        // The running ones first (modem-1, 4, 7, ...), in the order started.
        EXPECT_EQ(lines[0].rfind("modem-1 ", 0), 0u) << lines[0];
        if (shown >= 2) {
            EXPECT_EQ(lines[1].rfind("modem-4 ", 0), 0u) << lines[1];
        }
    }
}

// ---- the summary and the CSV ----

fleet::Run run_of(const std::string& unit, int status, double seconds, const std::string& message) {
    fleet::Run r;
    r.unit = unit;
    r.port = kById + unit;
    r.status = status;
    r.seconds = seconds;
    r.message = message;
    return r;
}

struct Counting {
    const char* name;
    std::vector<fleet::Run> runs;
    std::string first_line;
};

TEST(Summary, RunsUnitsAndRefusalsCountedApart) {
    std::vector<fleet::Run> twice;  // 7 ports, each flashed twice; one refused both times
    for (int round = 0; round < 2; ++round) {
        for (int i = 1; i <= 7; ++i) {
            std::string unit = "unit-" + std::to_string(i);
            if (i == 7)
                twice.push_back(run_of(unit, 2, 0.0, "gev: COM2: busy"));
            else if (i == 6 && round == 1)
                twice.push_back(run_of(unit, 25, 20.0, "ERROR(25) Modem reports bad CRC"));
            else
                twice.push_back(
                    run_of(unit, 0, 30.0 + i + round, "Modem reports successful download!"));
        }
    }
    const Counting cases[] = {
        {"fourteen_runs_of_seven", twice,
         "units 7 in 14 runs, succeeded 11, failed 1, refused 2, median time 33.5 s"},
        // Refusals take no time: they are not in the median.
        {"refused_beside_a_flash",
         {run_of("a", 0, 32.3, "Modem reports successful download!"),
          run_of("b", 2, 0, "gev: COM2: busy"), run_of("c", 2, 0, "gev-fleet: named twice")},
         "units 3, succeeded 1, failed 0, refused 2, median time 32.3 s"},
        {"nothing_flashed",
         {run_of("b", 2, 0, "gev: COM2: busy")},
         "units 1, succeeded 0, failed 0, refused 1, median time - (nothing flashed)"},
        {"even_count",
         {run_of("a", 0, 10, "ok"), run_of("b", 15, 1, "ERROR(15) Handshake failed")},
         "units 2, succeeded 1, failed 1, refused 0, median time 5.5 s"},
    };
    for (const Counting& c : cases) {
        SCOPED_TRACE(c.name);
        std::string s = fleet::summary(c.runs);
        EXPECT_EQ(s.substr(0, s.find('\n')), c.first_line) << s;
    }
    std::string s = fleet::summary(twice);
    EXPECT_NE(s.find("\n  status 2: 2 (gev: COM2: busy)\n"), std::string::npos) << s;
    EXPECT_NE(
        s.find("\n  failed: unit-6 (" + kById + "unit-6): 25 ERROR(25) Modem reports bad CRC\n"),
        std::string::npos)
        << s;
}

// RFC 4180, read back: fields split at commas outside quotes, "" inside
// quotes one quote, records ended by CRLF outside quotes.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false, was_quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            EXPECT_TRUE(field.empty() && !was_quoted) << "a quote inside a bare field at " << i;
            quoted = was_quoted = true;
        } else if (c == ',') {
            record.push_back(field);
            field.clear();
            was_quoted = false;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            record.push_back(field);
            records.push_back(record);
            record.clear();
            field.clear();
            was_quoted = false;
            ++i;
        } else {
            EXPECT_FALSE(was_quoted) << "text after a closing quote at " << i;
            field += c;
        }
    }
    EXPECT_FALSE(quoted) << "an unclosed quote";
    EXPECT_TRUE(field.empty() && record.empty()) << "a last record without its CRLF";
    return records;
}

TEST(Csv, EveryColumnReadsBackWithQuotesCommasAndNewlines) {
    std::vector<fleet::Run> runs(3);
    runs[0] = {7,
               "modem:fault=bad-crc",
               "modem-1",
               "2027-01-02T10:00:00.000Z",
               1.5,
               57600,
               25,
               "ERROR(25) Modem reports \"bad\" CRC",
               "02 0D 00 17",
               "loader 5626 bytes, code",
               "/t/a.trace",
               "SN-0001",
               "bench 1",
               "ann",
               "20270102T100000Z-1-ab",
               2,
               "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
               "OK\r\nOK"};
    runs[1] = {8,     "/dev/ttyUSB0",
               "a,b", "2027-01-02T10:00:01.000Z",
               30.25, 115200,
               0,     "line one\r\nline \"two\"\nthree",
               "",    "\"",
               "",    "a,\"b\"",
               "",    "",
               "",    1,
               "",    "line\nbreak"};
    runs[2] = {9,  "", "\"quoted\"", "", 0, 9600, 2, "", "", "", "trailing space ",
               "", "", "",           "", 1, "",   ""};
    std::vector<std::vector<std::string>> back = parse_csv(fleet::csv(runs));
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[0], (std::vector<std::string>{"id", "port", "unit", "started", "seconds", "rate",
                                                 "status", "message", "modem_id", "firmware",
                                                 "trace", "serial", "station", "operator",
                                                 "session", "try", "script", "answers"}));
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        const fleet::Run& r = runs[i];
        ASSERT_EQ(back[i + 1].size(), 18u);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
        EXPECT_EQ(back[i + 1],
                  (std::vector<std::string>{
                      std::to_string(r.id), r.port, r.unit, r.started, seconds,
                      std::to_string(r.rate), std::to_string(r.status), r.message, r.modem_id,
                      r.firmware, r.trace, r.serial, r.station, r.operator_name, r.session,
                      std::to_string(r.attempt), r.script, r.answers}));
    }
}

// ---- output that cannot go out ----

// A pipe nobody reads, in-process: the view queues up to its bound, drops
// and counts the rest, says so once the reader has taken what waited, and
// again in all at the end.
TEST(Output, LinesPastTheBoundAreDroppedCountedAndSaid) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    constexpr int kLines = 20'000;
    std::string read_back;
    auto drain_pipe = [&] {
        char buffer[65536];
        for (ssize_t n; (n = read(p[0], buffer, sizeof buffer)) > 0;)
            read_back.append(buffer, static_cast<size_t>(n));
    };
    {
        fleet::View view(p[1], false);
        const std::string filler(88, 'x');
        long long began = support::now_ms();
        for (int i = 0; i < kLines; ++i) view.note("line " + std::to_string(i) + " " + filler);
        EXPECT_LT(support::now_ms() - began, 10'000);  // never waited on the reader
        EXPECT_TRUE(view.pending());
        // The reader comes back: what waited goes out, then the count.
        for (int round = 0; round < 1000 && view.pending(); ++round) {
            drain_pipe();
            view.flush();
        }
        drain_pipe();
        view.flush();
        drain_pipe();
        EXPECT_FALSE(view.pending());
        view.note("after");
        view.close({}, "the summary\n");
        drain_pipe();
    }
    close(p[1]);
    drain_pipe();
    close(p[0]);
    std::istringstream in(read_back);
    int kept = 0, next = 0;
    long said = -1, at_end = -1;
    std::vector<std::string> tail;
    const std::regex dropped(R"(gev-fleet: (\d+) lines of output were dropped)");
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, dropped)) {
            (said < 0 ? said : at_end) = std::stol(m[1]);
            continue;
        }
        if (l.rfind("gev-fleet: line ", 0) == 0) {
            // Whole lines, the first ones, in order.
            EXPECT_EQ(l, "gev-fleet: line " + std::to_string(next) + " " + std::string(88, 'x'));
            ++next;
            ++kept;
            continue;
        }
        tail.push_back(l);
    }
    EXPECT_GT(kept, 1000);
    EXPECT_LT(kept, kLines);
    EXPECT_EQ(said, kLines - kept);
    EXPECT_EQ(at_end, kLines - kept);
    EXPECT_EQ(tail, (std::vector<std::string>{"gev-fleet: after", "the summary"}));
}

// ---- the real binary ----

// The cursor's row on a `rows`-high screen as the bytes move it, and how
// often a line feed at the bottom scrolled it; every move up is checked to
// stay within the screen.
struct Scrolling {
    int scrolls = 0, most_up = 0;
};

Scrolling follow(const std::string& bytes, int rows) {
    Scrolling s;
    int row = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            if (row == rows - 1)
                ++s.scrolls;
            else
                ++row;
        } else if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            size_t end = bytes.find_first_of("ABCDHJKlmh", i + 2);
            if (end == std::string::npos) break;
            if (bytes[end] == 'A') {
                int n = std::atoi(bytes.substr(i + 2, end - i - 2).c_str());
                s.most_up = std::max(s.most_up, n);
                row = std::max(0, row - std::max(n, 1));
            }
            i = end;
        }
    }
    return s;
}

// 30 units on a terminal 20 rows high: every redraw keeps within the screen,
// the table never scrolls; only the summary after it does.
TEST(LiveTable, MoreUnitsThanRowsNeverScroll) {
    TempDir work;
    constexpr int kRows = 20;
    Screen terminal(kRows, 120);
    ASSERT_TRUE(terminal.ok());
    std::vector<std::string> args = {"--db", work.file("line.db")};
    for (int i = 0; i < 30; ++i)
        args.push_back(i % 5 == 4 ? "modem:fault=bad-crc" : "modem:erase=2");
    Process fleet = terminal.run(args, fleet_env(work));
    ASSERT_TRUE(terminal.read_until("median time", kRunMs)) << terminal.text;
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.err;
    const std::string& screen = terminal.text;
    size_t shown = screen.rfind("\x1b[?25h");
    ASSERT_NE(shown, std::string::npos);
    Scrolling s = follow(screen.substr(0, shown), kRows);
    EXPECT_EQ(s.scrolls, 0);
    EXPECT_LE(s.most_up, kRows - 1);
    EXPECT_GT(s.most_up, 0);
    EXPECT_NE(screen.find(" more: 0 running, "), std::string::npos) << screen;
    EXPECT_NE(screen.find("running 0, succeeded 24, failed 6, refused 0"), std::string::npos);
}

// gev-fleet with its standard output the same open terminal as its
// standard input, as a shell hands it over.
int fleet_on_its_input() {
    dup2(STDIN_FILENO, STDOUT_FILENO);
    const char* db = getenv("FLEET_DB");
    execl(kFleet.c_str(), kFleet.c_str(), "--db", db, "modem", "modem:fault=bad-crc",
          static_cast<char*>(nullptr));
    return 127;
}

// The terminal's open file description is the shell's too: gev-fleet's
// output does not block, yet leaves its flags as they were (O_NONBLOCK left
// on it would make the shell's next read fail).
TEST(LiveTable, TerminalSharedWithTheShellKeepsItsFlags) {
    TempDir work;
    Screen terminal;
    ASSERT_TRUE(terminal.ok());
    int shell = open(terminal.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(shell, 0);
    const int before = fcntl(shell, F_GETFL);
    ASSERT_EQ(before & O_NONBLOCK, 0);
    support::ChildSetup setup;
    setup.env = fleet_env(work);
    setup.env["FLEET_DB"] = work.file("line.db");
    setup.stdin_fd = shell;
    Process fleet(setup, fleet_on_its_input);
    EXPECT_TRUE(terminal.read_until("median time", kRunMs)) << terminal.text;
    // Its flags while gev-fleet still runs (the end waits for the summary)
    // and after.
    EXPECT_EQ(fcntl(shell, F_GETFL), before);
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(fcntl(shell, F_GETFL), before);
    EXPECT_NE(terminal.text.find("running 0, succeeded 1, failed 1"), std::string::npos);
    close(shell);
}

// Every unit's row and its time, read back from the record.
void expect_all_recorded(const TempDir& work, size_t units, double most_seconds) {
    std::vector<Row> rows = read_runs(work.file("line.db"));
    ASSERT_EQ(rows.size(), units);
    for (const Row& row : rows) {
        EXPECT_EQ(row.at("status"), "0") << row.at("message");
        EXPECT_LT(std::stod(row.at("seconds")), most_seconds) << row.at("unit");
    }
}

// Ctrl-S at the terminal while the units run: the loop goes on, every unit
// ends and is recorded with its own time while nothing can be written; after
// Ctrl-Q the table and the summary come. --watch of an empty folder keeps
// gev-fleet running until Ctrl-C, so the end waits for the test.
TEST(LiveTable, StoppedTerminalNeverStopsTheLoop) {
    TempDir work;
    mkdir(work.file("empty").c_str(), 0700);
    Screen terminal;
    ASSERT_TRUE(terminal.ok());
    ASSERT_TRUE(terminal.stop());
    constexpr size_t kUnits = 30;
    std::vector<std::string> args = {"--db", work.file("line.db"), "--watch", work.file("empty")};
    for (size_t i = 0; i < kUnits; ++i) args.push_back("modem:erase=2");
    long long began = support::now_ms();
    Process fleet = terminal.run(args, fleet_env(work));
    // With the terminal stopped: all recorded, within the deadline.
    while (read_runs(work.file("line.db")).size() < kUnits && support::now_ms() - began < kRunMs) {
        pollfd none{-1, 0, 0};
        poll(&none, 0, 50);
    }
    double held = (support::now_ms() - began) / 1000.0;
    EXPECT_EQ(terminal.text.find("median time"), std::string::npos);
    expect_all_recorded(work, kUnits, held);
    ASSERT_TRUE(terminal.go_on());
    EXPECT_TRUE(terminal.read_until("running 0, succeeded 30, failed 0, refused 0", kRunMs))
        << terminal.text;
    fleet.send_signal(SIGINT);
    EXPECT_TRUE(terminal.read_until("median time", kRunMs)) << terminal.text;
    Outcome r = fleet.finish(kRunMs);
    EXPECT_EQ(r.code, 0) << r.err;
}

// SIGTERM while the terminal is stopped is answered, and the end waits a
// few seconds for a summary that cannot go out, never for ever.
TEST(LiveTable, StoppedTerminalStillEndsOnSigterm) {
    TempDir work;
    mkdir(work.file("empty").c_str(), 0700);
    Screen terminal;
    ASSERT_TRUE(terminal.ok());
    ASSERT_TRUE(terminal.stop());
    Process fleet = terminal.run(
        {"--db", work.file("line.db"), "--watch", work.file("empty"), "modem", "modem"},
        fleet_env(work));
    long long began = support::now_ms();
    while (read_runs(work.file("line.db")).size() < 2 && support::now_ms() - began < kRunMs) {
        pollfd none{-1, 0, 0};
        poll(&none, 0, 50);
    }
    ASSERT_EQ(read_runs(work.file("line.db")).size(), 2u);
    fleet.send_signal(SIGTERM);
    long long sent = support::now_ms();
    Outcome r = fleet.finish(kRunMs);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_LT(support::now_ms() - sent, 20'000);
    EXPECT_EQ(terminal.text, "");  // nothing could be read from it meanwhile
}

// Standard output a pipe nobody reads: gev-fleet ends all the same, every
// unit recorded; what the pipe took is whole lines.
TEST(PlainLines, PipeNobodyReadsNeverStopsTheLoop) {
    TempDir work;
    const std::string fifo = work.file("out");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    constexpr size_t kUnits = 200;  // some 140 KB of lines, twice what the pipe holds
    std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" >\"$OUT\"", kFleet, "--db",
                                      work.file("line.db")};
    for (size_t i = 0; i < kUnits; ++i) words.push_back("modem:erase=2");
    auto env = fleet_env(work);
    env["OUT"] = fifo;
    long long began = support::now_ms();
    Process fleet("/bin/sh", words, env);
    Outcome r = fleet.finish(kRunMs);
    double took = (support::now_ms() - began) / 1000.0;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << r.err;
    expect_all_recorded(work, kUnits, took);
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    close(reader);
    EXPECT_GT(out.size(), 4096u);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    const std::regex line(
        R"(^\S+ modem-\d+ modem:erase=2 (start|stage [a-z ]+(, [a-z ]+)?|end .*)$)");
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

}  // namespace view_test
