// Whole virtual downloads with code that costs time (GEV_CPU=at): the same
// screens, the same flash, no overrun; and the variable's bad values.
#include <cstdlib>

#include "e2e.h"

namespace {

VirtualDownload download(const std::string& cpu, const std::string& rate) {
    std::map<std::string, std::string> env;
    if (!cpu.empty()) env["GEV_CPU"] = cpu;
    // The interrupts-anywhere build runs these under the suite's seed too.
    if (const char* seed = std::getenv("GEV_PREEMPT")) env["GEV_PREEMPT"] = seed;
    return virtual_download({"/q", rate}, "", env);
}

TEST(CpuAt, WholeDownloadFlashesTheSameAndExitsAsWithoutCodeTime) {
    for (const char* rate : {"/b=9600", "/b=115200"}) {
        SCOPED_TRACE(rate);
        VirtualDownload none = download("", rate);
        VirtualDownload at = download("at", rate);
        ASSERT_EQ(none.result.code, 0) << none.result.err;
        EXPECT_EQ(at.result.code, 0) << at.result.err;
        EXPECT_EQ(at.result.out, none.result.out);
        ASSERT_EQ(at.flash.size(), size_t{1} << 20);
        EXPECT_TRUE(at.flash == none.flash) << "the flash differs";
        EXPECT_EQ(at.trace.find("overrun"), std::string::npos);
        EXPECT_NE(at.trace, none.trace);  // the code's time shows in the byte times
    }
}

TEST(CpuVariable, BadValuesAreRefusedWithTheFix) {
    struct Row {
        std::map<std::string, std::string> env;
        std::string message;
    };
    const Row rows[] = {
        {{{"GEV_CLOCK", "virtual"}, {"GEV_CPU", "286"}},
         "gev: GEV_CPU=286 is not a CPU; use GEV_CPU=none, fast, at or xt"},
        {{{"GEV_CPU", "at"}},
         "gev: GEV_CPU needs GEV_CLOCK=virtual (on the real clock code takes the host's time)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        TempDir dir;
        RunResult r = run_program(kGev, {"/q"}, row.env, "", dir.path);
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
}

}  // namespace
