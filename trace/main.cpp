// gev-trace: reads a wire trace (GEV_TRACE) and draws it or sums it up.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "hostline/standard_streams.h"
#include "images/identity.h"
#include "trace/analysis.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace {

constexpr int kBadTrace = 1;  // unreadable or malformed trace, or an output that cannot be written
constexpr int kBadUsage = 2;

const char kUsage[] =
    "usage: gev-trace plot TRACE [-o FILE.svg]\n"
    "       gev-trace summary TRACE\n"
    "       gev-trace --version\n"
    "  plot     one SVG picture of the run (to standard output without -o)\n"
    "  summary  the same facts as text: phases, rates, transfers and their line\n"
    "           efficiency, XOFF pauses and the bytes after each, final status\n";

int usage_error(const std::string& why) {
    std::fprintf(stderr, "gev-trace: %s\n%s", why.c_str(), kUsage);
    return kBadUsage;
}

std::string base_name(const std::string& path) {
    // Only the part after the last slash is kept: runs/a.trace gives a.trace, and a path without a
    // slash comes back whole.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty path stands for standard output. False means that some of the text did not get out.
bool write_out(const std::string& path, const std::string& text) {
    if (path.empty()) {
        // fwrite may leave bytes in stdio's buffer, so the flush is part of the test: without it a
        // full disk could go unreported.
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
               std::fflush(stdout) == 0;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the test pushes out what the stream still buffers. A failure to open, write
    // or close leaves the stream in a failed state, which the return value reports.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    host::open_standard_streams("gev-trace");
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("gev-trace %s\nfirmware gev carries: %s\n", GEV_VERSION, firmware_identity);
        return 0;
    }
    if (argc < 3) return usage_error("give a command and a trace");
    const std::string command = argv[1];
    if (command != "plot" && command != "summary") {
        return usage_error("unknown command '" + command + "'");
    }
    std::string trace, output;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-o" && command == "plot") {
            if (i + 1 >= argc) return usage_error("-o needs a file name");
            // The extra step of i takes the file name out of the loop, so that it is not mistaken
            // for the trace. A second -o replaces the first.
            output = argv[++i];
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return usage_error("unknown option '" + arg + "'");
        } else if (trace.empty()) {
            trace = arg;
        } else {
            return usage_error("one trace at a time");
        }
    }
    // Still possible with enough words on the line: plot -o a.svg passes the count above but names
    // no trace.
    if (trace.empty()) return usage_error("give a trace");

    std::vector<gevtrace::Event> events;
    std::string error;
    int cut = 0;
    if (!gevtrace::read_file(trace, events, error, &cut)) {
        std::fprintf(stderr, "gev-trace: %s\n", error.c_str());
        return kBadTrace;
    }
    // A cut trace is no failure: its whole lines are still used, and the cut does not change the
    // exit status. The note goes to standard error because the picture or the text may be on
    // standard output.
    if (cut != 0) std::fprintf(stderr, "gev-trace: %s\n", gevtrace::cut_note(trace, cut).c_str());
    gevtrace::Analysis analysis = gevtrace::analyse(events);
    std::string name = base_name(trace);
    std::string text =
        command == "plot" ? gevtrace::plot(analysis, name) : gevtrace::summary(analysis, name);
    if (!write_out(command == "plot" ? output : "", text)) {
        std::fprintf(stderr, "gev-trace: cannot write %s: %s\n",
                     output.empty() ? "standard output" : output.c_str(), std::strerror(errno));
        return kBadTrace;
    }
    return 0;
}
