// Whole downloads of the gev binary on the virtual clock: every rate, the faults, the
// handshake on the wire, keys during the run.
#include <regex>

#include "e2e.h"

namespace {

// What the two firmware files load into a 1 MiB flash, as the modem model
// erases it: everything before the loader, all but the loader's block before
// the modem code.
std::vector<uint8_t> expected_flash() {
    // Starts as erased flash: an address that neither file loads must read 0xFF in the model's
    // dump too.
    std::vector<uint8_t> flash(1 << 20, 0xFF);
    // Reads Intel HEX text into `flash`. Lines that don't start with a colon are skipped, and the
    // checksum at the end of a record is not verified.
    auto load = [&flash](const std::string& path) {
        std::ifstream f(path);
        uint32_t segment = 0;
        for (std::string line; std::getline(f, line);) {
            if (line.empty() || line[0] != ':') continue;
            // Byte `i` of a record is the hex pair after the colon: 0 is the count, 1 and 2 the
            // offset, 3 the type, and the data starts at 4.
            auto byte = [&line](size_t i) {
                return static_cast<uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16));
            };
            uint8_t count = byte(0), type = byte(3);
            uint16_t offset = static_cast<uint16_t>(byte(1) << 8 | byte(2));
            // A type 2 record sets the segment for the data records that follow, until the next
            // one. With segment C000, offset 0010 lands at 0xC0010; the mask on the store wraps
            // addresses at 1 MiB.
            if (type == 2) segment = static_cast<uint32_t>(byte(4) << 8 | byte(5));
            if (type != 0) continue;
            for (uint8_t i = 0; i < count; ++i)
                flash[(segment * 16 + offset + i) & 0xFFFFF] = byte(4 + i);
        }
    };
    load(LOADER_HEX);
    // Has to run between the two loads: it puts everything outside the 64 KiB at 0xC0000 to
    // 0xCFFFF back to 0xFF, so after the second load it would wipe modem code as well.
    for (uint32_t a = 0; a < flash.size(); ++a) {
        if (a < 0xC0000 || a > 0xCFFFF) flash[a] = 0xFF;
    }
    load(MODEM_HEX);
    return flash;
}

struct Rate {
    const char* arg;
    long bps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Rate.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const Rate& r, std::ostream* os) {
    *os << r.bps;
}

constexpr Rate kRates[] = {{"/B=9600", 9600},
                           {"/B=19200", 19200},
                           {"/B=38400", 38400},
                           {"/B=57600", 57600},
                           {"/B=115200", 115200}};

// The progress bar as a captured byte stream: 50 light cells, 50 backspaces that bring the cursor
// back over them, then 50 full cells drawn on top. Nothing is erased in a capture, so both rows
// appear in the expected text.
std::string bar() {
    std::string s = "  ";
    for (int i = 0; i < 50; ++i) s += "\u2591";
    s += std::string(50, '\b');
    for (int i = 0; i < 50; ++i) s += "\u2588";
    return s;
}

// Erase of 2.5 s: dots after about 1 and 2 seconds.
const std::string kErase = "  Looking for modem...\n  Erasing *FLASH* memory..\n";

// The screen text for one rate; only the number in the settings changes with it. The erase text
// comes twice, before the loader and before the modem code, and the three OKs answer the three
// lines of the vtl.cfg that virtual_download writes.
std::string verbose_download(long bps) {
    return banner() + settings_screen(" 2", 3, "2F8", bps, 'Y') + kErase +
           "  Transmitting Loader...\n  Modem Calculating CRC...\n  Waiting for modem to "
           "reset...\n" +
           kErase + "  Transmitting Modem Code...\n" + bar() + "\n  Modem Calculating CRC...\n\n" +
           "\nWAITING FOR MODEM TO RESET...\nNow running configuration file...\n\n" +
           "\r\nOK\r\n\r\nOK\r\n\r\nOK\r\n" + "  Modem reports successful download!\n";
}

// With /q the banner, the settings question, the erase dots and the progress bar are absent, but
// the modem's replies to the script still show.
const std::string kQuiet =
    "  Looking for modem...\n  Waiting for modem to reset...\n  Looking for modem...\n"
    "\nWAITING FOR MODEM TO RESET...\nNow running configuration file...\n\n"
    "\r\nOK\r\n\r\nOK\r\n\r\nOK\r\n  Modem reports successful download!\n";

class FullDownload : public ::testing::TestWithParam<Rate> {};

