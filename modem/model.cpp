#include "modem/model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace modem {

namespace {

// Record layout: count, address high, address low, type, data, checksum.
constexpr int kRecordOverhead = 5;
constexpr int kTypeOffset = 3;
constexpr int kDataOffset = 4;
constexpr uint8_t kTypeData = 0x00;
constexpr uint8_t kTypeEnd = 0x01;
constexpr uint8_t kTypeSegment = 0x02;
constexpr uint8_t kTypeStart = 0x03;

constexpr uint32_t kAddressMask = kFlashSize - 1;
constexpr size_t kMaxCommandLine = 256;  // longer lines are cut, still answered

constexpr uint32_t kWordBits = 64;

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

// One byte into a CRC-16/MCRF4XX: the eight reflected shifts of 0x8408 folded
// into a few (the boot code's own copy of the check the image was built with).
uint16_t crc_step(uint16_t crc, uint8_t byte) {
    uint16_t t = (crc ^ byte) & 0xFF;
    t = static_cast<uint16_t>(t ^ ((t << 4) & 0xFF));
    return static_cast<uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
}

bool is_autobaud_rate(uint32_t rate) {
    for (uint32_t r : wire::kAutobaudRates) {
        if (r == rate) return true;
    }
    return false;
}

}  // namespace

