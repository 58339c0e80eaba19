// The manual pages. Each renders with groff's warnings all on and none given;
// each has the sections a reader looks for; and gev.1 and vmodem.1 say what
// the code says: every exit code with the program's own message, the boot
// protocol's bytes, every option, every modem option and fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/status.h"
#include "platform/emu.h"
#include "protocol/protocol.h"
#include "support/capture.h"
#include "support/process.h"
#include "trace/analysis.h"

namespace {

const std::string kGroff = GROFF;

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string page_path(const std::string& page) {
    return std::string(MAN_DIR) + "/" + page;
}

// Runs of blanks and line breaks as one blank, so that a text matches
// however the page is filled.
std::string squeeze(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The page as plain text, without hyphenation or overstrikes, on lines long
// enough that no paragraph is broken.
support::Outcome render(const std::string& page) {
    support::Process groff(kGroff, {"-man", "-Tascii", "-P-cbou", "-rLL=2000n", page_path(page)},
                           {});
    return groff.finish(30000);
}

// The rendered text of one section: from its heading to the next heading
// (a line that starts in column 1).
std::string section(const std::string& rendered, const std::string& heading) {
    std::istringstream in(rendered);
    std::string text, line;
    bool inside = false;
    while (std::getline(in, line)) {
        bool is_heading = !line.empty() && line[0] != ' ';
        if (is_heading) {
            if (inside) break;
            inside = line == heading;
            continue;
        }
        if (inside) text += line + "\n";
    }
    return squeeze(text);
}

// The .SH headings of a page's source, in order.
std::vector<std::string> headings(const std::string& source) {
    std::vector<std::string> out;
    std::istringstream in(source);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) != 0) continue;
        std::string h = line.substr(4);
        if (h.size() >= 2 && h.front() == '"' && h.back() == '"') h = h.substr(1, h.size() - 2);
        out.push_back(h);
    }
    return out;
}

bool have_groff() {
    return !kGroff.empty();
}

struct Page {
    const char* file;
    std::vector<std::string> sections;  // in this order, others may come between
};

void PrintTo(const Page& p, std::ostream* os) {
    *os << p.file;
}

const Page kPages[] = {
    {"gev.1",
     {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "FILES",
      "EXAMPLES", "BOOT PROTOCOL", "SEE ALSO"}},
    {"vmodem.1",
     {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"}},
    {"gev-fleet.1",
     {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "FILES",
      "EXAMPLES", "SEE ALSO"}},
};

class ManPage : public ::testing::TestWithParam<Page> {};

TEST_P(ManPage, HasItsSectionsInOrder) {
    std::vector<std::string> found = headings(read_file(page_path(GetParam().file)));
    ASSERT_FALSE(found.empty()) << "no page at " << page_path(GetParam().file);
    auto at = found.begin();
    for (const std::string& s : GetParam().sections) {
        at = std::find(at, found.end(), s);
        EXPECT_NE(at, found.end()) << "section " << s << " missing or out of order";
        if (at == found.end()) break;
    }
}

TEST_P(ManPage, RendersWithoutWarnings) {
    if (!have_groff()) GTEST_SKIP() << "groff is not installed (.ci/run installs groff-base)";
    support::Process groff(kGroff, {"-ww", "-man", "-z", page_path(GetParam().file)}, {});
    support::Outcome r = groff.finish(30000);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
}

TEST_P(ManPage, NameLineIsWhatAproposShows) {
    if (!have_groff()) GTEST_SKIP() << "groff is not installed (.ci/run installs groff-base)";
    std::string name = section(render(GetParam().file).out, "NAME");
    std::string command = GetParam().file;
    command.erase(command.find('.'));
    EXPECT_EQ(name.rfind(command + " - ", 0), 0u) << name;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage, ::testing::ValuesIn(kPages), [](const auto& info) {
    std::string n = info.param.file;
    std::replace_if(
        n.begin(), n.end(), [](char c) { return !std::isalnum(c); }, '_');
    return n;
});

// What status_report prints for `code`: its first line, without the indent.
std::string message_of(int16_t code) {
    std::string text;
    {
        CaptureStdout out;
        status_report(code);
        text = out.text();
    }
    text = text.substr(0, text.find('\n'));
    return squeeze(text.substr(text.find_first_not_of(' ')));
}

class GevPage : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_groff()) GTEST_SKIP() << "groff is not installed (.ci/run installs groff-base)";
        support::Outcome r = render("gev.1");
        ASSERT_EQ(r.code, 0) << r.err;
        rendered_ = r.out;
    }
    std::string rendered_;
};

