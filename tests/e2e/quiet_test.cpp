// What gev used to skip without a word, through the real binary: a vtl.cfg
// it may not read, and standard output that cannot be written (a full
// device, a pipe nobody reads). Each is said once on standard error; the run
// and its exit code are as without them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "e2e/e2e.h"

namespace {

const std::map<std::string, std::string> kVirtual = {{"GEV_CLOCK", "virtual"},
                                                     {"GEV_COM2", "modem"}};

// Each runs gev /p /b=115200 in the child after setting up its standard output.
int gev_itself() {
    execl(kGev.c_str(), kGev.c_str(), "/p", "/b=115200", static_cast<char*>(nullptr));
    return 127;
}

int to_full_device() {
    int fd = open("/dev/full", O_WRONLY);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return 126;
    close(fd);
    return gev_itself();
}

int to_pipe_nobody_reads() {
    int p[2];
    if (pipe(p) != 0) return 126;
    close(p[0]);
    if (dup2(p[1], STDOUT_FILENO) < 0) return 126;
    close(p[1]);
    return gev_itself();
}

// As a user the file's mode keeps out: root reads any file, so root runs it as
// nobody, from a copy that nobody may run wherever the build tree is (a clone in
// a 0700 folder, say).
std::string user_gev;

int as_a_user() {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 126;
    execl(user_gev.c_str(), user_gev.c_str(), "/p", "/b=115200", static_cast<char*>(nullptr));
    return 127;
}

struct Lost {
    const char* name;
    int (*body)();
    std::string why;
};

void PrintTo(const Lost& l, std::ostream* os) {
    *os << l.name;
}

const Lost kLost[] = {
    {"full_device", to_full_device, "no space left on the device"},
    {"pipe_nobody_reads", to_pipe_nobody_reads, "nothing reads it (a closed pipe)"},
};

class LostOutput : public ::testing::TestWithParam<Lost> {};

TEST_P(LostOutput, IsSaidOnceAndTheDownloadGoesOn) {
    support::ChildSetup setup;
    setup.env = kVirtual;
    support::Process gev(setup, GetParam().body);
    support::Outcome r = gev.finish(120000);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "gev: standard output cannot be written: " + GetParam().why +
                         "; the run goes on without its messages\n");
}

INSTANTIATE_TEST_SUITE_P(Outputs, LostOutput, ::testing::ValuesIn(kLost),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnreadableScript, IsSaidAndNotSentAndTheDownloadStillSucceeds) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    dir.write("vtl.cfg", "ATZ\n");
    ASSERT_EQ(chmod(dir.file("vtl.cfg").c_str(), 0), 0);
    user_gev = dir.file("gev");
    {
        std::ifstream from(kGev, std::ios::binary);
        std::ofstream to(user_gev, std::ios::binary);
        to << from.rdbuf();
    }
    ASSERT_EQ(chmod(user_gev.c_str(), 0755), 0);
    support::ChildSetup setup;
    setup.env = kVirtual;
    setup.cwd = dir.path;
    support::Process gev(setup, as_a_user);
    support::Outcome r = gev.finish(120000);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.err,
              "gev: vtl.cfg cannot be read (Permission denied); it is not read as the "
              "script\n");
    EXPECT_NE(r.out.find("  Modem reports successful download!"), std::string::npos) << r.out;
}

}  // namespace
