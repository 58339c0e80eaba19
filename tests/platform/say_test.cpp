// The machine's lines on standard error: the program's name in front, each
// line whole, also for the machine's own faults.
#include <gtest/gtest.h>

#include <string>

#include "platform/emu.h"

namespace {

struct ProgramName : ::testing::Test {
    ~ProgramName() override { emu::set_program_name("gev"); }
};

TEST_F(ProgramName, GevUnlessToldAndEachLineWhole) {
    const std::string path(600, 'p');  // longer than any fixed buffer would hold
    ::testing::internal::CaptureStderr();
    emu::say("standard input is closed; answering %c", 'N');
    emu::set_program_name("vmodem");
    emu::say("%s is a FIFO", path.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "gev: standard input is closed; answering N\nvmodem: " + path + " is a FIFO\n");
}

TEST(ProgramNameDeathTest, TheMachinesOwnFaultsCarryTheNameItWasTold) {
    EXPECT_DEATH(
        {
            emu::set_program_name("vmodem");
            emu::Machine first;
            emu::Machine second;
        },
        "vmodem: a second machine while one exists");
}

}  // namespace
