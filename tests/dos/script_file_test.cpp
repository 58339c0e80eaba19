// The script file read in DOS text mode.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/emu.h"

namespace {

constexpr int kLimit = 80;  // the script's line buffer

class ScriptFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/gev-script-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override { unlink(path_.c_str()); }

    void write_file(const std::string& bytes) {
        FILE* f = fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    // Every line read_line gives. The buffer is filled with a marker byte the
    // files never hold, so that the terminator is the byte before the first
    // marker and NUL bytes inside a line show.
    std::vector<std::string> lines(int limit = kLimit) {
        constexpr char kMarker = '\x7f';
        std::vector<std::string> out;
        dos::File* file = dos::open_script(path_.c_str());
        EXPECT_NE(file, nullptr);
        if (file == nullptr) return out;
        std::vector<char> buffer(static_cast<size_t>(limit) + 1, kMarker);
        while (char* line = dos::read_line(buffer.data(), limit, file)) {
            EXPECT_EQ(line, buffer.data());
            size_t end = std::string(buffer.begin(), buffer.end()).find(kMarker);
            if (end == std::string::npos) end = buffer.size();
            EXPECT_GE(end, 1u);
            EXPECT_EQ(buffer[end - 1], '\0') << "terminated";
            out.emplace_back(buffer.data(), end - 1);
            std::fill(buffer.begin(), buffer.end(), kMarker);
        }
        EXPECT_EQ(dos::read_line(buffer.data(), limit, file), nullptr) << "end is for good";
        dos::close_file(file);
        return out;
    }

    emu::Machine machine_;
    std::string path_;
};

using Lines = std::vector<std::string>;

TEST_F(ScriptFile, CarriageReturnsAreDropped) {
    write_file("ATZ\r\nAT&F\r\n\r\n");
    EXPECT_EQ(lines(), (Lines{"ATZ\n", "AT&F\n", "\n"}));
}

TEST_F(ScriptFile, LoneCarriageReturnsAreDroppedToo) {
    write_file("A\rT\n\r");
    EXPECT_EQ(lines(), (Lines{"AT\n"}));
}

TEST_F(ScriptFile, CtrlZEndsTheFile) {
    write_file(
        "ATZ\nAT\x1a"
        "after\nmore\n");
    EXPECT_EQ(lines(), (Lines{"ATZ\n", "AT"}));
}

TEST_F(ScriptFile, CtrlZAtALineStartGivesNothingMore) {
    write_file(
        "ATZ\n\x1a"
        "ATH\n");
    EXPECT_EQ(lines(), (Lines{"ATZ\n"}));
}

TEST_F(ScriptFile, LongLinesAreSplitAtTheLimit) {
    std::string l78(78, 'a'), l79(79, 'b'), l100(100, 'c');
    write_file(l78 + "\n" + l79 + "\n" + l100 + "\n");
    EXPECT_EQ(lines(),
              (Lines{l78 + "\n", l79, "\n", std::string(79, 'c'), std::string(21, 'c') + "\n"}));
}

TEST_F(ScriptFile, CarriageReturnsDoNotCountTowardsTheLimit) {
    std::string l78(78, 'a');
    write_file(l78 + "\r\n");
    EXPECT_EQ(lines(), (Lines{l78 + "\n"}));
}

TEST_F(ScriptFile, LastLineWithoutNewline) {
    write_file("ATZ\nATH");
    EXPECT_EQ(lines(), (Lines{"ATZ\n", "ATH"}));
}

TEST_F(ScriptFile, EmptyFileHasNoLines) {
    write_file("");
    EXPECT_EQ(lines(), Lines{});
}

TEST_F(ScriptFile, NulBytesStayInTheBuffer) {
    write_file(std::string("A\0T\n\0\n", 6));
    EXPECT_EQ(lines(), (Lines{std::string("A\0T\n", 4), std::string("\0\n", 2)}));
}

TEST_F(ScriptFile, TinyLimitReadsNothing) {
    write_file("ATZ\n");
    EXPECT_EQ(lines(1), Lines{});
}

TEST_F(ScriptFile, MissingFileIsNull) {
    EXPECT_EQ(dos::open_script("/tmp/gev-no-such-dir/vtl.cfg"), nullptr);
}

TEST_F(ScriptFile, ReadErrorIsNull) {
    dos::File* file = dos::open_script("/proc/self/mem");  // opens, but reading at 0 fails
    ASSERT_NE(file, nullptr);
    char buffer[kLimit];
    EXPECT_EQ(dos::read_line(buffer, kLimit, file), nullptr);
    dos::close_file(file);
}

TEST_F(ScriptFile, ClosedSlotsAreUsedAgain) {
    write_file("x\n");
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        dos::File* file = dos::open_script(path_.c_str());
        ASSERT_NE(file, nullptr);
        dos::close_file(file);
    }
}

}  // namespace
