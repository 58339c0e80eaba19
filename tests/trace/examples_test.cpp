// The pictures under docs/ are what gev-trace draws today for a successful
// flash and for a modem that holds XOFF: each is drawn again from a fresh
// virtual-clock run of the built gev and must come out byte for byte the
// same. After a deliberate change of the drawing (or of the wire), run
//     GEV_UPDATE_EXAMPLES=1 build/tests/trace/trace_test --gtest_filter='Examples*'
// and commit the new docs/*.svg (see docs/README.md).
#include <cstdlib>
#include <fstream>

#include "trace/runs.h"
#include "trace/svg.h"

namespace {

struct Example {
    const char* name;  // docs/NAME.svg, drawn from NAME.trace
    std::string modem;
    int exit;
};

void PrintTo(const Example& e, std::ostream* os) {
    *os << e.name;
}

const Example kExamples[] = {
    {"success", "", 0},
    {"xoff-held", "fault=xoff-held@500", 13},
};

class Examples : public ::testing::TestWithParam<Example> {};

TEST_P(Examples, DrawingMatchesTheCommittedPicture) {
    // A seeded interrupts-anywhere run moves the times, and with them the picture.
    if (getenv("GEV_PREEMPT") != nullptr) GTEST_SKIP() << "GEV_PREEMPT moves the trace's times";
    const Example& e = GetParam();
    TempDir dir;
    const std::string trace = std::string(e.name) + ".trace";
    support::Outcome g = record(dir, trace, e.modem);
    ASSERT_EQ(g.code, e.exit) << g.err;
    const std::string svg = dir.file(std::string(e.name) + ".svg");
    support::Outcome plot = gev_trace({"plot", dir.file(trace), "-o", svg});
    ASSERT_EQ(plot.code, 0) << plot.err;
    const std::string drawn = read_text(svg);
    SvgDocument doc;
    ASSERT_TRUE(doc.load(drawn)) << doc.error();

    const std::string committed_path = std::string(DOCS_DIR) + "/" + e.name + ".svg";
    const char* update = std::getenv("GEV_UPDATE_EXAMPLES");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(committed_path, std::ios::binary | std::ios::trunc) << drawn;
        std::printf("wrote %s\n", committed_path.c_str());
    }
    const std::string committed = read_text(committed_path);
    ASSERT_FALSE(committed.empty()) << committed_path << " is missing";
    EXPECT_TRUE(drawn == committed)
        << committed_path << " differs from what gev-trace draws now; if the change is meant, "
        << "regenerate it (GEV_UPDATE_EXAMPLES=1, see docs/README.md)";
}

INSTANTIATE_TEST_SUITE_P(Docs, Examples, ::testing::ValuesIn(kExamples), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n) {
        if (c == '-') c = '_';
    }
    return n;
});

}  // namespace