// Checks each rate three ways: the exact output, the whole flash image, and the last bytes the PC
// put on the wire.
TEST_P(FullDownload, VerboseAndQuiet) {
    // Static, so the two HEX files are parsed once for all the rates run in this process.
    static const std::vector<uint8_t> flash = expected_flash();
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "verbose");
        std::vector<std::string> args = {GetParam().arg};
        if (quiet) args.push_back("/q");
        // The verbose run needs a Y for the settings question; the quiet run asks nothing, so it
        // gets no input.
        const VirtualDownload d = virtual_download(args, quiet ? "" : "Y");
        const RunResult& r = d.result;
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, quiet ? kQuiet : verbose_download(GetParam().bps));
        const std::string& got = d.flash;
        ASSERT_EQ(got.size(), flash.size());
        size_t mismatches = 0;
        // Counts the differences instead of expecting on each byte, so a wrong image gives one
        // failure and not up to a million. The cast matters where char is signed: 0xFF would
        // otherwise compare as -1 against 255.
        for (size_t a = 0; a < flash.size(); ++a) {
            if (static_cast<uint8_t>(got[a]) != flash[a]) mismatches = mismatches + 1;
        }
        EXPECT_EQ(mismatches, 0u);
        // The script's lines on the wire, each ending in one carriage return.
        const std::string& trace = d.trace;
        std::string script;
        std::regex tx("COM2 tx ([0-9A-F]{2}) ");
        auto lines = lines_of(trace);
        // The script's bytes are the last ones the PC sent.
        std::vector<std::string> sent;
        for (const std::string& l : lines) {
            std::smatch m;
            if (std::regex_search(l, m, tx)) sent.push_back(m[1]);
        }
        const std::string script_bytes = "ATZ\rAT&F\rAT S0=1\r";
        std::string tail;
        // The script is 4 + 5 + 8 = 17 bytes, and 5 more cover the record before it, so the loop
        // takes the last 22 bytes sent. With fewer than 22 the unsigned start wraps past the end,
        // the loop does not run, and the empty tail fails the comparison. The expected record is
        // built with an explicit length because it begins with zero bytes.
        for (size_t i = sent.size() - script_bytes.size() - 5; i < sent.size(); ++i)
            tail += static_cast<char>(std::stoul(sent[i], nullptr, 16));
        // After the end-of-file record of the modem code, only the script.
        EXPECT_EQ(tail, std::string("\0\0\0\x01\xFF", 5) + script_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, FullDownload, ::testing::ValuesIn(kRates),
                         [](const auto& info) { return std::to_string(info.param.bps); });

// One way for a download to fail. `name` may be null, in which case the test is named after
// `modem`; `code` is the exit status, and `message` must be the very end of the output.
struct Fault {
    const char* name;
    std::string modem;  // options after "modem:"
    int code;
    std::string message;  // the final report
};

std::vector<Fault> faults() {
    // In the garbage and verdict_200 rows the exit status (32, 200) differs from the number
    // printed, ERROR(31), so their text is written out instead of coming from error_message.
    std::vector<Fault> f = {
        {"silent_verdict", "target=code:fault=silent-verdict", 13,
         error_message(13, "Modem not responding")},
        {"held_xoff", "target=code:fault=xoff-held@5000", 13,
         error_message(13, "Modem not responding")},
        {"erase_bound", "fault=erase-hang", 13, error_message(13, "Modem not responding")},
        {"no_ready", "fault=silent", 15, error_message(15, "Handshake failed")},
        {"wrong_sync", "fault=wrong-sync", 15, error_message(15, "Handshake failed")},
        {"byte3", "byte3=1", 15, error_message(15, "Handshake failed")},
        {"platform", "platform=12", 16,
         error_message(16, "Modem platform not compatible with GEV")},
        {"country", "country=3", 18,
         error_message(18, "Modem target country not compatible with GEV")},
        {"erase_error", "fault=erase-error", 27,
         error_message(27, "Modem reports block erase error")},
        {"garbage", "target=code:fault=garbage@100", 32,
         "  ERROR(31) Unknown message encountered\n\n"},
        {"verdict_200", "target=code:fault=verdict=200", 200,
         "  ERROR(31) Unknown message encountered\n\n"},
        {"bad_checksum", "target=code:fault=bad-checksum@7", 24,
         error_message(24, "Modem reports bad line checksum")},
        {"noise", "fault=noise@300", 24, error_message(24, "Modem reports bad line checksum")},
        {"bad_crc", "target=code:fault=bad-crc", 25, error_message(25, "Modem reports bad CRC")},
        {"gap", "target=code:fault=gap-timeout@1000", 26,
         error_message(26, "Modem reports inter-gap timeout")},
        {"write_error", "fault=write-error@9", 28, error_message(28, "Modem reports write error")},
        {"bad_voltage", "target=code:fault=bad-voltage@9", 29,
         error_message(29, "Modem reports bad programming voltage")},
    };
    const char* texts[] = {
        "Modem reports bad line checksum", "Modem reports bad CRC",
        "Modem reports inter-gap timeout", "Modem reports block erase error",
        "Modem reports write error",       "Modem reports bad programming voltage"};
    // Adds 6 codes x 2 targets x 2 forms = 24 rows. For v = 27 and the loader they are
    // "target=loader:fault=status=27@2000" and "target=loader:fault=verdict=27"; both expect exit
    // status 27 and texts[3], the block erase error. `texts` must stay in code order from 24.
    for (int v = 24; v <= 29; ++v) {
        for (const char* target : {"loader", "code"}) {
            f.push_back(
                {nullptr,
                 std::string("target=") + target + ":fault=status=" + std::to_string(v) + "@2000",
                 v, error_message(v, texts[v - 24])});
            f.push_back({nullptr,
                         std::string("target=") + target + ":fault=verdict=" + std::to_string(v), v,
                         error_message(v, texts[v - 24])});
        }
    }
    return f;
}

