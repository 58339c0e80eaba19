// The script file read in DOS text mode.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/emu.h"

namespace {

// Counts the terminator, so a piece of a line holds at most 79 characters.
constexpr int kLimit = 80;  // the script's line buffer

class ScriptFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a literal, because mkstemp writes the final name into it.
        char name[] = "/tmp/gev-script-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        // Only the unique name is needed; the empty file stays and is opened again by name.
        close(fd);
        path_ = name;
    }
    void TearDown() override { unlink(path_.c_str()); }

    void write_file(const std::string& bytes) {
        // Binary mode keeps each byte as the test gave it.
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
        // One byte more than the limit, so a full buffer is still followed by a marker: with 80,
        // the terminator is at index 79 and the marker at 80.
        std::vector<char> buffer(static_cast<size_t>(limit) + 1, kMarker);
        while (char* line = dos::read_line(buffer.data(), limit, file)) {
            EXPECT_EQ(line, buffer.data());
            size_t end = std::string(buffer.begin(), buffer.end()).find(kMarker);
            // No marker left means that the read went past its limit; the checks then look at the
            // very last byte.
            if (end == std::string::npos) end = buffer.size();
            EXPECT_GE(end, 1u);
            EXPECT_EQ(buffer[end - 1], '\0') << "terminated";
            // Built with an explicit length, since the line may contain NUL bytes.
            out.emplace_back(buffer.data(), end - 1);
            // Without a fresh fill, leftovers of a longer line would hide where a shorter one
            // ends.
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
    // The carriage return after the last line feed is dropped and leaves nothing, so it must not
    // count as one more empty line.
    write_file("A\rT\n\r");
    EXPECT_EQ(lines(), (Lines{"AT\n"}));
}

TEST_F(ScriptFile, CtrlZEndsTheFile) {
    // The literal is split because the letters that follow are hexadecimal digits and would be
    // taken into the \x escape.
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
    // 78 letters and the line feed just fit. With 79 the buffer is full, so the line feed comes as
    // a line of its own. 100 letters come as 79 and then 21 with the line feed.
    std::string l78(78, 'a'), l79(79, 'b'), l100(100, 'c');
    write_file(l78 + "\n" + l79 + "\n" + l100 + "\n");
    EXPECT_EQ(lines(),
              (Lines{l78 + "\n", l79, "\n", std::string(79, 'c'), std::string(21, 'c') + "\n"}));
}

TEST_F(ScriptFile, CarriageReturnsDoNotCountTowardsTheLimit) {
    std::string l78(78, 'a');
    // With both line end characters this line has 80 bytes, but only 79 are stored, so it must
    // stay whole.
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
    // The length of 6 is needed because a plain literal would end at the first NUL.
    write_file(std::string("A\0T\n\0\n", 6));
    EXPECT_EQ(lines(), (Lines{std::string("A\0T\n", 4), std::string("\0\n", 2)}));
}

TEST_F(ScriptFile, TinyLimitReadsNothing) {
    write_file("ATZ\n");
    // A limit of 1 has room for the terminator alone. The answer must be null and not an empty
    // line, or a reading loop would never end.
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

// What the process writes to standard error while it lives.
class CaptureStderr {
  public:
    // The old stream is saved before the switch. A temporary file is used because it takes any
    // amount of text without a reader.
    CaptureStderr() : file_(std::tmpfile()), saved_(dup(2)) { dup2(fileno(file_), 2); }
    ~CaptureStderr() {
        release();
        std::fclose(file_);
    }
    std::string text() {
        // Standard error is put back first, so later messages go to the real stream and not into
        // the file.
        release();
        std::string out;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
        return out;
    }

  private:
    void release() {
        // Lets text and the destructor both call this.
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_;
    int saved_;
};

// Only a regular file is a script. Anything else is a file that cannot be
// opened, with one line on standard error, and opening it never blocks: a
// FIFO without a writer would hold the open for ever, /dev/zero would be a
// script without end.
class NotAFile : public ScriptFile {
  protected:
    void SetUp() override {
        ScriptFile::SetUp();
        // The base class made a regular file; the name is kept and each test puts something else
        // there.
        unlink(path_.c_str());
    }
    void TearDown() override {
        // Handles the directory test. On anything else it fails without effect, and the base class
        // unlinks the name.
        rmdir(path_.c_str());
        ScriptFile::TearDown();
        if (!target_.empty()) unlink(target_.c_str());
    }
    // Opens the script and expects the refusal. A watchdog opens a FIFO's
    // write end after a generous deadline, so that a blocking open fails
    // here instead of hanging.
    void expect_refused(const std::string& kind) {
        std::mutex mutex;
        std::condition_variable changed;
        bool returned = false;
        bool rescued = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(mutex);
            // The flag is checked before and during the wait, so a notification sent before this
            // thread gets here is not lost.
            if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; })) return;
            rescued = true;
            // A writer is what a blocked open of a FIFO waits for. Not blocking here keeps the
            // watchdog from getting stuck itself when nobody is reading.
            int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
        });
        CaptureStderr err;
        dos::File* file = dos::open_script(path_.c_str());
        {
            std::lock_guard<std::mutex> lock(mutex);
            returned = true;
        }
        changed.notify_one();
        // After the join the watchdog no longer runs, so its flag can be read without the lock.
        watchdog.join();
        EXPECT_FALSE(rescued) << "the open blocked";
        EXPECT_EQ(file, nullptr);
        if (file != nullptr) dos::close_file(file);
        EXPECT_EQ(err.text(), "gev: " + path_ + " is " + kind +
                                  ", not a regular file; it is not read as the script\n");
    }
    std::string target_;  // what a symlink points at, removed afterwards
};

