// One download from start to end: options, settings screen, the stages, the status and the exit.
#include "driver/main_sequence.h"

#include "console/console.h"
#include "console/options.h"
#include "console/progress.h"
#include "console/screens.h"
#include "settings/settings.h"
#include "console/status.h"
#include "images/identity.h"
#include "images/store.h"
#include "platform/pc.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace {

// BIOS ticks, 54.9 ms each.
constexpr uint16_t kSettlingTicks = 12;  // 0.66 s from opening the line to the first stage

// The stage chain; each stage runs only if the one before returned 1.
void run_stages() {
    if (erase_stage(kLoaderCommand, 1) != 1) return;
    if (loader_transfer() != 1) return;
    if (reset_wait() != 1) return;
    if (erase_stage(kModemCodeCommand, 2) != 1) return;
    modem_code_transfer();
}

// The operating system keeps the exit code's low eight bits. Only 20 is
// success: any other status whose low eight bits are 0 (a verdict byte 0, say)
// would read as success to a batch file, so it exits as the unexpected modem
// byte it is.
int exit_code(int16_t status) {
    if (status == kDownloadOk) return 0;
    uint8_t low = static_cast<uint8_t>(status);
    return low == 0 ? kUnexpectedByte : low;
}

}  // namespace

int break_handler() {
    while (dos::key_waiting()) dos::read_key();
    return 1;
}

int gev_main(int argc, char** argv) {
    dos::break_checking(0);
    dos::install_break_handler(break_handler);

    for (int i = 1; i < argc && current_status == kContinue; ++i) {
        current_status = parse_option(argv[i]);
    }

    bool framed = verbose != 0 && current_status == kContinue;
    if (framed) {
        print_banner();
        print_line("\nValidation sequence started...");
    }
    if (image_check() != expected_image_crc) {
        current_status = kImageCorrupted;
        status_report(current_status);
        progress_end(current_status, kImageCorrupted);
        dos::exit(kImageCorrupted);
    }
    if (framed) print_line("Validation sequence passed!");

    if (current_status == kContinue) {
        pc::uart_chosen(base_address, irq_number);
        if (verbose != 0 && skip_confirmation == 0) {
            current_status = confirm_settings();
        } else {
            current_status = kLookingForModem;
        }
        if (current_status == kLookingForModem) {
            progress_start(firmware_identity);
            keyboard_lock();
            link_open();
            interval_countdown = kSettlingTicks;
            while (interval_countdown != 0) pc::halt();

            run_stages();

            if (verbose != 0) {
                print_line("");
                dos::cursor_shape(dos::Cursor::normal);
            }
            if (current_status == kDownloadOk) config_script();
            link_close();
            keyboard_unlock();
        }
    }

    status_report(current_status);
    verdict_note(current_status, verdict_byte);
    progress_end(current_status, exit_code(current_status));
    dos::break_checking(1);
    return exit_code(current_status);
}
