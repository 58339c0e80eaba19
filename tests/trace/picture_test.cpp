// gev-trace plot and summary on real runs of gev against the modem model:
// the SVG, read with an XML parser, has the phases in their order, a pause
// for every XOFF, a mark for every rate change, every byte in a band and
// the final status; the summary says the same.
#include <algorithm>

#include "trace/runs.h"
#include "trace/svg.h"

namespace {

// This vector, kWholeDownload and kRuns are filled at start-up in the order they stand in. Each
// uses the ones before it, so moving one up would copy from a vector not yet built.
const std::vector<std::string> kHandshake = {"wake-up", "sync", "identification", "command",
                                             "erase"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fifteen phases: five of handshake and three more for the loader, then five and two for the modem
// code. No reset stands at the end, because the analysis drops the last one when nothing follows
// it.
const std::vector<std::string> kWholeDownload =
    join({kHandshake, {"loader", "verdict", "reset"}, kHandshake, {"modem code", "verdict"}});

// One row is one run of gev and what its trace must show. The exit code and the final status are
// kept apart because they differ on success: gev exits with 0 while the modem's last status is 20.
struct Recorded {
    const char* name;
    std::string modem;  // options after modem:
    std::vector<std::string> script;
    int exit;
    int status;        // the final status the trace shows
    std::string says;  // in the status line
    std::vector<std::string> phases;
    bool held;  // the last XOFF is never followed by an XON
};

// gtest finds this overload through the namespace of Recorded and prints the run's name in a
// failure, not a dump of the object's bytes.
void PrintTo(const Recorded& r, std::ostream* os) {
    *os << r.name;
}

// The script row sends a line with &, <, > and quotes, which the SVG must escape to stay
// well-formed and the summary must quote. It also keeps its second reset, since the script's bytes
// follow it. The silent row still has a sync phase, as gev changes the rate even without a ready
// byte.
const Recorded kRuns[] = {
    {"success", "", {}, 0, 20, "successful download", kWholeDownload, false},
    {"slow_flash_pauses", "program=200", {}, 0, 20, "successful download", kWholeDownload, false},
    {"script",
     "",
     {"ATZ", "AT&F<1>\"x\""},
     0,
     20,
     "successful download",
     join({kWholeDownload, {"reset", "script"}}),
     false},
    {"xoff_held",
     "fault=xoff-held@500",
     {},
     13,
     13,
     "XOFF held",
     join({kHandshake, {"loader"}}),
     true},
    {"erase_error", "fault=erase-error", {}, 27, 27, "block erase error", kHandshake, false},
    {"bad_crc",
     "fault=bad-crc",
     {},
     25,
     25,
     "bad CRC",
     join({kHandshake, {"loader", "verdict"}}),
     false},
    {"garbage",
     "fault=garbage@300",
     {},
     32,
     32,
     "unexpected byte 55",
     join({kHandshake, {"loader"}}),
     false},
    {"silent", "fault=silent", {}, 15, 15, "no ready byte", {"wake-up", "sync"}, false},
};

class Picture : public ::testing::TestWithParam<Recorded> {
  protected:
    // Every test makes its own recording in its own directory. A failed ASSERT here is fatal, and
    // gtest then skips the test body, so the tests below can rely on a trace that is not empty.
    void SetUp() override {
        const Recorded& run = GetParam();
        support::Outcome g = record(dir_, "run.trace", run.modem, run.script);
        ASSERT_EQ(g.code, run.exit) << g.err;
        trace_ = read_text(dir_.file("run.trace"));
        ASSERT_FALSE(trace_.empty());
    }
    TempDir dir_;
    std::string trace_;
};

TEST_P(Picture, ShowsThePhasesPausesRatesAndStatus) {
    const Recorded& run = GetParam();
    support::Outcome plot = gev_trace({"plot", dir_.file("run.trace"), "-o", dir_.file("run.svg")});
    ASSERT_EQ(plot.code, 0) << plot.err;
    EXPECT_EQ(plot.out, "");
    SvgDocument svg;
    ASSERT_TRUE(svg.load(read_text(dir_.file("run.svg")))) << svg.error();
    ASSERT_FALSE(svg.elements().empty());
    EXPECT_EQ(svg.elements()[0].name, "svg");

    // Elements are kept in document order, so comparing the two lists checks the order of the
    // bands as well as their names.
    std::vector<std::string> phases;
    long long tx = 0, rx = 0;
    for (const Element* e : svg.with_class("rect", "phase")) {
        phases.push_back(e->attribute("data-phase"));
        tx += std::stoll(e->attribute("data-tx"));
        rx += std::stoll(e->attribute("data-rx"));
        EXPECT_LE(std::stod(e->attribute("data-start")), std::stod(e->attribute("data-end")));
    }
    EXPECT_EQ(phases, run.phases);
    // Every byte each way lies in one band.
    EXPECT_EQ(tx, count_lines(trace_, " COM2 tx "));
    EXPECT_EQ(rx, count_lines(trace_, " COM2 rx "));

    std::vector<const Element*> pauses = svg.with_class("rect", "pause");
    // The 13 is the XOFF byte in hex, not a status. The count holds because these runs send XOFF
    // during the flow-controlled part; one in the handshake would open no pause.
    EXPECT_EQ(static_cast<int>(pauses.size()), count_lines(trace_, " COM2 rx 13 "));
    if (run.held) {
        ASSERT_FALSE(pauses.empty());
        EXPECT_EQ(pauses.back()->attribute("data-held"), "yes");
    }
    for (const Element* p : pauses) {
        // gev stops at once: what is already in the shift register and THR.
        EXPECT_LE(std::stoi(p->attribute("data-bytes-after")), 2);
        // In a held run the last pause alone may lack its XON; the ones before it, and all pauses
        // of the other runs, must have ended.
        if (p != pauses.back() || !run.held) {
            EXPECT_EQ(p->attribute("data-held"), "no");
        }
    }
    EXPECT_EQ(static_cast<int>(svg.with_class("line", "rate-change").size()),
              count_lines(trace_, " COM2 rate "));

    const Element* status = svg.by_id("status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->attribute("data-known"), "yes");
    EXPECT_EQ(status->attribute("data-code"), std::to_string(run.status));
    EXPECT_NE(status->text.find("final status " + std::to_string(run.status) + ": "),
              std::string::npos)
        << status->text;
    EXPECT_NE(status->text.find(run.says), std::string::npos) << status->text;

    for (const Element* f : svg.with_class("text", "fact")) {
        // Runs that fail are left out: their transfer is cut off partway, so the near-perfect line
        // use asked for here is required of successful downloads alone.
        if (f->attribute("data-fact") != "transfer" || run.exit != 0) continue;
        EXPECT_GT(std::stod(f->attribute("data-efficiency")), 0.99) << f->text;
    }
    EXPECT_EQ(svg.with_class("path", "tx").size(), 1u);
    EXPECT_EQ(svg.with_class("path", "rx").size(), 1u);
}

TEST_P(Picture, SummarySaysTheSame) {
    const Recorded& run = GetParam();
    support::Outcome s = gev_trace({"summary", dir_.file("run.trace")});
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_NE(s.out.find("final status " + std::to_string(run.status) + ": "), std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find(run.says), std::string::npos) << s.out;
    // The semicolon closes the number, so an expected 1 cannot be satisfied by a summary that says
    // 12.
    EXPECT_NE(
        s.out.find("XOFF pauses: " + std::to_string(count_lines(trace_, " COM2 rx 13 ")) + ";"),
        std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("rate changes: " + std::to_string(count_lines(trace_, " COM2 rate "))),
              std::string::npos)
        << s.out;
    // The phases in their order, one line each.
    size_t at = s.out.find("\nphases:\n");
    ASSERT_NE(at, std::string::npos);
    for (const std::string& phase : run.phases) {
        // The search resumes just past the previous match, so a name that occurs twice, such as
        // sync in a whole download, has to be found twice and in its place. The spaces on both
        // sides keep it from matching part of a longer word.
        size_t next = s.out.find(" " + phase + " ", at);
        ASSERT_NE(next, std::string::npos) << phase << " missing or out of order";
        at = next + 1;
    }
    for (const std::string& line : run.script) {
        std::string quoted;  // as the summary quotes it
        // The line AT&F<1>"x" is expected with a backslash before each inner quote. The answer's
        // CR and LF are likewise looked for as the written-out escapes \r and \n, not as control
        // characters.
        for (char c : line) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
        EXPECT_NE(s.out.find("\"" + quoted + "\" -> \"\\r\\nOK\\r\\n\""), std::string::npos)
            << line << " not with its answer in:\n"
            << s.out;
    }
}

// The run's name becomes the end of the test's name, so names in kRuns must be unique and made of
// letters, digits and underscores, or gtest rejects them.
INSTANTIATE_TEST_SUITE_P(Runs, Picture, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
