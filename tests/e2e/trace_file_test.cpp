// A trace that could not be written whole says so at the end; the exit code
// stays the program's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "e2e/e2e.h"

namespace {

TEST(TraceFile, OneThatCannotBeWrittenWholeIsToldAndTheExitCodeStays) {
    TempDir dir;
    // Opening /dev/full succeeds and every write to it fails with ENOSPC, which is where "No space
    // left on device" below comes from.
    RunResult r = run_program(
        kGev, {"/q", "/b=115200"},
        {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem:erase=0.5"}, {"GEV_TRACE", "/dev/full"}}, "",
        dir.path);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Modem reports successful download!"), std::string::npos);
    EXPECT_EQ(r.err,
              "gev: the trace file /dev/full could not be written whole: No space left on device; "
              "check GEV_TRACE and the space left\n");
}

TEST(TraceFile, AWholeOneSaysNothing) {
    TempDir dir;
    RunResult r = run_program(kGev, {"/q"},
                              {{"GEV_CLOCK", "virtual"},
                               {"GEV_COM2", "modem:platform=12"},
                               {"GEV_TRACE", dir.file("trace")}},
                              "", dir.path);
    // The modem's platform=12 ends this run in a refusal, so the silence is checked on a run that
    // does not succeed.
    EXPECT_EQ(r.code, 16);
    EXPECT_EQ(r.err, "");
    // Without this, a run that wrote no trace at all would pass too.
    EXPECT_FALSE(dir.read("trace").empty());
}

// The FIFO tests share these settings and vary only the trace's path, so two runs can be compared
// byte for byte.
std::map<std::string, std::string> virtual_run(const std::string& trace) {
    return {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem:erase=0.5"}, {"GEV_TRACE", trace}};
}

// A FIFO nobody reads would hold gev at the open for ever: it is refused.
TEST(TraceFile, AFifoWithNoReaderIsRefused) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    support::Process gev(kGev, {"/q", "/b=115200"}, virtual_run(fifo), "", dir.path);
    RunResult r = gev.finish(10'000);
    EXPECT_FALSE(r.timed_out) << "held at the open";
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "gev: the trace file " + fifo +
                         " is a FIFO with nothing reading it; start its reader first, or name a "
                         "file in GEV_TRACE\n");
}

// One with a reader gets the whole trace, as a file would.
TEST(TraceFile, AFifoWithAReaderGetsTheWholeTrace) {
    TempDir dir;
    RunResult file_run =
        run_program(kGev, {"/q", "/b=115200"}, virtual_run(dir.file("trace")), "", dir.path);
    ASSERT_EQ(file_run.code, 0) << file_run.err;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer, and there is none yet.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int holder = open(fifo.c_str(), O_WRONLY);  // no end of file before gev has written
    ASSERT_GE(holder, 0);
    // Back to blocking reads: otherwise a read on the empty FIFO returns -1 and the drain loop
    // ends before gev has written.
    ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
    std::string got;
    // Reads while gev runs, since a FIFO holds only a limited amount and a longer trace would
    // block its writer.
    std::thread drain([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = read(reader, buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<size_t>(n));
    });
    RunResult r = run_program(kGev, {"/q", "/b=115200"}, virtual_run(fifo), "", dir.path);
    // The holder goes after gev has ended and before the join: while it is open, read never
    // returns 0 and the join would hang. Once joined, the thread no longer touches got.
    close(holder);
    drain.join();
    close(reader);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Compared inside EXPECT_TRUE so that a failure does not print both traces.
    EXPECT_TRUE(got == dir.read("trace")) << "the trace through the FIFO differs";
}

}  // namespace
