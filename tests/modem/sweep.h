// Whole downloads under line noise, in-process on the virtual clock: the
// program's own stage chain, run as the main sequence runs it (quiet, without
// the settings screen and the script), against the modem model on COM2 with a
// seeded bit-error rate both ways. Shared by the short sweep in the tests and
// the long one in bench/.
#pragma once

#include <cstdint>
#include <vector>

#include "settings/settings.h"
#include "status/codes.h"
#include "console/status.h"
#include "images/store.h"
#include "modem/model.h"
#include "platform/emu.h"
#include "platform/pc.h"
#include "protocol/protocol.h"
#include "serial/serial.h"
#include "serial/testing.h"
#include "support/capture.h"
#include "support/settings.h"

namespace noise_sweep {

// The longest single bounded wait of a run (the erase's second status). A
// run under noise follows a clean run's course until something goes wrong,
// and the first wait that then runs out ends it: so no run takes longer than
// a clean one plus this.
constexpr int64_t kLongestWaitTicks = 2184;
constexpr int64_t kSlackTicks = 10;

struct Outcome {
    int16_t status;    // the final status
    int64_t ticks;     // BIOS ticks from the link's opening to its closing
    bool flash_exact;  // the model's flash is what the firmware loads, byte for byte
    // The exit code is 0 for a final status of 20. An exit code is eight bits,
    // so a status whose low eight bits are 0 (a verdict byte 0 off the line)
    // counts as an exit 0 here too, whatever the driver makes of it: it must
    // not come with a wrong flash either.
    bool exits_zero() const { return status == kDownloadOk || (status & 0xFF) == 0; }
};

inline std::vector<uint8_t> loader_stream() {
    return {loader_image, loader_image + loader_length};
}

inline std::vector<uint8_t> modem_stream() {
    std::vector<uint8_t> s;
    for (uint16_t c = 0; c < chunk_count; ++c) {
        s.insert(s.end(), chunk_table[c].data, chunk_table[c].data + chunk_table[c].length);
    }
    return s;
}

// The records of a stream into a flash: segment x 16 + offset, the offset
// wrapping inside its segment, as the boot code loads them.
inline void load(std::vector<uint8_t>& flash, const std::vector<uint8_t>& s) {
    uint32_t segment = 0;
    for (size_t at = 0; at + 5 <= s.size(); at += s[at] + 5u) {
        uint8_t count = s[at], type = s[at + 3];
        uint32_t offset = static_cast<uint32_t>(s[at + 1] << 8 | s[at + 2]);
        if (type == 0x02) segment = static_cast<uint32_t>(s[at + 4] << 8 | s[at + 5]);
        if (type != 0x00) continue;
        for (uint32_t i = 0; i < count; i++) {
            flash[(segment * 16 + ((offset + i) & 0xFFFF)) & (modem::kFlashSize - 1)] =
                s[at + 4 + i];
        }
    }
}

// What both downloads leave in the flash: all erased, the loader, then all
// erased again but the loader's block, then the modem code.
inline std::vector<uint8_t> firmware_flash() {
    std::vector<uint8_t> flash(modem::kFlashSize, 0xFF);
    load(flash, loader_stream());
    for (uint32_t a = 0; a < modem::kFlashSize; a++) {
        if (a < modem::kLoaderBlock || a >= modem::kLoaderBlock + modem::kLoaderBlockSize) {
            flash[a] = 0xFF;
        }
    }
    load(flash, modem_stream());
    return flash;
}

inline void run_stages() {
    if (erase_stage(kLoaderCommand, 1) != 1) return;
    if (loader_transfer() != 1) return;
    if (reset_wait() != 1) return;
    if (erase_stage(kModemCodeCommand, 2) != 1) return;
    modem_code_transfer();
}

// One download at 115,200 bit/s with the model's line at `ber`, seeded.
inline Outcome noisy_download(double ber, uint64_t seed, const std::vector<uint8_t>& firmware) {
    modem::Options options;
    options.ber = ber;
    options.seed = seed;
    modem::Model model(options);
    emu::Machine machine;
    machine.wire(2, &model);

    reset_port_settings();
    serial_reset_for_tests();
    platform_accepted = 0;
    country_accepted = 0;
    verbose = 0;
    bit_rate_hundreds = 1152;
    divisor = 1;
    current_status = kLookingForModem;

    CaptureStdout quiet;  // "Looking for modem..." is printed even in quiet mode
    keyboard_lock();
    link_open();
    interval_countdown = 12;
    while (interval_countdown != 0) pc::halt();
    uint64_t start = machine.ticks();
    run_stages();
    uint64_t end = machine.ticks();
    link_close();
    keyboard_unlock();
    quiet.text();

    return {current_status, static_cast<int64_t>(end - start), model.flash() == firmware};
}

}  // namespace noise_sweep
