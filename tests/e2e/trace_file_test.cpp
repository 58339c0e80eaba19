// A trace that could not be written whole says so at the end; the exit code
// stays the program's.
#include "e2e/e2e.h"

namespace {

TEST(TraceFile, OneThatCannotBeWrittenWholeIsToldAndTheExitCodeStays) {
    TempDir dir;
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
    EXPECT_EQ(r.code, 16);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(dir.read("trace").empty());
}

}  // namespace
