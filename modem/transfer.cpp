// The transfer side of the boot code: binary records into the receive buffer
// under XON/XOFF, each checked and programmed into the flash, the gap timer,
// the verdict, the reset, and then the new firmware's answers.
#include <algorithm>

#include "modem/model.h"
#include "wire/line.h"

namespace modem {

namespace {

namespace hex = line::record;

constexpr uint32_t kAddressMask = kFlashSize - 1;
constexpr size_t kMaxCommandLine = 256;  // longer lines are cut, still answered

// One byte into a CRC-16/MCRF4XX: the eight reflected shifts of 0x8408 folded
// into a few (the boot code's own copy of the check the image was built with).
constexpr uint16_t crc_fold(uint16_t crc, uint8_t byte) {
    uint16_t t = (crc ^ byte) & 0xFF;
    t = static_cast<uint16_t>(t ^ ((t << 4) & 0xFF));
    return static_cast<uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
}

// The same step by table, as a boot code in ROM would have it: the fold of
// each low byte, worked out at compile time.
struct CrcTable {
    uint16_t entry[256] = {};
    constexpr CrcTable() {
        for (int i = 0; i < 256; i++) entry[i] = crc_fold(0, static_cast<uint8_t>(i));
    }
};
constexpr CrcTable kCrcTable;
static_assert(kCrcTable.entry[1] == 0x1189 && kCrcTable.entry[0x80] == 0x8408,
              "the reflected 0x8408 table");

uint16_t crc_step(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc >> 8) ^ kCrcTable.entry[(crc ^ byte) & 0xFF]);
}

}  // namespace

void Model::fire_program(void* self) {
    static_cast<Model*>(self)->record_programmed();
}

// Armed only in the transfer, and disarmed whenever it ends.
void Model::fire_gap(void* self) {
    static_cast<Model*>(self)->abort_transfer(wire::kGapTimeout);
}

void Model::push(Received item) {
    ring_[(head_ + count_) & ring_mask_] = item;
    count_ = count_ + 1;
}

void Model::drop(uint32_t n) {
    head_ = (head_ + n) & ring_mask_;
    count_ = count_ - n;
}

void Model::start_transfer() {
    set_state(State::transfer);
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
    constexpr uint32_t kPageWords = (uint32_t{1} << kPageBits) / kWordBits;
    for (uint32_t page = 0; page < kPages; page++) {
        uint64_t& marks = written_pages_[page / 64];
        uint64_t bit = uint64_t{1} << (page % 64);
        if (!(marks & bit)) continue;
        marks &= ~bit;
        std::fill_n(written_.begin() + page * kPageWords, kPageWords, 0);
    }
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
    } else if (!gap_as_good_as_off()) {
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
    uint32_t length = (at(0) & 0xFF) + hex::kOverhead;
    return count_ >= length;
}

