// The modem as a line end: the faults it injects, its transmitter, the timed
// steps of the boot code, the way back to idle, and where each byte from the
// PC goes. The boot code's exchange is in boot.cpp, the transfer side in
// transfer.cpp.
#include "modem/model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace modem {

namespace {

bool is_byte_fault(FaultKind kind) {
    return kind == FaultKind::noise || kind == FaultKind::garbage || kind == FaultKind::xoff_held ||
           kind == FaultKind::gap_timeout || kind == FaultKind::status;
}

bool is_record_fault(FaultKind kind) {
    return kind == FaultKind::bad_checksum || kind == FaultKind::write_error ||
           kind == FaultKind::bad_voltage;
}

uint32_t ring_size(uint32_t buffer) {
    uint32_t size = 1;
    while (size < buffer) size = size * 2;
    return size;
}

// splitmix64: a seed of any value gives a well-mixed sequence.
uint64_t mix(uint64_t& state) {
    state = state + 0x9E3779B97F4A7C15u;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Far beyond any run, and far from overflowing when bytes are counted off it.
constexpr int64_t kNoFlip = int64_t{1} << 60;

// Smallest N of the faults `pick` chooses above `n`, else the smallest of
// them all (the count wraps), else 0, which no count reaches before a wrap.
template <typename Pick>
uint32_t next_fault(const std::vector<Fault>& faults, uint32_t n, Pick pick) {
    uint32_t above = 0, lowest = 0;
    for (const Fault& f : faults) {
        if (!pick(f.kind)) continue;
        if (f.at > n && (above == 0 || f.at < above)) above = f.at;
        if (lowest == 0 || f.at < lowest) lowest = f.at;
    }
    return above != 0 ? above : lowest;
}

// A fuzzer or a test makes a model for every run. The last model's flash and
// write map wait here for the next one, which saves a fresh megabyte's page
// faults: on a short run's path they cost more than the whole download.
template <typename T>
std::vector<T>& spare() {
    thread_local std::vector<T> kept;
    return kept;
}

// Gives `v`, when it has no storage yet, the one kept; the caller fills it.
template <typename T>
void adopt_spare(std::vector<T>& v) {
    if (v.capacity() == 0) v.swap(spare<T>());
}

template <typename T>
void keep_spare(std::vector<T>& v) {
    if (v.capacity() > spare<T>().capacity()) spare<T>().swap(v);
}

}  // namespace

LineNoise::LineNoise(double ber, uint64_t seed) : state_(seed), until_(kNoFlip) {
    if (ber <= 0) return;
    log_keep_ = ber >= 1 ? -INFINITY : std::log1p(-ber);
    until_ = gap();
}

int64_t LineNoise::gap() {
    // A uniform draw in (0, 1], so the logarithm is finite.
    double u = static_cast<double>((mix(state_) >> 11) + 1) * 0x1p-53;
    double bits = std::floor(std::log(u) / log_keep_);
    return bits < static_cast<double>(kNoFlip) ? static_cast<int64_t>(bits) : kNoFlip;
}

uint8_t LineNoise::flip(uint8_t byte) {
    while (until_ < kByteBits) {
        byte = static_cast<uint8_t>(byte ^ (1u << until_));
        until_ = until_ + 1 + gap();
    }
    until_ = until_ - kByteBits;
    return byte;
}

Model::Model(const Options& options)
    : options_(options),
      xoff_level_(options.buffer * 3 / 4),
      xon_level_(options.buffer / 4),
      ring_(ring_size(options.buffer)),
      ring_mask_(ring_size(options.buffer) - 1),
      // One generator each way, so that what one side sends never shifts the
      // flips of the other.
      rx_noise_(options.ber, options.seed * 2),
      tx_noise_(options.ber, options.seed * 2 + 1),
      tx_timer_(&Model::fire_tx, this, "modem tx"),
      step_timer_(&Model::fire_step, this, "modem step"),
      program_timer_(&Model::fire_program, this, "modem program"),
      gap_timer_(&Model::fire_gap, this, "modem gap") {
    adopt_spare(written_);
    written_.assign(kFlashSize / kWordBits, 0);
}

Model::~Model() {
    keep_spare(flash_);
    keep_spare(written_);
}

uint8_t Model::old_firmware(uint32_t address) {
    return static_cast<uint8_t>((address ^ (address >> 8) ^ (address >> 16)) & 0x7F);
}

emu::Nanos Model::now() const {
    return emu::Machine::current().now();
}

bool Model::faults_apply() const {
    return (options_.target == Download::loader) == (download_ == Download::loader);
}

bool Model::has(FaultKind kind) const {
    if (!faults_apply()) return false;
    for (const Fault& f : options_.faults) {
        if (f.kind == kind) return true;
    }
    return false;
}

bool Model::has_at(FaultKind kind, uint32_t n) const {
    if (!faults_apply()) return false;
    for (const Fault& f : options_.faults) {
        if (f.kind == kind && f.at == n) return true;
    }
    return false;
}

uint32_t Model::next_byte_fault(uint32_t n) const {
    if (!faults_apply()) return 0;
    return next_fault(options_.faults, n, is_byte_fault);
}

uint32_t Model::next_record_fault(uint32_t n) const {
    if (!faults_apply()) return 0;
    return next_fault(options_.faults, n, is_record_fault);
}

// Our transmitter: one byte every frame at most, in order.
void Model::send(uint8_t byte, uint32_t rate) {
    emu::Nanos start = std::max(now(), line_free_);
    line_free_ = start + emu::bit_times(emu::kFrameBits, rate);
    out_.push_back({line_free_, byte, rate});
    if (!tx_timer_.armed()) tx_timer_.arm(out_.front().done);
}

// One byte per event, the one whose stop bit ends at the event's time. After a
// late wake-up on the real clock the next byte's event is already due and runs
// in its turn among the machine's other events, instead of several bytes
// reaching the PC's UART in one go. The timer is armed only while a byte
// waits, so out_ is never empty here.
void Model::fire_tx(void* self) {
    Model& m = *static_cast<Model*>(self);
    Outgoing o = m.out_.front();
    m.out_.pop_front();
    if (m.port_) m.port_->to_pc(m.tx_noise_.apply(o.byte), o.rate);
    if (!m.out_.empty()) m.tx_timer_.arm(m.out_.front().done);
}

void Model::schedule(Step step, emu::Nanos when) {
    step_ = step;
    step_timer_.arm(when);
}

void Model::fire_step(void* self) {
    static_cast<Model*>(self)->run_step();
}

void Model::run_step() {
    switch (step_) {
        case Step::send_ready:
            send_ready();
            break;
        case Step::answer_sync:
            answer_sync();
            break;
        case Step::send_id:
            send_id();
            break;
        case Step::erase_started:
            erase_started();
            break;
        case Step::erase_done:
            erase_done();
            break;
        case Step::verdict:
            send_verdict();
            break;
        case Step::reset_done:
            reset_done();
            break;
    }
}

// Back to the boot code's idle loop. Bytes already handed to the transmitter
// still go out.
void Model::go_idle() {
    set_state(State::idle);
    matched_ = 0;
    command_index_ = 0;
    step_timer_.disarm();
    program_timer_.disarm();
    gap_timer_.disarm();
    head_ = 0;
    count_ = 0;
    programming_ = false;
    held_ = false;
    stuck_ = false;
}

void Model::abort_transfer(uint8_t status) {
    send(status, rate_);
    go_idle();
}

// The line first, then the UART: a byte hit by noise is garbled as well when
// it came at another rate.
void Model::from_pc(uint8_t byte, uint32_t rate) {
    // Nearly every byte: in the transfer, unhit, at our rate (so garble()
    // would give it back as it is).
    if (rate == transfer_rate_ && rx_noise_.next_unhit()) {
        rx_noise_.pass();
        on_transfer(byte);
        return;
    }
    from_pc_in_full(byte, rate);
}

void Model::from_pc_in_full(uint8_t byte, uint32_t rate) {
    byte = rx_noise_.apply(byte);
    if (state_ == State::transfer) {
        on_transfer(emu::garble(byte, rate, rate_));
        return;
    }
    from_pc_other(byte, rate);
}

void Model::from_pc_other(uint8_t byte, uint32_t rate) {
    switch (state_) {
        case State::idle:
            on_idle(byte, rate);
            break;
        case State::await_sync:
            on_sync(emu::garble(byte, rate, wire::kSyncRate));
            break;
        case State::await_command:
            on_command(emu::garble(byte, rate, rate_));
            break;
        case State::firmware:
            on_firmware(emu::garble(byte, rate, rate_));
            break;
        default:
            break;  // busy with something else: the byte is lost
    }
}

void Model::materialise_flash() const {
    if (flash_.empty()) {
        adopt_spare(flash_);
        flash_.resize(kFlashSize);
        for (uint32_t a = 0; a < kFlashSize; a++) flash_[a] = old_firmware(a);
        return;
    }
    for (uint32_t page = 0; page < kPages; page++) ready_page(page);
}

void Model::blank_flash() {
    adopt_spare(flash_);
    if (flash_.size() == kFlashSize) {
        blank_pages(0, kPages);
    } else {
        flash_.assign(kFlashSize, 0xFF);
    }
}

void Model::blank_pages(uint32_t first, uint32_t end) {
    for (uint32_t page = first; page < end; page++) {
        blank_[page / 64] |= uint64_t{1} << (page % 64);
        if (viewed_) fill_page(page);
    }
}

// memset, not std::fill: the sanitizer builds check a loop byte by byte.
void Model::fill_page(uint32_t page) const {
    std::memset(flash_.data() + (page << kPageBits), 0xFF, uint32_t{1} << kPageBits);
    blank_[page / 64] &= ~(uint64_t{1} << (page % 64));
}

void Model::finish() {
    tx_timer_.disarm();
    step_timer_.disarm();
    program_timer_.disarm();
    gap_timer_.disarm();
    if (options_.flash_file.empty()) return;
    const char* name = options_.flash_file.c_str();
    FILE* f = std::fopen(name, "wb");
    bool ok = f != nullptr;
    int error = ok ? 0 : errno;
    materialise_flash();
    if (ok && std::fwrite(flash_.data(), 1, flash_.size(), f) != flash_.size()) {
        ok = false;
        error = errno;
    }
    if (f != nullptr && std::fclose(f) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        // Said as the process that runs the model: gev or vmodem.
        std::fprintf(stderr, "%s: cannot write modem flash to %s: %s\n",
                     program_invocation_short_name, name, std::strerror(error != 0 ? error : EIO));
    }
}

}  // namespace modem