void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.modem;
}

class Faults : public ::testing::TestWithParam<Fault> {};

// Vector and mask changes in the trace, in order.
std::vector<std::string> hardware_changes(const std::string& trace) {
    std::vector<std::string> out;
    // The group leaves out whatever comes before the change, such as the time, so runs that fail
    // at different moments give lists that compare equal.
    std::regex change(" (vector [0-9A-F]{2} \\w+ -> \\w+|mask [0-9A-F]{2} -> [0-9A-F]{2})$");
    for (const std::string& l : lines_of(trace)) {
        std::smatch m;
        if (std::regex_search(l, m, change)) out.push_back(m[1]);
    }
    return out;
}

// Whatever the fault, the run must end with its own status and message and undo its changes to the
// interrupt vectors and mask in one fixed order.
TEST_P(Faults, EndWithTheirStatusAndGiveTheHardwareBack) {
    const Fault& f = GetParam();
    TempDir dir;
    std::map<std::string, std::string> env = {{"GEV_CLOCK", "virtual"},
                                              {"GEV_COM2", "modem:erase=1:" + f.modem},
                                              {"GEV_TRACE", dir.file("trace")}};
    RunResult r = run_program(kGev, {"/q", "/b=115200"}, env, "", dir.path);
    EXPECT_EQ(r.code, f.code) << r.out << r.err;
    // Guards the subtraction on the next line: with shorter output it would wrap, and substr would
    // throw instead of reporting a failure.
    ASSERT_GE(r.out.size(), f.message.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - f.message.size()), f.message);
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // output begins with the line.
    EXPECT_EQ(r.out.rfind("  Looking for modem...\n", 0), 0u);
    // FC -> F4 clears bit 3 of the interrupt mask, which opens IRQ 3, the line served by vector 0B
    // (08 + 3). The handler goes in before the line is opened. The list is compared whole, so an
    // extra, absent or reordered change fails.
    EXPECT_EQ(hardware_changes(dir.read("trace")),
              (std::vector<std::string>{"vector 09 bios -> program", "vector 1C bios -> program",
                                        "vector 0B bios -> program", "mask FC -> F4",
                                        "vector 1C program -> bios", "vector 0B program -> bios",
                                        "mask F4 -> FC", "vector 09 program -> bios"}));
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique.
// A row without a name gets its options with the rest replaced: "target=code:fault=verdict=24"
// becomes "target_code_fault_verdict_24".
INSTANTIATE_TEST_SUITE_P(Download, Faults, ::testing::ValuesIn(faults()), [](const auto& info) {
    if (info.param.name) return std::string(info.param.name);
    std::string n = info.param.modem;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

// Seconds of the first and last line of the trace that match `pattern`.
std::vector<double> times_of(const std::string& trace, const std::string& pattern) {
    // Holds one time for each matching line, in trace order, so callers use size() as a count and
    // [0] as the first occurrence. stod reads the number a line begins with and ignores the rest;
    // it throws if there is none.
    std::vector<double> out;
    for (const std::string& l : lines_of(trace)) {
        if (l.find(pattern) != std::string::npos) out.push_back(std::stod(l));
    }
    return out;
}

// Follows one handshake through its rate changes. The erase error stops the run soon after the
// identification, which is why single occurrences and a list of just four rates can be expected.
TEST(WireHandshake, RateChangesOnTheWire) {
    TempDir dir;
    RunResult r = run_program(kGev, {"/q", "/b=38400"},
                              {{"GEV_CLOCK", "virtual"},
                               {"GEV_COM2", "modem:erase=1:fault=erase-error"},
                               {"GEV_TRACE", dir.file("trace")}},
                              "", dir.path);
    EXPECT_EQ(r.code, 27);
    std::string trace = dir.read("trace");
    // Wake-up at 38,400, sync out at 19,200, the answer back at 9,600, then
    // the identification at 38,400 again.
    EXPECT_EQ(times_of(trace, "COM2 tx 1B 38400").size(), 1u);
    EXPECT_EQ(times_of(trace, "COM2 tx 6B 19200").size(), 1u);
    EXPECT_EQ(times_of(trace, "COM2 rx 6B 9600").size(), 1u);
    std::vector<std::string> rates;
    for (const std::string& l : lines_of(trace)) {
        auto at = l.find("COM2 rate ");
        // 10 is the length of "COM2 rate ", so what is kept is the rate alone.
        if (at != std::string::npos) rates.push_back(l.substr(at + 10));
    }
    EXPECT_EQ(rates, (std::vector<std::string>{"38400", "19200", "9600", "38400"}));
    EXPECT_LT(times_of(trace, "COM2 tx 6B 19200")[0], times_of(trace, "COM2 rx 6B 9600")[0]);
    // The identification (country 2, platform 13, 0, 0x17) comes back at 38,400.
    auto ids = times_of(trace, "COM2 rx 0D 38400");
    // Has to be an ASSERT, since the next line reads ids[0].
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_LT(times_of(trace, "COM2 rx 6B 9600")[0], ids[0]);
    EXPECT_EQ(times_of(trace, "COM2 rx 02 38400").size(), 1u);
    EXPECT_EQ(times_of(trace, "COM2 rx 17 38400").size(), 1u);
}

// No /b is given here, so the wake-up byte is looked for at 57600. The sync byte must still go out
// once, although the modem answers nothing.
TEST(WireHandshake, SilentModemTakesTheWholeBudgetAndStillGetsTheSync) {
    TempDir dir;
    RunResult r = run_program(kGev, {"/q"},
                              {{"GEV_CLOCK", "virtual"},
                               {"GEV_COM2", "modem:fault=silent"},
                               {"GEV_TRACE", dir.file("trace")}},
                              "", dir.path);
    EXPECT_EQ(r.code, 15);
    std::string trace = dir.read("trace");
    auto wake = times_of(trace, "COM2 tx 1B 57600");
    auto sync = times_of(trace, "COM2 tx 6B 19200");
    // Giving vector 1C back marks the end of the wait, so the budget is measured from the wake-up
    // byte to this line.
    auto close = times_of(trace, "vector 1C program -> bios");
    ASSERT_EQ(wake.size(), 1u);
    ASSERT_EQ(sync.size(), 1u);
    ASSERT_EQ(close.size(), 1u);
    // 0.0549254 s is one tick of the PC timer (65536 / 1193182 Hz), so the bounds are about 9.83 s
    // and 10.05 s.
    EXPECT_GE(close[0] - wake[0], 179 * 0.0549254);
    EXPECT_LE(close[0] - wake[0], 183 * 0.0549254);  // and the 2-tick drain
}

TEST(KeysDuringDownload, KeysAndBreakChangeNothing) {
    TempDir dir;
    // One script line instead of the usual three, hence the single OK in the expected output.
    dir.write("vtl.cfg", "ATZ\n");
    std::map<std::string, std::string> env = {
        {"GEV_CLOCK", "virtual"},
        {"GEV_COM2", "modem:erase=2.5"},
        {"GEV_KEYS", "0.1=Y 3=x 4=break 5=^C 9=n 20=break 25=^C 30=q"}};
    // Without /q the settings question appears, and the Y at 0.1 s answers it. The later keys,
    // Ctrl-C and Break among them, arrive while the download runs; the exact comparison shows that
    // they are neither echoed nor acted on.
    RunResult r = run_program(kGev, {"/b=115200"}, env, "", dir.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, banner() + settings_screen(" 2", 3, "2F8", 115200, 'Y') + kErase +
                         "  Transmitting Loader...\n  Modem Calculating CRC...\n  Waiting for "
                         "modem to reset...\n" +
                         kErase + "  Transmitting Modem Code...\n" + bar() +
                         "\n  Modem Calculating CRC...\n\n" +
                         "\nWAITING FOR MODEM TO RESET...\nNow running configuration file...\n\n" +
                         "\r\nOK\r\n" + "  Modem reports successful download!\n");
}

}  // namespace