TEST_F(NotAFile, FifoWithoutAWriter) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    expect_refused("a FIFO");
}

TEST_F(NotAFile, FifoWithAWriterThatNeverWrites) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    // The reader has to be opened first: a non-blocking open for writing fails on a FIFO without
    // one. With both ends held, opening the script would succeed and only a read would wait for
    // ever.
    int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    expect_refused("a FIFO");
    close(writer);
    close(reader);
}

TEST_F(NotAFile, SymlinkToDevZero) {
    ASSERT_EQ(symlink("/dev/zero", path_.c_str()), 0);
    // The kind named is that of the link's target, so the check has to follow links.
    expect_refused("a character device");
}

TEST_F(NotAFile, SymlinkToAFifo) {
    target_ = path_ + ".fifo";
    ASSERT_EQ(mkfifo(target_.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target_.c_str(), path_.c_str()), 0);
    expect_refused("a FIFO");
}

TEST_F(NotAFile, Directory) {
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    expect_refused("a directory");
}

TEST_F(ScriptFile, SymlinkToARegularFileIsRead) {
    write_file("ATZ\n");
    std::string link = path_ + ".link";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    CaptureStderr err;
    dos::File* file = dos::open_script(link.c_str());
    // The open file does not need the link any more, and removing it before the assertion cleans
    // up on failure too.
    unlink(link.c_str());
    ASSERT_NE(file, nullptr);
    char buffer[kLimit];
    EXPECT_STREQ(dos::read_line(buffer, kLimit, file), "ATZ\n");
    dos::close_file(file);
    EXPECT_EQ(err.text(), "");
}

TEST_F(ScriptFile, MissingFileSaysNothing) {
    CaptureStderr err;
    EXPECT_EQ(dos::open_script((path_ + ".absent").c_str()), nullptr);
    EXPECT_EQ(err.text(), "");
}

TEST_F(ScriptFile, ClosedSlotsAreUsedAgain) {
    write_file("x\n");
    // If closing did not give a slot back, a small fixed table would run out within these rounds
    // and the open would return null.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        dos::File* file = dos::open_script(path_.c_str());
        ASSERT_NE(file, nullptr);
        dos::close_file(file);
    }
}

}  // namespace