// Checks the record at the head of the buffer and starts programming it.
void Model::next_record() {
    if (programming_ || stuck_ || !record_waiting()) return;
    records_ = records_ + 1;
    bool fault_due = records_ == record_fault_;  // else none of the record faults is here
    if (fault_due) record_fault_ = next_record_fault(records_);
    int count = at(0) & 0xFF;
    int length = count + hex::kOverhead;
    uint32_t sum = 0;
    Received errors = 0;
    if (head_ + static_cast<uint32_t>(length) <= ring_mask_ + 1) {
        // Nearly every record: in one run of the ring.
        const Received* r = ring_.data() + head_;
        for (int i = 0; i < length; i++) {
            sum = sum + r[i];
            errors = errors | r[i];
        }
    } else {
        for (int i = 0; i < length; i++) {
            Received r = at(static_cast<uint32_t>(i));
            sum = sum + r;
            errors = errors | r;
        }
    }
    bool line_error = (errors & kLineError) != 0;
    uint8_t type = at(hex::kTypeOffset) & 0xFF;
    bool count_ok = type == hex::kData || (type == hex::kEnd && count == 0) ||
                    (type == hex::kSegment && count == 2) || (type == hex::kStart && count == 4);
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

// The program timer is armed only by next_record() in the transfer and is
// disarmed whenever the transfer ends, so the record at the head is the one
// being programmed.
void Model::record_programmed() {
    programming_ = false;
    int count = at(0) & 0xFF;
    uint32_t offset = ((at(1) & 0xFF) << 8) | (at(2) & 0xFF);
    uint8_t type = at(hex::kTypeOffset) & 0xFF;
    switch (type) {
        case hex::kData:
            program(offset, count);
            break;
        case hex::kSegment:
            segment_ = ((at(hex::kDataOffset) & 0xFF) << 8) | (at(hex::kDataOffset + 1) & 0xFF);
            break;
        case hex::kStart:
            break;  // where the loader jumps; the model has nothing to run there
        case hex::kEnd:
            end_of_file();
            return;
    }
    drop(static_cast<uint32_t>(count + hex::kOverhead));
    if (held_ && !stuck_ && count_ <= xon_level_) {
        send(wire::kXon, rate_);
        held_ = false;
    }
    next_record();
    update_gap();
}

// The data of the record at the head of the buffer into the flash, keeping
// the read-back check and the image's CRC as it goes.
uint64_t Model::span_bits(uint32_t w, uint32_t from, uint32_t end) {
    uint32_t lo = std::max(from, w * kWordBits) - w * kWordBits;
    uint32_t hi = std::min(end, (w + 1) * kWordBits) - w * kWordBits;
    uint64_t ones = hi - lo == kWordBits ? ~uint64_t{0} : (uint64_t{1} << (hi - lo)) - 1;
    return ones << lo;
}

void Model::program(uint32_t offset, int count) {
    uint32_t base = segment_ * 16;
    // Locals, not members, in the loops: a store into the flash's bytes could
    // alias any member, which would be read again for every byte.
    uint8_t* flash = flash_.data();
    uint64_t* written = written_.data();
    const Received* ring = ring_.data();
    uint32_t data_at = head_ + hex::kDataOffset;
    uint32_t mask = ring_mask_;
    uint32_t start = (base + (offset & 0xFFFF)) & kAddressMask;
    if (count > 0 && !programmed_any_) {
        programmed_any_ = true;
        first_address_ = start;
        first_data_ = static_cast<uint8_t>(ring[data_at & mask]);
    }
    bool good = programmed_good_;
    uint16_t crc = crc_;
    // Nearly every record: its data in one run of the ring and of the flash,
    // at addresses not programmed before in this transfer. Its write map
    // bits are then whole spans of a word or two.
    uint32_t n = static_cast<uint32_t>(count);
    uint32_t from = data_at & mask;
    uint32_t end = start + n;
    bool fresh =
        n > 0 && (offset & 0xFFFF) + n <= 0x10000 && end <= kFlashSize && from + n <= mask + 1;
    for (uint32_t w = start / kWordBits; fresh && w <= (end - 1) / kWordBits; w++) {
        fresh = (written[w] & span_bits(w, start, end)) == 0;
    }
    if (fresh) {
        for (uint32_t page = start >> kPageBits; page <= (end - 1) >> kPageBits; page++) {
            ready_page(page);
            written_pages_[page / 64] |= uint64_t{1} << (page % 64);
        }
        const Received* data = ring + from;
        uint8_t* cell = flash + start;
        for (uint32_t i = 0; i < n; i++) crc = crc_step(crc, static_cast<uint8_t>(data[i]));
        // Apart from the CRC's chain, so that the compiler can take the
        // cells a vector at a time. NOR flash: programming only clears bits,
        // so a bit wanted set that the cell has clear fails the read-back.
        uint8_t unset = 0;
        for (uint32_t i = 0; i < n; i++) {
            uint8_t d = static_cast<uint8_t>(data[i]);
            unset |= static_cast<uint8_t>(d & ~cell[i]);
            cell[i] = cell[i] & d;
        }
        good &= unset == 0;
        for (uint32_t w = start / kWordBits; w <= (end - 1) / kWordBits; w++) {
            written[w] |= span_bits(w, start, end);
        }
    } else {
        for (int i = 0; i < count; i++) {
            uint8_t data = static_cast<uint8_t>(ring[(data_at + static_cast<uint32_t>(i)) & mask]);
            crc = crc_step(crc, data);
            uint32_t address = (base + ((offset + i) & 0xFFFF)) & kAddressMask;
            uint32_t page = address >> kPageBits;
            ready_page(page);
            written_pages_[page / 64] |= uint64_t{1} << (page % 64);
            uint8_t before = flash[address];
            flash[address] = before & data;
            uint64_t& word = written[address / kWordBits];
            uint64_t bit = uint64_t{1} << (address % kWordBits);
            bool again = (word & bit) != 0;
            word |= bit;
            good &= again ? before == data : (before & data) == data;
        }
    }
    programmed_good_ = good;
    crc_ = crc;
    bool marked = count >= wire::kCrcTrailer;
    for (int i = 0; marked && i < static_cast<int>(sizeof wire::kCrcMarker); i++) {
        marked = (at(static_cast<uint32_t>(hex::kDataOffset + count - wire::kCrcTrailer + i)) &
                  0xFF) == wire::kCrcMarker[i];
    }
    carries_crc_ = marked;
}

void Model::end_of_file() {
    set_state(State::crc);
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
    set_state(State::resetting);
    bool code = download_ == Download::code;
    firmware_ = code;
    schedule(Step::reset_done, now() + (code ? options_.code_reset : options_.reset));
}

void Model::reset_done() {
    go_idle();
    if (firmware_) {
        set_state(State::firmware);
        line_.clear();
    } else {
        download_ = Download::code;
    }
}

// The gap timer runs only while the modem waits for bytes: not while it
// programs a record it has, and not while it holds the PC stopped. It is also
// called right after next_record() has refused a record, which ends the
// transfer: hence the state test.
void Model::update_gap() {
    bool waiting = state_ == State::transfer && !programming_ && !held_ && !record_waiting();
    if (waiting) {
        gap_timer_.arm_in(options_.gap);
    } else if (!gap_as_good_as_off()) {
        gap_timer_.disarm();
    }
}

void Model::on_firmware(uint8_t byte) {
    if (byte != '\r') {
        if (line_.size() < kMaxCommandLine) line_.push_back(static_cast<char>(byte));
        return;
    }
    if (lines_.size() == kKeptCommandLines) lines_.pop_front();
    lines_.push_back(line_);
    line_count_ += 1;
    line_.clear();
    for (char c : {'\r', '\n', 'O', 'K', '\r', '\n'}) send(static_cast<uint8_t>(c), rate_);
}

}  // namespace modem