namespace {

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
      written_(kFlashSize / kWordBits),
      // One generator each way, so that what one side sends never shifts the
      // flips of the other.
      rx_noise_(options.ber, options.seed * 2),
      tx_noise_(options.ber, options.seed * 2 + 1),
      tx_timer_(&Model::fire_tx, this, "modem tx"),
      step_timer_(&Model::fire_step, this, "modem step"),
      program_timer_(&Model::fire_program, this, "modem program"),
      gap_timer_(&Model::fire_gap, this, "modem gap") {}

Model::~Model() = default;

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

// Smallest N of the faults `pick` chooses above `n`, else the smallest of
// them all (the count wraps), else 0, which no count reaches before a wrap.
template <typename Pick>
static uint32_t next_fault(const std::vector<Fault>& faults, uint32_t n, Pick pick) {
    uint32_t above = 0, lowest = 0;
    for (const Fault& f : faults) {
        if (!pick(f.kind)) continue;
        if (f.at > n && (above == 0 || f.at < above)) above = f.at;
        if (lowest == 0 || f.at < lowest) lowest = f.at;
    }
    return above != 0 ? above : lowest;
}

uint32_t Model::next_byte_fault(uint32_t n) const {
    if (!faults_apply()) return 0;
    return next_fault(options_.faults, n, is_byte_fault);
}

uint32_t Model::next_record_fault(uint32_t n) const {
    if (!faults_apply()) return 0;
    return next_fault(options_.faults, n, is_record_fault);
}

void Model::push(Received item) {
    ring_[(head_ + count_) & ring_mask_] = item;
    count_ = count_ + 1;
}

void Model::drop(uint32_t n) {
    head_ = (head_ + n) & ring_mask_;
    count_ = count_ - n;
}

// Our transmitter: one byte every 10 bit times at most, in order.
void Model::send(uint8_t byte, uint32_t rate) {
    emu::Nanos start = std::max(now(), line_free_);
    line_free_ = start + emu::bit_times(10, rate);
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
void Model::fire_program(void* self) {
    static_cast<Model*>(self)->record_programmed();
}

void Model::fire_gap(void* self) {
    Model& m = *static_cast<Model*>(self);
    if (m.state_ == State::transfer) m.abort_transfer(wire::kGapTimeout);
}

// Back to the boot code's idle loop. Bytes already handed to the transmitter
// still go out.
void Model::go_idle() {
    state_ = State::idle;
    matched_ = 0;
    command_index_ = 0;
    step_ = Step::none;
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

void Model::from_pc(uint8_t byte, uint32_t rate) {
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
        case State::transfer:
            on_transfer(emu::garble(byte, rate, rate_));
            break;
        case State::firmware:
            on_firmware(emu::garble(byte, rate, rate_));
            break;
        default:
            break;  // busy with something else: the byte is lost
    }
}

// Autobaud: the first byte of the wake-up sequence sets the rate; the other
// nine must come at that rate.
void Model::on_idle(uint8_t byte, uint32_t rate) {
    if (has(FaultKind::silent)) return;
    if (matched_ > 0) {
        if (emu::garble(byte, rate, rate_) == wire::kWakeUp[matched_]) {
            matched_ = matched_ + 1;
            if (matched_ == wire::kWakeUpLength) {
                matched_ = 0;
                state_ = State::ready_turnaround;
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

void Model::on_sync(uint8_t byte) {
    if (byte != wire::kSync || has(FaultKind::no_sync)) {
        go_idle();  // the PC times out
        return;
    }
    state_ = State::sync_answer;
    schedule(Step::answer_sync, now() + options_.sync_wait);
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
        state_ = State::hung;
        return;
    }
    state_ = State::erasing;
    schedule(Step::erase_started, now() + options_.erase_start);
}

void Model::run_step() {
    Step step = step_;
    step_ = Step::none;
    switch (step) {
        case Step::none:
            break;
        case Step::send_ready:
            send(options_.ready, rate_);
            state_ = State::await_sync;
            break;
        case Step::answer_sync:
            if (has(FaultKind::wrong_sync)) {
                send(wire::kNotSync, wire::kAnswerRate);
                go_idle();
                break;
            }
            send(wire::kSync, wire::kAnswerRate);
            state_ = State::identify;
            schedule(Step::send_id, line_free_ + options_.id_delay);
            break;
        case Step::send_id:
            send(options_.country, rate_);
            send(options_.platform, rate_);
            send(options_.byte3, rate_);
            send(options_.byte4, rate_);
            state_ = State::await_command;
            command_index_ = 0;
            break;
        case Step::erase_started:
            send(wire::kEraseStarted, rate_);
            if (has(FaultKind::erase_hang)) {
                state_ = State::hung;
                break;
            }
            schedule(Step::erase_done, now() + options_.erase);
            break;
        case Step::erase_done:
            if (has(FaultKind::erase_error)) {
                send(wire::kEraseError, rate_);
                go_idle();
                break;
            }
            erase_flash();
            send(wire::kEraseComplete, rate_);
            start_transfer();
            break;
        case Step::verdict:
            send_verdict();
            break;
        case Step::reset_done:
            go_idle();
            if (firmware_) {
                state_ = State::firmware;
                line_.clear();
            } else {
                download_ = Download::code;
            }
            break;
    }
}

void Model::materialise_flash() const {
    if (!flash_.empty()) return;
    flash_.resize(kFlashSize);
    for (uint32_t a = 0; a < kFlashSize; a++) flash_[a] = old_firmware(a);
}

void Model::erase_flash() {
    if (download_ != Download::code) {
        flash_.assign(kFlashSize, 0xFF);  // nothing of the old contents is left to show
        return;
    }
    materialise_flash();
    std::fill(flash_.begin(), flash_.begin() + kLoaderBlock, 0xFF);
    std::fill(flash_.begin() + kLoaderBlock + kLoaderBlockSize, flash_.end(), 0xFF);
}

void Model::start_transfer() {
    state_ = State::transfer;
    head_ = 0;
    count_ = 0;
    programming_ = false;
    held_ = false;
    stuck_ = false;
    bytes_ = 0;
    records_ = 0;
    segment_ = 0;
    byte_fault_ = next_byte_fault(0);
    record_fault_ = next_record_fault(0);
    std::fill(written_.begin(), written_.end(), 0);
    programmed_any_ = false;
    programmed_good_ = true;
    crc_ = 0xFFFF;
    carries_crc_ = false;
    update_gap();
}

// Most bytes have no fault due and find room: they go in, and either complete
// the record at the head or restart the gap timer.
void Model::on_transfer(uint8_t byte) {
    bytes_ = bytes_ + 1;
    if (bytes_ == byte_fault_ || count_ >= options_.buffer) {
        on_transfer_checked(byte);
        return;
    }
    push(byte);
    if (!held_ && count_ >= xoff_level_) {
        send(wire::kXoff, rate_);
        held_ = true;
    }
    bool whole = record_waiting();
    if (whole && !programming_ && !stuck_) {
        next_record();
        update_gap();
    } else if (!programming_ && !held_ && !whole) {
        gap_timer_.arm_in(options_.gap);
    } else {
        gap_timer_.disarm();
    }
}

void Model::on_transfer_checked(uint8_t byte) {
    bool fault_due = bytes_ == byte_fault_;  // else none of the byte faults is at this byte
    Received item = byte;
    if (fault_due && has_at(FaultKind::noise, bytes_)) {
        // A hit on the line: a wrong byte, and the UART flags the frame.
        item = static_cast<Received>((byte ^ 0x5A) | kLineError);
    }
    if (count_ >= options_.buffer) {
        // Overrun: the byte is lost, so its record is lost too.
        abort_transfer(wire::kBadLine);
        return;
    }
    push(item);
    if (!held_ && count_ >= xoff_level_) {
        send(wire::kXoff, rate_);
        held_ = true;
    }

    if (fault_due) {
        byte_fault_ = next_byte_fault(bytes_);
        if (has_at(FaultKind::gap_timeout, bytes_)) {
            abort_transfer(wire::kGapTimeout);
            return;
        }
        if (has_at(FaultKind::garbage, bytes_)) send(wire::kGarbage, rate_);
        for (const Fault& f : options_.faults) {
            if (faults_apply() && f.kind == FaultKind::status && f.at == bytes_) {
                send(f.value, rate_);
            }
        }
        if (has_at(FaultKind::xoff_held, bytes_)) {
            if (!held_) send(wire::kXoff, rate_);
            held_ = true;
            stuck_ = true;
        }
    }

    next_record();
    update_gap();
}

// A whole record sits at the head of the buffer.
bool Model::record_waiting() const {
    if (count_ == 0) return false;
    uint32_t length = (at(0) & 0xFF) + kRecordOverhead;
    return count_ >= length;
}

// Checks the record at the head of the buffer and starts programming it.
void Model::next_record() {
    if (state_ != State::transfer || programming_ || stuck_ || !record_waiting()) return;
    records_ = records_ + 1;
    bool fault_due = records_ == record_fault_;  // else none of the record faults is here
    if (fault_due) record_fault_ = next_record_fault(records_);
    int count = at(0) & 0xFF;
    int length = count + kRecordOverhead;
    uint32_t sum = 0;
    Received errors = 0;
    for (int i = 0; i < length; i++) {
        Received r = at(static_cast<uint32_t>(i));
        sum = sum + r;
        errors = errors | r;
    }
    bool line_error = (errors & kLineError) != 0;
    uint8_t type = at(kTypeOffset) & 0xFF;
    bool count_ok = type == kTypeData || (type == kTypeEnd && count == 0) ||
                    (type == kTypeSegment && count == 2) || (type == kTypeStart && count == 4);
    if (line_error || (sum & 0xFF) != 0 || !count_ok ||
        (fault_due && has_at(FaultKind::bad_checksum, records_))) {
        abort_transfer(wire::kBadLine);
        return;
    }
    if (fault_due && has_at(FaultKind::write_error, records_)) {
        abort_transfer(wire::kWriteError);
        return;
    }
    if (fault_due && has_at(FaultKind::bad_voltage, records_)) {
        abort_transfer(wire::kBadVoltage);
        return;
    }
    programming_ = true;
    program_timer_.arm_in(count * options_.program + options_.record);
}

void Model::record_programmed() {
    if (state_ != State::transfer || !programming_) return;
    programming_ = false;
    int count = at(0) & 0xFF;
    uint32_t offset = ((at(1) & 0xFF) << 8) | (at(2) & 0xFF);
    uint8_t type = at(kTypeOffset) & 0xFF;
    switch (type) {
        case kTypeData:
            program(offset, count);
            break;
        case kTypeSegment:
            segment_ = ((at(kDataOffset) & 0xFF) << 8) | (at(kDataOffset + 1) & 0xFF);
            break;
        case kTypeStart:
            break;  // where the loader jumps; the model has nothing to run there
        case kTypeEnd:
            end_of_file();
            return;
    }
    drop(static_cast<uint32_t>(count + kRecordOverhead));
    if (held_ && !stuck_ && count_ <= xon_level_) {
        send(wire::kXon, rate_);
        held_ = false;
    }
    next_record();
    update_gap();
}

// The data of the record at the head of the buffer into the flash, keeping
// the read-back check as it goes.
void Model::program(uint32_t offset, int count) {
    uint32_t base = segment_ * 16;
    uint8_t* flash = flash_.data();
    uint64_t* written = written_.data();
    bool good = programmed_good_;
    uint16_t crc = crc_;
    for (int i = 0; i < count; i++) {
        uint8_t data = at(static_cast<uint32_t>(kDataOffset + i)) & 0xFF;
        crc = crc_step(crc, data);
        uint32_t address = (base + ((offset + i) & 0xFFFF)) & kAddressMask;
        if (!programmed_any_) {
            programmed_any_ = true;
            first_address_ = address;
            first_data_ = data;
        }
        uint8_t before = flash[address];
        flash[address] = before & data;  // NOR flash: programming only clears bits
        uint64_t& word = written[address / kWordBits];
        uint64_t bit = uint64_t{1} << (address % kWordBits);
        bool again = (word & bit) != 0;
        word |= bit;
        good = good && (again ? before == data : (before & data) == data);
    }
    programmed_good_ = good;
    crc_ = crc;
    bool marked = count >= wire::kCrcTrailer;
    for (int i = 0; marked && i < static_cast<int>(sizeof wire::kCrcMarker); i++) {
        marked = (at(static_cast<uint32_t>(kDataOffset + count - wire::kCrcTrailer + i)) & 0xFF) ==
                 wire::kCrcMarker[i];
    }
    carries_crc_ = marked;
}

void Model::end_of_file() {
    state_ = State::crc;
    gap_timer_.disarm();
    head_ = 0;
    count_ = 0;
    held_ = false;
    schedule(Step::verdict, now() + options_.crc_time);
}

// Reads back every programmed byte (the check program() kept) and, when the image
// carries its own CRC, checks it against the data received: run over the CRC's own
// two bytes as well, low byte first, the register of a matching CRC comes out 0.
void Model::send_verdict() {
    if (has(FaultKind::bad_crc) && programmed_any_) {
        flash_[first_address_] = static_cast<uint8_t>(~first_data_);
    }
    bool crc_good = !carries_crc_ || crc_ == 0;
    bool good = !has(FaultKind::bad_crc) && programmed_good_ && crc_good;
    uint8_t verdict = good ? wire::kDownloadOk : wire::kBadCrc;
    bool say = !has(FaultKind::silent_verdict);
    uint8_t said = verdict;
    for (const Fault& f : options_.faults) {
        if (faults_apply() && f.kind == FaultKind::verdict) said = f.value;
    }
    if (say) send(said, rate_);
    if (verdict != wire::kDownloadOk) {
        go_idle();
        return;
    }
    // The loader's boot code, or after the modem code the new firmware, starts
    // once the reset is over; until then nothing listens.
    state_ = State::resetting;
    bool code = download_ == Download::code;
    firmware_ = code;
    schedule(Step::reset_done, now() + (code ? options_.code_reset : options_.reset));
}

// The gap timer runs only while the modem waits for bytes: not while it
// programs a record it has, and not while it holds the PC stopped.
void Model::update_gap() {
    bool waiting = state_ == State::transfer && !programming_ && !held_ && !record_waiting();
    if (waiting) {
        gap_timer_.arm_in(options_.gap);
    } else {
        gap_timer_.disarm();
    }
}

void Model::on_firmware(uint8_t byte) {
    if (byte != '\r') {
        if (line_.size() < kMaxCommandLine) line_.push_back(static_cast<char>(byte));
        return;
    }
    lines_.push_back(line_);
    line_.clear();
    for (char c : {'\r', '\n', 'O', 'K', '\r', '\n'}) send(static_cast<uint8_t>(c), rate_);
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