TEST_F(GevPage, ListsEveryExitCodeWithTheProgramsMessage) {
    emu::Machine machine;  // the console services print through it
    // Exit code -> the status whose message the run ends with.
    const std::map<int, int16_t> kExits = {
        {0, 20},  {1, 1},   {3, 3},   {4, 4},   {5, 5},   {6, 6},   {7, 7},   {8, 8},
        {9, 9},   {10, 10}, {11, 11}, {12, 12}, {13, 13}, {15, 15}, {16, 16}, {18, 18},
        {24, 24}, {25, 25}, {26, 26}, {27, 27}, {28, 28}, {29, 29}, {30, 30}, {32, 32},
    };
    std::string exits = section(rendered_, "EXIT STATUS");
    for (const auto& [exit_code, status] : kExits) {
        SCOPED_TRACE(exit_code);
        std::string message = message_of(status);
        ASSERT_FALSE(message.empty());
        // The entry: its code at the start of a line of the section, and the
        // message after it.
        std::string entry = " " + std::to_string(exit_code) + " ";
        size_t at = (" " + exits).find(entry);
        ASSERT_NE(at, std::string::npos) << "no entry for exit code " << exit_code;
        EXPECT_NE(exits.find(message, at), std::string::npos) << "'" << message << "' not given";
    }
    // Code 2 is the host's and has no message of the program's own.
    EXPECT_NE(exits.find("2 The emulated PC's wiring is wrong"), std::string::npos) << exits;
}

std::string hex_bytes(const uint8_t* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += b;
    }
    return out;
}

TEST_F(GevPage, GivesTheBootProtocolConstantsOfTheProgram) {
    std::string protocol = section(rendered_, "BOOT PROTOCOL");
    for (const std::string& bytes :
         {hex_bytes(kWakeUp, sizeof kWakeUp), hex_bytes(kReadyBytes, sizeof kReadyBytes),
          hex_bytes(&kSyncByte, 1), hex_bytes(kFirstConfirmation, 2),
          hex_bytes(kSecondConfirmation, 2), hex_bytes(&kRefusal, 1)}) {
        EXPECT_NE(protocol.find(bytes), std::string::npos) << bytes << " not in: " << protocol;
    }
}

TEST_F(GevPage, DescribesEveryOptionAndWiringVariable) {
    std::string options = section(rendered_, "OPTIONS");
    for (const char* option : {"/c=n", "/i=n", "/a=n", "/b=n", "/q", "/p", "/?"}) {
        EXPECT_NE(options.find(std::string(option) + " "), std::string::npos) << option;
    }
    std::string synopsis = section(rendered_, "SYNOPSIS");
    EXPECT_EQ(synopsis, "gev [/c=n] [/i=n] [/a=n] [/b=n] [/q] [/p] [/?]");
    std::string environment = section(rendered_, "ENVIRONMENT");
    for (const char* variable : {"GEV_COM1 .. GEV_COM4", "GEV_CLOCK", "GEV_TRACE", "GEV_KEYS"}) {
        EXPECT_NE(environment.find(variable), std::string::npos) << variable;
    }
    // Every variable gev's own code names, found in the sources it is built from.
    std::set<std::string> named;
    const std::regex variable_name("\"(GEV_[A-Z0-9_]+)");
    for (const char* dir :
         {"host", "platform", "driver", "console", "protocol", "serial", "images"}) {
        for (const auto& f :
             std::filesystem::recursive_directory_iterator(std::string(SOURCE_DIR) + "/" + dir)) {
            std::string text = read_file(f.path().string());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), variable_name);
                 it != std::sregex_iterator(); ++it)
                named.insert((*it)[1]);
        }
    }
    EXPECT_GE(named.size(), 6u) << "the sources were not found under " << SOURCE_DIR;
    for (const std::string& v : named) {
        std::string name = v == "GEV_COM" ? "GEV_COM1 .. GEV_COM4" : v;
        EXPECT_NE(environment.find(name), std::string::npos)
            << name << " is read but not in ENVIRONMENT";
    }
    for (const char* wiring : {"modem:OPTIONS", "replay:TRACE", "none", ",irq=N", "/dev/ttyS0"}) {
        EXPECT_NE(environment.find(wiring), std::string::npos) << wiring;
    }
}

TEST_F(GevPage, ExamplesUseAUsbAdapterAndVmodem) {
    std::string examples = section(rendered_, "EXAMPLES");
    EXPECT_NE(examples.find("GEV_COM2=/dev/ttyUSB0 gev"), std::string::npos) << examples;
    EXPECT_NE(examples.find("vmodem --pty"), std::string::npos) << examples;
}

// The first column of the option and fault tables of modem/README.md
// (`country=N`, `bad-checksum@N`, `silent`), with the table each came from.
struct ReadmeItem {
    std::string name;
    bool fault;
};

std::vector<ReadmeItem> readme_items() {
    std::vector<ReadmeItem> items;
    std::istringstream in(read_file(std::string(SOURCE_DIR) + "/modem/README.md"));
    const std::regex row(R"(^\| `([a-z0-9-]+)[^`]*` \|)");
    bool faults = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0) faults = line == "### Faults";
        std::smatch m;
        if (std::regex_search(line, m, row)) items.push_back({m[1], faults});
    }
    return items;
}

