// The committed sample firmware is exactly what the generator writes.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "images/helpers.h"

namespace {

using images_test::read_file;
using images_test::run;
using images_test::TempDir;

// Runs the generator as a separate program and compares its output with the committed files, then
// checks the text form of those files and the refusal of an unknown name. One table drives the
// first two tests, pairing the name given to the generator with its file and the expected record
// count.
struct Sample {
    const char* image;
    const char* committed;
    size_t records;
};
const Sample kSamples[] = {{"loader", SAMPLE_LOADER, 272},
                           {"modem", SAMPLE_MODEM, 15165},
                           {"small-loader", SMALL_SAMPLE_LOADER, 34},
                           {"small-modem", SMALL_SAMPLE_MODEM, 131}};

TEST(Generator, ReproducesTheCommittedFilesByteForByte) {
    TempDir dir;
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.image);
        std::string out = dir.file(std::string(s.image) + ".hex");
        images_test::Run r = run(MAKE_SAMPLE, {s.image, out}, dir);
        ASSERT_EQ(r.code, 0) << r.err;
        std::string made = read_file(out), committed = read_file(s.committed);
        // Two empty texts would compare equal, so an empty file has to fail first.
        ASSERT_FALSE(committed.empty());
        EXPECT_TRUE(made == committed) << "regenerate with: ninja gev_sample_firmware";
        // The same bytes on standard output.
        images_test::Run to_stdout = run(MAKE_SAMPLE, {s.image}, dir);
        EXPECT_EQ(to_stdout.code, 0);
        EXPECT_TRUE(to_stdout.out == made);
    }
}

TEST(Generator, WritesOneUpperCaseRecordPerLfLine) {
    // The match covers the whole line, so an odd digit or a trailing space fails. Checksums are
    // not looked at.
    const std::regex record(":([0-9A-F]{2})+");
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.image);
        std::string text = read_file(s.committed);
        ASSERT_FALSE(text.empty());
        // getline accepts a last line without a newline, so the loop below wouldn't notice a
        // missing one.
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\r'), std::string::npos);
        std::istringstream lines(text);
        size_t n = 0;
        for (std::string line; std::getline(lines, line); ++n) {
            if (!std::regex_match(line, record)) {
                ADD_FAILURE() << "line " << n + 1 << ": " << line;
                // Leaving here skips the increment, so a bad fifth line leaves n at 4 and the
                // count below normally fails as well.
                break;
            }
        }
        EXPECT_EQ(n, s.records);
    }
}

TEST(Generator, RefusesAnUnknownImageName) {
    TempDir dir;
    images_test::Run r = run(MAKE_SAMPLE, {"bootrom"}, dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("bootrom"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
