// The boot code's exchange up to the transfer: autobaud on the wake-up
// sequence, the ready byte, the sync exchange, the identification, the
// command and the erase.
#include <algorithm>

#include "modem/model.h"

namespace modem {

namespace {

bool is_autobaud_rate(uint32_t rate) {
    for (uint32_t r : wire::kAutobaudRates) {
        if (r == rate) return true;
    }
    return false;
}

}  // namespace

// Autobaud: the first byte of the wake-up sequence sets the rate; the other
// nine must come at that rate.
void Model::on_idle(uint8_t byte, uint32_t rate) {
    if (has(FaultKind::silent)) return;
    if (matched_ > 0) {
        if (emu::garble(byte, rate, rate_) == wire::kWakeUp[matched_]) {
            matched_ = matched_ + 1;
            if (matched_ == wire::kWakeUpLength) {
                matched_ = 0;
                set_state(State::ready_turnaround);
                schedule(Step::send_ready, now() + options_.turnaround);
            }
            return;
        }
        matched_ = 0;  // and this byte may start the sequence again
    }
    if (is_autobaud_rate(rate) && byte == wire::kWakeUp[0]) {
        rate_ = rate;
        matched_ = 1;
    }
}

void Model::send_ready() {
    send(options_.ready, rate_);
    set_state(State::await_sync);
}

void Model::on_sync(uint8_t byte) {
    if (byte != wire::kSync || has(FaultKind::no_sync)) {
        go_idle();  // the PC times out
        return;
    }
    set_state(State::sync_answer);
    schedule(Step::answer_sync, now() + options_.sync_wait);
}

void Model::answer_sync() {
    if (has(FaultKind::wrong_sync)) {
        send(wire::kNotSync, wire::kAnswerRate);
        go_idle();
        return;
    }
    send(wire::kSync, wire::kAnswerRate);
    set_state(State::identify);
    schedule(Step::send_id, line_free_ + options_.id_delay);
}

void Model::send_id() {
    send(options_.country, rate_);
    send(options_.platform, rate_);
    send(options_.byte3, rate_);
    send(options_.byte4, rate_);
    set_state(State::await_command);
    command_index_ = 0;
}

void Model::on_command(uint8_t byte) {
    const uint8_t* expected =
        download_ == Download::loader ? wire::kLoaderCommand : wire::kCodeCommand;
    // The refusal byte is never a command byte, so it lands here too.
    if (byte != expected[command_index_]) {
        go_idle();
        return;
    }
    command_index_ = command_index_ + 1;
    if (command_index_ < wire::kCommandLength) return;
    command_index_ = 0;
    if (has(FaultKind::erase_silent)) {
        set_state(State::hung);
        return;
    }
    set_state(State::erasing);
    schedule(Step::erase_started, now() + options_.erase_start);
}

void Model::erase_started() {
    send(wire::kEraseStarted, rate_);
    if (has(FaultKind::erase_hang)) {
        set_state(State::hung);
        return;
    }
    schedule(Step::erase_done, now() + options_.erase);
}

void Model::erase_done() {
    if (has(FaultKind::erase_error)) {
        send(wire::kEraseError, rate_);
        go_idle();
        return;
    }
    erase_flash();
    send(wire::kEraseComplete, rate_);
    start_transfer();
}

void Model::erase_flash() {
    if (download_ != Download::code) {
        blank_flash();  // nothing of the old contents is left to show
        return;
    }
    if (flash_.empty()) materialise_flash();  // the loader block's old contents stay
    blank_pages(0, kLoaderBlock >> kPageBits);
    blank_pages((kLoaderBlock + kLoaderBlockSize) >> kPageBits, kPages);
}

}  // namespace modem
