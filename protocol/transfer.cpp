// The image transfers: the streaming loop with its progress, the verdicts, the reset wait.
#include "console/console.h"
#include "console/progress.h"
#include "settings/settings.h"
#include "console/status.h"
#include "images/store.h"
#include "platform/pc.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace {

// BIOS ticks, 54.9 ms each.
constexpr uint16_t kDrainTicks = 180;    // 9.9 s for the queue to drain
constexpr uint16_t kVerdictTicks = 273;  // 15.0 s for the modem's verdict
constexpr uint16_t kResetTicks = 23;     // 1.26 s for the loader to start
constexpr uint8_t kShade = 176;
constexpr uint8_t kBlock = 219;
constexpr uint8_t kBackspace = 8;

// The drain wait's end: the ring is empty (free room 0). The test is the
// original's, free room at most half the ring, which 4,096 pending would
// also pass; the ring never holds that many.
bool drained() {
    return tx_free_room() <= kTxSize / 2;
}

uint16_t progress_counter = 0;
uint16_t progress_cells = 0;  // cells of the modem code sent, for the progress channel
uint32_t stream_total = 0;    // the modem code stream's length, for the same

// One progress cell's worth of the modem code is queued.
void cell_done() {
    if (verbose != 0) dos::direct_character(kBlock);
    progress_counter = 0;
    progress_cells = progress_cells + 1;
    progress_bytes(static_cast<uint32_t>(progress_cells) * progress_interval, stream_total);
}

}  // namespace

int16_t verdict_byte = -1;

namespace {

// A byte from the modem in the middle of a stream ends it: the status it
// stands for (its own errors as they are, anything else unexpected).
uint16_t ended_by(uint8_t b) {
    return static_cast<uint16_t>(stream_status(b));
}

// The streaming loop shared by both images: queue a byte, keep the
// transmitter going, watch for the modem's reports. 0 when every byte is
// queued, 13 when a drain wait timed out, else what the modem's byte means.
uint16_t stream_block(const uint8_t* data, uint32_t length, bool progress) {
    for (uint32_t i = 0; i < length; ++i) {
        if (progress) {
            progress_counter = progress_counter + 1;
            if (progress_counter >= progress_interval) cell_done();
        }
        uint8_t received;
        if (tx_put(data[i]) == kTxRoom) {
            tx_start();
            if (rx_take(&received)) return ended_by(received);
            continue;
        }
        // Drain wait: until the queue is empty (it holds 11 bytes now).
        timeout_countdown = kDrainTicks;
        for (;;) {
            if (timeout_countdown == 0) return kNotResponding;
            if (rx_take(&received)) return ended_by(received);
            tx_start();
            if (drained()) break;
            pc::halt();
        }
    }
    return 0;
}

// The last few image bytes are still queued when the stream ends; an XOFF
// among them would leave them there for good (XON restarts nothing by
// itself), so the wait keeps the transmitter going as the drain waits do.
void verdict_wait() {
    timeout_countdown = kVerdictTicks;
    uint8_t b = 0;
    while (get_byte(&b) == kNoByte && timeout_countdown != 0) {
        tx_start();
        pc::halt();
    }
    // Sign-extended on purpose: a verdict of 128 or more is a negative status,
    // reported with the fallback text and exiting with the byte itself.
    current_status = (timeout_countdown == 0) ? kNotResponding : static_cast<int8_t>(b);
    verdict_byte = (timeout_countdown == 0) ? -1 : b;
}

}  // namespace

uint16_t stream_loader() {
    return stream_block(loader_image, loader_length, false);
}

uint16_t stream_modem_code() {
    progress_counter = 0;
    progress_cells = 0;
    stream_total = 0;
    for (uint16_t c = 0; c < chunk_count; ++c) stream_total = stream_total + chunk_table[c].length;
    for (uint16_t c = 0; c < chunk_count; ++c) {
        uint16_t result = stream_block(chunk_table[c].data, chunk_table[c].length, true);
        if (result != 0) return result;
    }
    progress_bytes(stream_total, stream_total);
    return 0;
}

uint16_t loader_transfer() {
    if (verbose != 0) {
        print_line("  Transmitting Loader...");
        dos::cursor_shape(dos::Cursor::hidden);
    }
    progress_stage("loader", 1);
    flow_control = 1;
    verdict_byte = -1;
    current_status = static_cast<int16_t>(stream_loader());
    if (current_status == 0) {
        if (verbose != 0) print_line("  Modem Calculating CRC...");
        progress_stage("verify", 1);
        verdict_wait();
    }
    flow_control = 0;
    return current_status == kDownloadOk ? 1 : 0;
}

uint16_t reset_wait() {
    progress_stage("reset", 1);
    timeout_countdown = kResetTicks;
    print_line("  Waiting for modem to reset...");
    while (timeout_countdown != 0) pc::halt();
    return 1;
}

uint16_t modem_code_transfer() {
    if (verbose != 0) {
        print_line("  Transmitting Modem Code...");
        dos::cursor_shape(dos::Cursor::hidden);
        print_text("  ");
        for (int i = 0; i < kProgressCells; ++i) print_character(kShade);
        for (int i = 0; i < kProgressCells; ++i) print_character(kBackspace);
    }
    progress_stage("modem code", 2);
    flow_control = 1;  // stays on: the configuration script runs under it
    verdict_byte = -1;
    current_status = static_cast<int16_t>(stream_modem_code());
    if (current_status != 0) return 0;
    if (verbose != 0) print_line("\n  Modem Calculating CRC...");
    progress_stage("verify", 2);
    verdict_wait();
    return current_status == kDownloadOk ? 1 : 0;
}
