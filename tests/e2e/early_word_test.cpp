// A COM port that goes nowhere is told before the settings screen: wired to
// nothing, an /A address where no UART sits, or an /I line its UART does not
// drive. One "gev:" line on standard error, said once; standard output is
// what it always was.
#include <sys/stat.h>

#include "e2e.h"

namespace {

// One row of the table below: the run to make and what it must leave on each stream. The test
// reads `before` only when `word` is not empty, and it must then occur in `out`.
struct Early {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;     // standard output, exactly
    std::string word;    // the one line on standard error, "" for none
    std::string before;  // the output the line comes just before
};

// GoogleTest finds this by argument type and prints a failing row by its name, not as raw bytes of
// the struct.
void PrintTo(const Early& e, std::ostream* os) {
    *os << e.name;
}

const std::string kAborted = "Download Aborted by User\n" + kUsage;
// The blank line in the middle belongs to runs without /q. The "quiet" row has no such line, so it
// spells out its own text.
const std::string kFailed = "  Looking for modem...\n\n  ERROR(15) Handshake failed\n";
// The leading newlines matter: the line on standard error has to come ahead of the blank line that
// opens the settings screen, not after it.
const std::string kSettings = "\n\nCurrent Settings";
const std::string kNone =
    "gev: COM2 is not wired (GEV_COM2=none); set GEV_COM2=modem or a device\n";

// Sets COM2 only. The other ports stay unset, which is why the rows with /a=3E8 and /c=4 expect
// COM3 and COM4 to be reported as not wired.
std::map<std::string, std::string> com2(const std::string& wiring) {
    return {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", wiring}};
}

// Fields are positional, in the order of Early. `out` is put together as if nothing had been said,
// so a line that strayed onto standard output would fail the row. The unset row expects other
// words than kNone, since there is no GEV_COM2 value to quote. The last four rows expect silence:
// two have a port that works as asked, and two end on their options although COM2 is wired to
// none.
const Early kEarly[] = {
    {"none_answered_no",
     com2("none"),
     {},
     "N",
     1,
     banner() + settings_screen(" 2", 3, "2F8", 57600, 'N') + kAborted,
     kNone,
     kSettings},
    {"none_answered_yes_is_told_once",
     com2("none"),
     {},
     "Y",
     15,
     banner() + settings_screen(" 2", 3, "2F8", 57600, 'Y') + kFailed,
     kNone,
     kSettings},
    {"unset_on_the_virtual_clock",
     {{"GEV_CLOCK", "virtual"}},
     {"/b=19200"},
     "N",
     1,
     banner() + settings_screen(" 2", 3, "2F8", 19200, 'N') + kAborted,
     "gev: COM2 is not wired; set GEV_COM2=modem or a device\n",
     kSettings},
    {"quiet",
     com2("none"),
     {"/q"},
     "",
     15,
     "  Looking for modem...\n  ERROR(15) Handshake failed\n",
     kNone,
     "  Looking for modem..."},
    {"straight_to_the_download",
     com2("none"),
     {"/p"},
     "",
     15,
     banner() + kFailed,
     kNone,
     "  Looking for modem..."},
    {"address_where_no_uart_sits",
     com2("modem"),
     {"/a=300"},
     "N",
     1,
     banner() + settings_screen(" CUSTOM", 3, "300", 57600, 'N') + kAborted,
     "gev: no UART answers at 0x300, the address /A gives; the COM ports' UARTs are at 3F8, "
     "2F8, 3E8 and 2E8\n",
     kSettings},
    {"address_of_a_port_wired_to_nothing",
     com2("modem"),
     {"/a=3E8"},
     "N",
     1,
     banner() + settings_screen(" CUSTOM", 3, "3E8", 57600, 'N') + kAborted,
     "gev: COM3 is not wired; set GEV_COM3=modem or a device\n",
     kSettings},
    {"port_wired_to_nothing",
     com2("modem"),
     {"/c=4"},
     "N",
     1,
     banner() + settings_screen(" 4", 3, "2E8", 57600, 'N') + kAborted,
     "gev: COM4 is not wired; set GEV_COM4=modem or a device\n",
     kSettings},
    {"irq_its_uart_does_not_drive",
     com2("modem"),
     {"/i=5"},
     "N",
     1,
     banner() + settings_screen(" CUSTOM", 5, "2F8", 57600, 'N') + kAborted,
     "gev: COM2's UART at 0x2F8 drives IRQ 3, not IRQ 5: its interrupts would never come; use "
     "/I=3 or add ,irq=5 to GEV_COM2\n",
     kSettings},
    {"irq_rewired_to_match",
     com2("modem,irq=5"),
     {"/i=5"},
     "N",
     1,
     banner() + settings_screen(" CUSTOM", 5, "2F8", 57600, 'N') + kAborted,
     "",
     ""},
    {"wired_port",
     com2("modem"),
     {},
     "N",
     1,
     banner() + settings_screen(" 2", 3, "2F8", 57600, 'N') + kAborted,
     "",
     ""},
    {"usage_only", com2("none"), {"/?"}, "", 3, kUsage + " OK\n", "", ""},
    {"bad_option",
     com2("none"),
     {"/x"},
     "",
     4,
     "  ERROR(04) Unknown parameter in command line\n",
     "",
     ""},
};

class EarlyWord : public ::testing::TestWithParam<Early> {};

// Runs gev twice for a row that expects a line. The first run keeps the streams apart and compares
// each exactly, so a line said twice fails. Separate pipes cannot show which text came first, so
// the second run merges them to check the position.
TEST_P(EarlyWord, ComesBeforeTheSettingsScreenAndLeavesTheOutputAlone) {
    const Early& e = GetParam();
    RunResult r = run_program(kGev, e.args, e.env, e.input);
    EXPECT_EQ(r.code, e.code) << r.err;
    EXPECT_EQ(r.out, e.out);
    EXPECT_EQ(r.err, e.word);
    if (e.word.empty()) return;
    // Both streams into one pipe: the line comes just before `before`.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>&1", kGev};
    // With sh -c the first word after the command becomes $0, here gev itself. The row's options
    // must come after it to arrive as "$@".
    args.insert(args.end(), e.args.begin(), e.args.end());
    RunResult both = run_program("/bin/sh", args, e.env, e.input);
    size_t at = e.out.find(e.before);
    // Without this stop, a marker missing from `out` would make substr() below throw
    // std::out_of_range.
    ASSERT_NE(at, std::string::npos);
    // The expected text is `out` with the line spliced in at the marker. For "quiet" the marker
    // opens the output, so `at` is 0 and the line comes first of all; for
    // "straight_to_the_download" it lands between the banner and the first message.
    EXPECT_EQ(both.out, e.out.substr(0, at) + e.word + e.out.substr(at));
}

INSTANTIATE_TEST_SUITE_P(Ports, EarlyWord, ::testing::ValuesIn(kEarly),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EarlyWordRealClock, NoDeviceAtTheDefaultPath) {
    struct stat st;
    // The expected message says that the device is missing, so it can only hold on a host without
    // one.
    if (stat("/dev/ttyS1", &st) == 0) GTEST_SKIP() << "this host has a /dev/ttyS1";
    RunResult r = run_program(kGev, {}, {{"GEV_CLOCK", "real"}}, "N");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, banner() + settings_screen(" 2", 3, "2F8", 57600, 'N') + kAborted);
    EXPECT_EQ(r.err,
              "gev: COM2 is not wired: there is no /dev/ttyS1; set GEV_COM2=modem or a device\n");
}

}  // namespace
