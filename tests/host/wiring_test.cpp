// The wiring from the environment: every bad value stops the start with exit
// code 2 and one "gev:" line before the program runs; good ones wire the
// ports the program then finds.

#include "host/wiring.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/emu.h"
#include "platform/pc.h"
#include "tests/support/process.h"

namespace {

using support::ChildSetup;
using support::Outcome;
using Environment = std::map<std::string, std::string>;

// The probe's own result, chosen apart from the 2 of a refused start, so the exit code alone tells
// whether the program ran.
constexpr int kEntryResult = 7;
// Offset of the line status register from a UART's base port.
constexpr uint16_t kLineStatus = 5;

// Prints U for each COM port where a UART answers, - where none does.
int probe_ports(int, char**) {
    // A read of 0xFF counts as no UART. The output is four characters in port order, so a modem on
    // COM2 alone prints -U--.
    for (int com = 1; com <= 4; ++com)
        dos::print_character(pc::in(emu::Machine::com_base(com) + kLineStatus) == 0xFF ? '-' : 'U');
    // Comes back as the child's exit code, which the tests compare with kEntryResult.
    return kEntryResult;
}

// Hands the probe to dos::start with the arguments a main would get: one name and a closing null.
// The name is an array because argv takes writable strings.
int start_probe() {
    char name[] = "gev";
    char* argv[] = {name, nullptr};
    return dos::start(1, argv, probe_ports);
}

// A refused start ends its process, so each run gets a child of its own. The child's exit code,
// standard output and standard error come back in the Outcome.
Outcome run_with(const Environment& environment) {
    ChildSetup s;
    s.env = environment;
    return support::run(s, start_probe, support::kChildMs);
}

// On the real clock the host's own /dev/ttyS* would be taken for unset
// ports: these runs set every port they do not name to none.
Environment real(Environment e) {
    // emplace leaves a key that is already there alone. With GEV_COM2 given, COM2 keeps its value
    // and only COM1, COM3 and COM4 become none.
    for (int com = 1; com <= 4; ++com) e.emplace("GEV_COM" + std::to_string(com), "none");
    return e;
}

// A pseudo-terminal for the device cases.
class Pty {
  public:
    // openpty writes the slave's path without being told the buffer's length, so the buffer is
    // roomy. A fatal gtest assertion cannot be used in a constructor, hence abort.
    Pty() {
        char name[256];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) abort();
        path_ = name;
    }
    // Closing the master hangs the terminal up, so a Pty must outlive the run that is given its
    // path.
    ~Pty() {
        close(master_);
        close(slave_);
    }
    const std::string& path() const { return path_; }
    // The test's own descriptor on the slave, for locking the device or reading its settings from
    // outside the child.
    int slave() const { return slave_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A start that must fail. The line is compared whole, its closing newline included.
struct Refused {
    const char* name;
    Environment environment;
    std::string line;  // the whole of standard error
};

TEST(Wiring, BadValuesStopTheStart) {
    // The directory is missing, so creating the file fails with "No such file or directory" even
    // for root, which a case built on file permissions would not.
    const std::string unreadable = "/nonexistent-dir/trace.txt";
    // Device cases go through real(), since a device path is refused on the virtual clock. The
    // port messages that list the forms take them from host::wiring_forms(), so a new form needs
    // no change here. Some rows fix the order of the checks: in "irq twice after a bad one" the
    // bad irq=9 is reported and not the repetition, so the first fault from the left wins.
    const Refused cases[] = {
        {"unknown clock",
         {{"GEV_CLOCK", "fast"}},
         "gev: GEV_CLOCK=fast is not a clock; use GEV_CLOCK=real or GEV_CLOCK=virtual\n"},
        {"empty clock",
         {{"GEV_CLOCK", ""}},
         "gev: GEV_CLOCK= is not a clock; use GEV_CLOCK=real or GEV_CLOCK=virtual\n"},
        {"empty port",
         {{"GEV_CLOCK", "virtual"}, {"GEV_COM3", ""}},
         "gev: GEV_COM3 is empty; set it to " + host::wiring_forms() + "\n"},
        {"not a wiring",
         {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "ttyUSB0"}},
         "gev: GEV_COM2=ttyUSB0 is not a wiring; use " + host::wiring_forms() + "\n"},
        {"irq not a COM line",
         {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem,irq=6"}},
         "gev: GEV_COM2: irq=6 is not an IRQ line of a COM port; use irq=2, 3, 4, 5 or 7\n"},
        {"irq not a number",
         {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "none,irq=x"}},
         "gev: GEV_COM2: irq=x is not an IRQ line of a COM port; use irq=2, 3, 4, 5 or 7\n"},
        {"irq twice",
         {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem,irq=3,irq=4"}},
         "gev: GEV_COM2: irq= is given twice (modem,irq=3,irq=4); give it once\n"},
        {"irq twice, same line",
         {{"GEV_CLOCK", "virtual"}, {"GEV_COM1", "none,irq=4,irq=4"}},
         "gev: GEV_COM1: irq= is given twice (none,irq=4,irq=4); give it once\n"},
        {"irq twice after a bad one",
         {{"GEV_CLOCK", "virtual"}, {"GEV_COM3", "modem:country=2,irq=9,irq=4"}},
         "gev: GEV_COM3: irq=9 is not an IRQ line of a COM port; use irq=2, 3, 4, 5 or 7\n"},
        {"unknown setting",
         {{"GEV_CLOCK", "virtual"}, {"GEV_COM4", "modem,baud=9600"}},
         "gev: GEV_COM4: unknown setting 'baud=9600'; only ,irq=N, ,dtr=on|off|pc, "
         ",rts=on|off|pc and ,batch=N may follow\n"},
        {"batch on the modem model",
         {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem,batch=8"}},
         "gev: GEV_COM2: batch=8 is for a device path; modem has none\n"},
        {"batch of none", real({{"GEV_COM2", "/dev/ttyUSB0,batch=0"}}),
         "gev: GEV_COM2: batch=0 is not a batch; use batch=1 to batch=64\n"},
        {"batch past the most", real({{"GEV_COM2", "/dev/ttyUSB0,batch=65"}}),
         "gev: GEV_COM2: batch=65 is not a batch; use batch=1 to batch=64\n"},
        {"batch not a number", real({{"GEV_COM2", "/dev/ttyUSB0,batch=+8"}}),
         "gev: GEV_COM2: batch=+8 is not a batch; use batch=1 to batch=64\n"},
        {"batch twice", real({{"GEV_COM2", "/dev/ttyUSB0,batch=8,batch=8"}}),
         "gev: GEV_COM2: batch= is given twice (/dev/ttyUSB0,batch=8,batch=8); give it once\n"},
        {"dtr on the modem model",
         {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem,dtr=off"}},
         "gev: GEV_COM2: dtr=off is for a device's line; modem has none\n"},
        {"rts not a level", real({{"GEV_COM2", "/dev/ttyUSB0,rts=low"}}),
         "gev: GEV_COM2: rts=low is not a line setting; use on, off or pc\n"},
        {"dtr twice", real({{"GEV_COM2", "/dev/ttyUSB0,dtr=off,irq=3,dtr=on"}}),
         "gev: GEV_COM2: dtr= is given twice (/dev/ttyUSB0,dtr=off,irq=3,dtr=on); give it once\n"},
        {"device on the virtual clock",
         {{"GEV_CLOCK", "virtual"}, {"GEV_COM1", "/dev/ttyUSB0"}},
         "gev: GEV_COM1=/dev/ttyUSB0 needs the real clock; drop GEV_CLOCK=virtual or wire it "
         "to modem\n"},
        {"missing device", real({{"GEV_COM1", "/nonexistent/ttyUSB9"}}),
         "gev: cannot open /nonexistent/ttyUSB9: No such file or directory; check the device "
         "name and that the adapter is plugged in\n"},
        {"not a terminal", real({{"GEV_COM1", "/dev/null"}}),
         "gev: cannot open /dev/null: not a serial device or terminal; give the path of a "
         "serial device or a pseudo-terminal\n"},
        // A new master with nothing behind it: refused before anything is opened.
        {"pseudo-terminal multiplexer", real({{"GEV_COM2", "/dev/ptmx"}}),
         "gev: GEV_COM2=/dev/ptmx is the pseudo-terminal multiplexer: opening it makes a new "
         "master with nothing behind it; give a serial device or a pseudo-terminal's slave "
         "(/dev/pts/N)\n"},
        {"multiplexer under /dev/pts", real({{"GEV_COM1", "/dev/pts/ptmx"}}),
         "gev: GEV_COM1=/dev/pts/ptmx is the pseudo-terminal multiplexer: opening it makes a "
         "new master with nothing behind it; give a serial device or a pseudo-terminal's slave "
         "(/dev/pts/N)\n"},
        {"keys on the real clock", real({{"GEV_KEYS", "1=y"}}),
         "gev: GEV_KEYS needs GEV_CLOCK=virtual (scripted keys run on the virtual clock)\n"},
        {"key item without a time",
         {{"GEV_CLOCK", "virtual"}, {"GEV_KEYS", "y"}},
         "gev: GEV_KEYS: 'y' is not SECONDS=KEY; KEY is one character, ^C, break, enter, esc "
         "or space\n"},
        {"key of two characters",
         {{"GEV_CLOCK", "virtual"}, {"GEV_KEYS", "1=yes"}},
         "gev: GEV_KEYS: '1=yes' is not SECONDS=KEY; KEY is one character, ^C, break, enter, "
         "esc or space\n"},
        {"negative time",
         {{"GEV_CLOCK", "virtual"}, {"GEV_KEYS", "-1=y"}},
         "gev: GEV_KEYS: '-1=y' is not SECONDS=KEY; KEY is one character, ^C, break, enter, "
         "esc or space\n"},
        {"keys out of order",
         {{"GEV_CLOCK", "virtual"}, {"GEV_KEYS", "2=a 1=b"}},
         "gev: GEV_KEYS: '1=b' comes before the key ahead of it; list keys in time order\n"},
        {"empty trace",
         {{"GEV_CLOCK", "virtual"}, {"GEV_TRACE", ""}},
         "gev: GEV_TRACE is empty; set it to the name of a file for the wire trace\n"},
        {"trace not writable",
         {{"GEV_CLOCK", "virtual"}, {"GEV_TRACE", unreadable}},
         "gev: cannot write the trace file " + unreadable +
             ": No such file or directory; check GEV_TRACE\n"},
    };
    // Each row gets a fresh child, so no state of one start reaches the next.
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        Environment e = c.environment;
        Outcome r = run_with(e);
        EXPECT_EQ(r.code, 2);
        // Equality, not a search, also shows that no second message follows the first.
        EXPECT_EQ(r.err, c.line);
        // The probe prints four characters whenever it runs, so empty output means it was not
        // reached.
        EXPECT_EQ(r.out, "") << "the program must not run";
    }
}

// The reason after the prefix is the modem's own wording, so only the shape of the message is
// checked: the prefix, and a single line.
TEST(Wiring, BadModemOptionsAreOneLineWithTheModemsReason) {
    Outcome r = run_with({{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem:no-such-option"}});
    EXPECT_EQ(r.code, 2);
    // rfind with position 0 can match only at the start, so 0 means the text begins with the
    // prefix.
    EXPECT_EQ(r.err.rfind("gev: GEV_COM2: ", 0), 0u) << r.err;
    // The first newline must be the last character. Empty text would pass here, as npos equals
    // size() - 1 when the size is 0; the prefix check above rules that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    EXPECT_EQ(r.out, "");
}

// A start that must reach the probe, with the probe's four characters for COM1 to COM4 as the
// expected output.
struct Accepted {
    const char* name;
    Environment environment;
    const char* ports;  // what the program finds
};

TEST(Wiring, GoodValuesWireThePorts) {
    // An empty GEV_KEYS is accepted as no keys, unlike an empty port, clock or trace, which are
    // refused. The two spaces in the scripted keys show that items may be more than one space
    // apart. A setting such as irq=5 may follow none and still leaves the port without a UART.
    const Accepted cases[] = {
        {"modem on COM2", {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem"}}, "-U--"},
        {"modem with options", {{"GEV_CLOCK", "virtual"}, {"GEV_COM1", "modem:country=2"}}, "U---"},
        {"every port a modem",
         {{"GEV_CLOCK", "virtual"},
          {"GEV_COM1", "modem"},
          {"GEV_COM2", "modem"},
          {"GEV_COM3", "modem"},
          {"GEV_COM4", "modem,irq=7"}},
         "UUUU"},
        {"none", {{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "none,irq=5"}}, "----"},
        {"scripted keys",
         {{"GEV_CLOCK", "virtual"}, {"GEV_KEYS", "0.5=Y 20=x 21=break  22=^C"}},
         "----"},
        {"empty keys", {{"GEV_CLOCK", "virtual"}, {"GEV_KEYS", ""}}, "----"},
        {"real clock, nothing wired", real({{"GEV_CLOCK", "real"}}), "----"},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = run_with(c.environment);
        // Standard error is added to the failure because a refused start gives its reason there.
        EXPECT_EQ(r.code, kEntryResult) << r.err;
        EXPECT_EQ(r.out, c.ports);
    }
}

// The probe reads the ports in order, so the three unwired ones give three lines in that order and
// the modem on COM2 gives none. COM3 was set to none on purpose, and its line says so; COM1 and
// COM4 were left unset.
TEST(Wiring, UnwiredPortIsExplainedOnceAtFirstUse) {
    Outcome r = run_with({{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem"}, {"GEV_COM3", "none"}});
    EXPECT_EQ(r.code, kEntryResult);
    EXPECT_EQ(r.err,
              "gev: COM1 is not wired; set GEV_COM1=modem or a device\n"
              "gev: COM3 is not wired (GEV_COM3=none); set GEV_COM3=modem or a device\n"
              "gev: COM4 is not wired; set GEV_COM4=modem or a device\n");
}

TEST(Wiring, TraceFileIsWritten) {
    // mkstemp replaces the X characters in place, so the name must be a writable array.
    char name[] = "/tmp/gev-trace-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Only the name is needed from here on; the program opens the trace by its path.
    close(fd);
    Outcome r = run_with({{"GEV_CLOCK", "virtual"}, {"GEV_COM2", "modem"}, {"GEV_TRACE", name}});
    EXPECT_EQ(r.code, kEntryResult) << r.err;
    EXPECT_EQ(access(name, F_OK), 0);
    // The file lives outside the child, so the test has to remove it.
    unlink(name);
}

TEST(Wiring, DeviceOnThePseudoTerminal) {
    // Declared before the run and destroyed after it, so the terminal stays open while the child
    // uses it by path.
    Pty pty;
    Outcome r = run_with(real({{"GEV_COM1", pty.path()}}));
    EXPECT_EQ(r.code, kEntryResult) << r.err;
    EXPECT_EQ(r.out, "U---");
}

TEST(Wiring, BusyDeviceIsRefused) {
    Pty pty;
    // A flock belongs to one open file description. Opening the path again makes another
    // description, so a try for the lock there fails, even in a child that inherited this
    // descriptor. LOCK_NB makes a lock held elsewhere an error at once instead of a wait.
    ASSERT_EQ(flock(pty.slave(), LOCK_EX | LOCK_NB), 0);  // another program holds it
    Outcome r = run_with(real({{"GEV_COM2", pty.path()}}));
    EXPECT_EQ(r.code, 2);
    // The path differs from run to run, so the expected message is built from it.
    EXPECT_EQ(r.err, "gev: cannot open " + pty.path() +
                         ": busy: another program is using it; close that program or choose "
                         "another device\n");
    EXPECT_EQ(r.out, "");
}

TEST(Wiring, SameDeviceTwiceIsBusy) {
    Pty pty;
    // Both ports name one device. Two opens within one process are still two descriptions, so the
    // second is turned away just as another program's would be.
    Outcome r = run_with(real({{"GEV_COM1", pty.path()}, {"GEV_COM2", pty.path()}}));
    EXPECT_EQ(r.code, 2);
    // The wording is checked whole in BusyDeviceIsRefused; here the reason is enough.
    EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
}

TEST(Wiring, DeviceOpenedBeforeALaterFailureGetsItsSettingsBack) {
    Pty pty;
    // Terminal settings belong to the device and not to a descriptor. The slave held open here
    // therefore shows, once the child has gone, whatever the child left behind.
    termios before;
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    // COM1 is good and COM2 has a bad option, so the start fails with a usable device already
    // named.
    Outcome r = run_with(real({{"GEV_COM1", pty.path()}, {"GEV_COM2", "modem:no-such-option"}}));
    EXPECT_EQ(r.code, 2);
    termios after;
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    // The flags are compared field by field, as a termios may hold padding bytes that a comparison
    // of raw memory would include.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

// The interrupt line a port's UART raises, seen by a handler on each line.
volatile int line_hit = -1;
// Set by the test before the run and read in the child by both the handlers and the probe.
int com_to_probe = 2;

// A handler gets no argument saying which line called it, so the number is built into the type:
// on_line<5> is a function of its own that stores 5.
template <int kIrq>
void on_line() {
    // The probe's loop polls this value outside the handler, so it has to be volatile.
    line_hit = kIrq;
    pc::in(emu::Machine::com_base(com_to_probe) + 2);  // IIR: takes the interrupt
    // End of interrupt to the interrupt controller. Until it gets one, it holds back this line and
    // those of lower priority.
    pc::out(0x20, 0x20);
}

// Puts a handler on each line the irq setting accepts, makes the chosen port's UART interrupt, and
// prints the line that fired. If none does, it prints -1, which matches no case.
int probe_irq(int, char**) {
    constexpr uint16_t kPicMask = 0x21;
    constexpr uint16_t kIer = 1, kMcr = 4;
    constexpr uint8_t kOut2 = 0x08, kThreInterrupt = 0x02;
    uint16_t base = emu::Machine::com_base(com_to_probe);
    // Interrupts stay off until the vectors, the mask and the UART are all set, so no handler runs
    // halfway through.
    pc::disable();
    // On a PC, IRQ 0 to 7 arrive as vectors 8 to 15, so IRQ 2 is vector 10.
    pc::set_vector(8 + 2, on_line<2>);
    pc::set_vector(8 + 3, on_line<3>);
    pc::set_vector(8 + 4, on_line<4>);
    pc::set_vector(8 + 5, on_line<5>);
    pc::set_vector(8 + 7, on_line<7>);
    // A set bit closes its line, and 0x40 is bit 6. IRQ 0 stays open too, so a timer tick can come
    // before the UART's interrupt.
    pc::out(kPicMask, 0x40);  // everything but IRQ 6 open
    // On a PC, OUT2 gates the UART's interrupt onto the bus; without it nothing would reach the
    // controller.
    pc::out(base + kMcr, kOut2);
    pc::out(base + kIer, kThreInterrupt);  // THR is empty: raises it at once
    pc::enable();
    // halt returns after whichever interrupt comes first, not just the one wanted, so the loop
    // tries again. The limit of five lets a UART that stays silent end in -1 instead of a hang.
    for (int i = 0; i < 5 && line_hit < 0; ++i) pc::halt();
    dos::print_formatted("%d", line_hit);
    return 0;
}

// support::run takes a function without arguments, so each probe needs a starter of its own.
int start_irq_probe() {
    char name[] = "gev";
    char* argv[] = {name, nullptr};
    return dos::start(1, argv, probe_irq);
}

TEST(Wiring, IrqSettingRewiresThePortsLine) {
    struct Case {
        int com;
        const char* value;
        const char* line;
    };
    const Case cases[] = {
        {2, "modem", "3"},       {2, "modem,irq=5", "5"}, {1, "modem", "4"},
        {1, "modem,irq=7", "7"}, {4, "modem,irq=2", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Must come before the run: the child starts with the value as it is then.
        com_to_probe = c.com;
        ChildSetup s;
        // Only the port under test is wired, so no other UART can raise a line.
        s.env = {{"GEV_CLOCK", "virtual"}, {"GEV_COM" + std::to_string(c.com), c.value}};
        Outcome r = support::run(s, start_irq_probe, support::kChildMs);
        // The line comes back as printed text, because what the handler stores in the child never
        // reaches this process.
        EXPECT_EQ(r.out, c.line) << r.err;
    }
}

// The parsers on their own.
TEST(WiringParse, ScriptedKeyTimesAreExact) {
    std::vector<host::ScriptedKey> keys;
    std::string error;
    ASSERT_TRUE(host::parse_keys("0.1=a 1.000000001=b 20=enter 21=esc 22=break 23=^C 24=space",
                                 keys, error))
        << error;
    ASSERT_EQ(keys.size(), 7u);
    // Times are whole nanoseconds: 0.1 s is 100,000,000, and 1.000000001 s is one second and 1 ns.
    // An approximate conversion could miss by a nanosecond, so the comparison is exact.
    EXPECT_EQ(keys[0].at, 100'000'000);
    EXPECT_EQ(keys[0].key.ascii, 'a');
    EXPECT_EQ(keys[1].at, emu::kSecond + 1);
    EXPECT_EQ(keys[2].key.ascii, 13);
    EXPECT_EQ(keys[3].key.ascii, 27);
    // break is not a character: it sets ctrl_break and leaves ascii 0. ^C is the reverse, plain
    // character 3 with the flag clear, so the two must not be merged.
    EXPECT_TRUE(keys[4].key.ctrl_break);
    EXPECT_EQ(keys[4].key.ascii, 0);
    EXPECT_EQ(keys[5].key.ascii, 3);
    EXPECT_FALSE(keys[5].key.ctrl_break);
    EXPECT_EQ(keys[6].key.ascii, ' ');
}

// Times are checked digit by digit against the latest key: no string of
// digits overflows, and the latest itself is exact.
TEST(WiringParse, KeyTimesUpToTheLatestAndNoFurther) {
    // The expected time is read only when ok is true; refused rows carry 0 as filler.
    struct Case {
        const char* text;
        bool ok;
        emu::Nanos at;
    };
    // The latest key is at 1,000,000 s, and one nanosecond more is refused. 9223372036 s would
    // still fit a signed 64-bit count of nanoseconds but is past the limit. 18446744073709551617
    // is 2^64 + 1, which would wrap to an acceptable 1 in unchecked 64-bit arithmetic. Leading
    // zeros add nothing to the value, so a long run of them is fine.
    const Case cases[] = {
        {"1000000=a", true, 1'000'000 * emu::kSecond},
        {"999999.999999999=a", true, 1'000'000 * emu::kSecond - 1},
        {"00000000000000000000000000000001=a", true, emu::kSecond},
        {"1000000.000000001=a", false, 0},
        {"1000001=a", false, 0},
        {"9223372036=a", false, 0},
        {"18446744073709551617=a", false, 0},
        {"99999999999999999999999999999999.5=a", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<host::ScriptedKey> keys;
        std::string error;
        ASSERT_EQ(host::parse_keys(c.text, keys, error), c.ok) << error;
        if (c.ok) {
            // The size is asserted before keys[0] is read, as indexing an empty vector is
            // undefined.
            ASSERT_EQ(keys.size(), 1u);
            EXPECT_EQ(keys[0].at, c.at);
        }
    }
}

TEST(WiringParse, BadKeyItems) {
    // Between them the items lack a key, a time, or digits beside the point, or have a second
    // point or a comma. 0.0000000001 has ten decimals, finer than a nanosecond, and is refused
    // instead of rounded. \x80 is one byte but outside ASCII.
    for (const char* bad : {"1", "=a", "1=", "1.=", ".=a", "1.2.3=a", "1,5=a", "0.0000000001=a",
                            "1=\x80", "99999999999=a"}) {
        SCOPED_TRACE(bad);
        std::vector<host::ScriptedKey> keys;
        std::string error;
        EXPECT_FALSE(host::parse_keys(bad, keys, error));
        EXPECT_NE(error.find("GEV_KEYS"), std::string::npos);
    }
}

TEST(WiringParse, RepeatedSettingsAreRefused) {
    // Giving the same line again is refused just like a different one, and the rule holds after
    // modem options, a device path and none alike.
    for (const char* value : {"modem,irq=3,irq=4", "modem,irq=4,irq=4", "/dev/ttyS1,irq=3,irq=3",
                              "none,irq=2,irq=5,irq=7", "modem:fault=bad-crc,irq=5,irq=5"}) {
        SCOPED_TRACE(value);
        host::PortWiring port;
        std::string error;
        EXPECT_FALSE(host::parse_port(2, value, port, error));
        EXPECT_NE(error.find("irq= is given twice"), std::string::npos) << error;
    }
}

// Every form the messages list is one parse_port takes, and the list is the
// whole of what it takes: a form added to the parser without an example here,
// or listed but refused, fails.
TEST(WiringParse, EveryListedFormIsAccepted) {
    // The keys are the forms exactly as the messages word them, so a change of wording has to be
    // made here too.
    const std::map<std::string, std::string> examples = {
        {"a device path (/dev/...)", "/dev/ttyUSB0"}, {"modem", "modem"},
        {"modem:OPTIONS", "modem:country=2"},         {"replay:TRACE", "replay:/tmp/run.trace"},
        {"none", "none"},
    };
    std::string list = host::wiring_forms();
    // The list reads "A, B or C". Turning its last " or ", four characters, into ", " leaves one
    // separator to split on.
    size_t last = list.rfind(" or ");
    ASSERT_NE(last, std::string::npos) << list;
    list.replace(last, 4, ", ");
    std::vector<std::string> forms;
    // After the last form the position is set to size() + 1, which ends the loop. A substr count
    // of npos takes everything up to the end.
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(", ", at);
        forms.push_back(list.substr(at, comma == std::string::npos ? comma : comma - at));
        at = comma == std::string::npos ? list.size() + 1 : comma + 2;
    }
    // Equal counts catch an example whose form is no longer listed; the lookup below catches a
    // listed form that has no example.
    EXPECT_EQ(forms.size(), examples.size()) << host::wiring_forms();
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        auto example = examples.find(form);
        // Must be fatal, because the iterator is dereferenced just below.
        ASSERT_NE(example, examples.end()) << "no example of a listed form";
        host::PortWiring port;
        std::string error;
        EXPECT_TRUE(host::parse_port(2, example->second.c_str(), port, error)) << error;
    }
}

TEST(WiringParse, PortValues) {
    using Kind = host::PortWiring::Kind;
    using Control = host::PortWiring::Control;
    // An irq of 0 stands for no irq setting. Rows that leave out dtr and rts expect follow, the
    // same value that pc gives.
    struct Case {
        const char* value;
        Kind kind;
        const char* target;
        int irq;
        Control dtr = Control::follow;
        Control rts = Control::follow;
    };
    // Settings may come in any order after the target, as with rts=on,irq=5,dtr=pc. Modem options
    // keep their inner colons, as the target runs from the first colon to the comma:
    // fault=bad-crc:country=3. A bare "modem:" is the same as "modem".
    const Case cases[] = {
        {"/dev/ttyUSB0", Kind::device, "/dev/ttyUSB0", 0},
        {"/dev/ttyS1,irq=4", Kind::device, "/dev/ttyS1", 4},
        {"/dev/ttyUSB0,dtr=off,rts=off", Kind::device, "/dev/ttyUSB0", 0, Control::off,
         Control::off},
        {"/dev/ttyUSB1,rts=on,irq=5,dtr=pc", Kind::device, "/dev/ttyUSB1", 5, Control::follow,
         Control::on},
        {"modem", Kind::modem, "", 0},
        {"modem:", Kind::modem, "", 0},
        {"modem:fault=bad-crc:country=3,irq=2", Kind::modem, "fault=bad-crc:country=3", 2},
        {"none", Kind::none, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // A new PortWiring for each row, so a setting from an earlier value cannot carry over.
        host::PortWiring port;
        std::string error;
        ASSERT_TRUE(host::parse_port(2, c.value, port, error)) << error;
        EXPECT_EQ(port.kind, c.kind);
        EXPECT_EQ(port.target, c.target);
        EXPECT_EQ(port.irq, c.irq);
        EXPECT_EQ(port.dtr, c.dtr);
        EXPECT_EQ(port.rts, c.rts);
    }
}

}  // namespace
