// The fuzz targets' shared start of a run and their checks (harness.h).
#include "fuzz/harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "settings/settings.h"
#include "console/status.h"
#include "images/store.h"
#include "platform/dos/hostside.h"
#include "protocol/protocol.h"
#include "serial/hardware.h"
#include "serial/testing.h"
#include "support/settings.h"

namespace fuzz {

// Gives the fuzz targets a common starting state and one way to fail: every check here ends in
// fail(), which prints its message and aborts. fresh_program() belongs at the start of each run,
// while quiet_stdout() and the directory change in set_script() take effect once per process.
// absolute_paths() must come before the first set_script(), because relative paths would otherwise
// be resolved against the scratch directory. Deadline and Hardware check a run from outside, by
// the virtual clock and by the machine's state before and after.
void fail(const char* format, ...) {
    std::fprintf(stderr, "fuzz: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::abort();
}

// Prints and returns, so the caller still has to call fail(). The size shown is the full one even
// when the dump stops at 400 bytes.
void fail_bytes(const char* what, const std::string& bytes) {
    std::fprintf(stderr, "fuzz: %s (%zu):", what, bytes.size());
    for (size_t i = 0; i < bytes.size() && i < 400; ++i)
        std::fprintf(stderr, " %02X", static_cast<uint8_t>(bytes[i]));
    std::fprintf(stderr, bytes.size() > 400 ? " ...\n" : "\n");
}

void quiet_stdout() {
    static bool done = false;
    if (done) return;
    done = true;
    // Text already buffered goes to the real standard output first; flushed after the switch, it
    // would vanish into /dev/null.
    std::fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) fail("cannot open /dev/null");
    dup2(null, STDOUT_FILENO);
    close(null);
    dos::hostside::console_reset();
}

// Without this a run would inherit the last one's outcome: the option target, for one, parses
// arguments only while current_status is kContinue.
void fresh_program() {
    current_status = kContinue;
    reset_port_settings();
    serial_reset_for_tests();
    platform_accepted = 0;
    country_accepted = 0;
    crc_register = 0xFFFF;
}

void absolute_paths(int* argc, char*** argv) {
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) fail("cannot tell the current directory");
    const std::string cwd = std::string(here) + "/";
    auto absolute = [&](const std::string& path) {
        return path.empty() || path[0] == '/' ? path : cwd + path;
    };
    // Static because *argv points into both vectors after this function has returned.
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    bool prefix_given = false;
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        // An argument without a leading dash is taken as a path. The program's own name, argument
        // 0, is left as given.
        if (i > 0 && a[0] != '-') {
            a = absolute(a);
        } else {
            for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
                const size_t n = std::strlen(flag);
                if (a.compare(0, n, flag) != 0) continue;
                // Only the part after the flag changes: started in /work, -dict=d.txt becomes
                // -dict=/work/d.txt.
                a = flag + absolute(a.substr(n));
                prefix_given = prefix_given || n == std::strlen("-artifact_prefix=");
            }
        }
        arguments.push_back(a);
    }
    // cwd ends in a slash, which matters because libFuzzer puts the prefix directly in front of
    // the file name.
    if (!prefix_given) arguments.push_back("-artifact_prefix=" + cwd);
    // Pointers are taken only once the list is complete, since a later push_back could move the
    // strings and leave them dangling.
    for (std::string& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(arguments.size());
    *argv = pointers.data();
}

void set_script(bool with_script, const std::string& script) {
    // Entered at the first run, not at the start: fork mode starts this
    // program again, under the name it was started by, from where it is.
    static char scratch[] = "/tmp/gev-fuzz-XXXXXX";
    static bool entered = false;
    if (!entered) {
        entered = true;
        if (mkdtemp(scratch) == nullptr) fail("cannot make a scratch directory");
        if (chdir(scratch) != 0) fail("cannot enter %s", scratch);
        // The file has to go first, because rmdir removes only an empty directory. mkdtemp wrote
        // the real name into `scratch`, which is static and so still there at exit.
        std::atexit([] {
            unlink("vtl.cfg");
            rmdir(scratch);
        });
    }
    // The wire target asks for the same file every run: written once, it
    // costs no more system calls. The program only reads it.
    static bool written = false, had_script = false;
    static std::string had;
    // had_script is compared separately because an empty script and no script at all have the same
    // text but differ on disk.
    if (written && had_script == with_script && had == script) return;
    written = true;
    had_script = with_script;
    had = script;
    // Removed in either case, so a run without a script cannot find the previous run's. The
    // temporary stream closes at the end of its statement, so the file is complete on return.
    unlink("vtl.cfg");
    if (with_script) std::ofstream("vtl.cfg", std::ios::binary) << script;
}

// Measured on the machine's virtual clock, so a slow host does not trigger it. The timer hands
// back the Deadline as `self`.
void Deadline::fire(void* self) {
    fail("%s: still running at %.3f s of virtual time", static_cast<Deadline*>(self)->what_,
         static_cast<double>(emu::Machine::current().now()) / emu::kSecond);
}

// Takes the snapshot at construction, so it must be made before the program hooks anything; later,
// the program's own handlers would count as the originals.
Hardware::Hardware(int irq)
    : irq_(irq),
      keyboard_(pc::get_vector(kKeyboardVector)),
      tick_(pc::get_vector(kTickVector)),
      uart_(pc::get_vector(static_cast<uint8_t>(kPicFirstVector + irq))),
      mask_(emu::Machine::current().pic_mask()) {}

// Stops at the first difference. The interrupt flag is not compared with a snapshot: it must be
// set now, whatever it was at construction.
void Hardware::expect_same_now(const char* when) const {
    emu::Machine& m = emu::Machine::current();
    if (pc::get_vector(kKeyboardVector) != keyboard_) fail("%s: vector 09h not given back", when);
    if (pc::get_vector(kTickVector) != tick_) fail("%s: vector 1Ch not given back", when);
    if (pc::get_vector(static_cast<uint8_t>(kPicFirstVector + irq_)) != uart_)
        fail("%s: vector %02Xh not given back", when, kPicFirstVector + irq_);
    if (m.pic_mask() != mask_) fail("%s: mask %02X, was %02X", when, m.pic_mask(), mask_);
    if (!m.interrupt_flag()) fail("%s: interrupts left disabled", when);
}

}  // namespace fuzz