// Runs `binary --help` and checks that each --argument its usage names, at
// least `at_least` of them, is in the OPTIONS of the rendered page; the usage
// comes back.
support::Outcome usage_described(const std::string& binary, const std::string& page,
                                 size_t at_least) {
    support::Process help(binary, {"--help"}, {});
    support::Outcome usage = help.finish(30000);
    EXPECT_EQ(usage.code, 0) << binary;
    std::set<std::string> arguments;
    const std::regex argument(R"(--[a-z]+)");
    for (auto it = std::sregex_iterator(usage.out.begin(), usage.out.end(), argument);
         it != std::sregex_iterator(); ++it) {
        arguments.insert(it->str());
    }
    EXPECT_GE(arguments.size(), at_least) << usage.out;
    std::string options = section(page, "OPTIONS");
    for (const std::string& a : arguments) {
        EXPECT_NE(options.find(a), std::string::npos) << a << " not in OPTIONS of " << binary;
    }
    return usage;
}

TEST(VmodemPage, DocumentsEveryArgumentModemOptionAndFault) {
    if (!have_groff()) GTEST_SKIP() << "groff is not installed (.ci/run installs groff-base)";
    support::Outcome page = render("vmodem.1");
    ASSERT_EQ(page.code, 0) << page.err;

    support::Outcome usage = usage_described(VMODEM_BINARY, page.out, 4);
    std::string options = section(page.out, "OPTIONS");

    std::vector<ReadmeItem> items = readme_items();
    EXPECT_GE(std::count_if(items.begin(), items.end(), [](auto& i) { return i.fault; }), 15)
        << "the README's fault table was not found";
    EXPECT_GE(std::count_if(items.begin(), items.end(), [](auto& i) { return !i.fault; }), 15)
        << "the README's option table was not found";
    std::string faults = " " + section(page.out, "FAULTS") + " ";
    // The usage lists every modem option and fault too, each as a word of its own.
    std::string listed = " " + squeeze(usage.out) + " ";
    for (const ReadmeItem& item : items) {
        const std::regex word("[ :]" + item.name + (item.fault ? "[=@ ]" : "[=]"));
        EXPECT_TRUE(std::regex_search(listed, word)) << item.name << " not in vmodem --help";
    }
    for (const ReadmeItem& item : items) {
        if (item.fault) {
            // As a word of its own: "erase-error" must not pass for "erase".
            const std::regex word("[ ,]" + item.name + "[=@ ,]");
            EXPECT_TRUE(std::regex_search(faults, word)) << item.name << " not in FAULTS";
        } else {
            EXPECT_NE(options.find(item.name + "="), std::string::npos)
                << item.name << "= not in OPTIONS";
        }
    }
}

// Every option the usage names is described; the table's columns are named.
TEST(GevFleetPage, DocumentsEveryOptionAndTheRecord) {
    if (!have_groff()) GTEST_SKIP() << "groff is not installed (.ci/run installs groff-base)";
    support::Outcome page = render("gev-fleet.1");
    ASSERT_EQ(page.code, 0) << page.err;
    usage_described(FLEET_BINARY, page.out, 8);
    std::string description = section(page.out, "DESCRIPTION");
    for (const char* column :
         {"port", "unit", "started", "seconds", "rate", "status", "message", "modem_id", "firmware",
          "trace", "serial", "station", "operator", "session", "try", "script", "answers"}) {
        EXPECT_NE(description.find(std::string(column) + " ("), std::string::npos) << column;
    }
    EXPECT_NE(section(page.out, "ENVIRONMENT").find("GEV_FLEET_GEV"), std::string::npos);
}

// The progress channel is a stable interface: each event gev writes is described.
TEST_F(GevPage, DescribesTheProgressChannel) {
    std::string channel = " " + section(rendered_, "PROGRESS CHANNEL") + " ";
    for (const char* event : {"start", "stage", "identification", "bytes", "end", "dropped"}) {
        EXPECT_NE(channel.find(std::string(" ") + event + " "), std::string::npos) << event;
    }
    for (const char* field :
         {"firmware", "phase", "modem_id", "sent", "total", "status", "exit", "lines"}) {
        EXPECT_NE(channel.find(field), std::string::npos) << field;
    }
}

TEST(GevTracePage, NamesEveryPhaseTheToolFindsAndItsUsage) {
    if (!have_groff()) GTEST_SKIP() << "groff is not installed (.ci/run installs groff-base)";
    support::Outcome page = render("gev-trace.1");
    ASSERT_EQ(page.code, 0) << page.err;
    std::string description = " " + section(page.out, "DESCRIPTION") + " ";
    for (int k = 0; k < gevtrace::kPhaseKinds; ++k) {
        std::string name = gevtrace::phase_name(static_cast<gevtrace::PhaseKind>(k));
        EXPECT_TRUE(std::regex_search(description, std::regex(" " + name + "[ ,;:.]"))) << name;
    }
    EXPECT_EQ(section(page.out, "SYNOPSIS"),
              "gev-trace plot TRACE [-o FILE.svg] gev-trace summary TRACE gev-trace --help "
              "gev-trace --version");
}

}  // namespace
