// gev's executable: the program's main, started the DOS way.
#include <unistd.h>

#include <cstring>

#include "driver/main_sequence.h"
#include "platform/dos.h"

namespace {

// gev's options are DOS ones; a Unix-looking one is still ERROR(04), but
// whoever typed it gets told where to look (on standard error: standard
// output stays exactly the program's).
void tell_unix_option(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '/') continue;
        if (argv[i][0] != '-') return;
        static const char kHint[] =
            "gev: options are DOS-style: /? shows them, man gev tells the rest; the version is "
            "in the banner of a run without /Q, and gev-fleet --version names the firmware\n";
        ssize_t ignored = write(STDERR_FILENO, kHint, sizeof kHint - 1);
        (void)ignored;
        return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    tell_unix_option(argc, argv);
    return dos::start(argc, argv, gev_main);
}
