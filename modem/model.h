// The modem at the far end of the wire: its boot code (autobaud, sync
// exchange, identification, command, erase, record transfer, verdict), its
// 1 MiB flash, the loader's second pass of the same boot code, and the new
// firmware's command interpreter. It knows only the wire, so it keeps its own
// copy of the boot protocol's byte values.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/emu.h"
#include "wire/line.h"

namespace modem {

// The boot code's byte values.
namespace wire {
constexpr uint8_t kWakeUp[] = {0x1B, 0x2E, 0x56, 0x54, 0x4C, 0x42, 0x4F, 0x4F, 0x54, 0x0D};
constexpr int kWakeUpLength = sizeof kWakeUp;
constexpr uint8_t kReady = 0xA5;  // the first of the four ready bytes
constexpr uint8_t kSync = 0x6B;
constexpr uint8_t kLoaderCommand[] = {0x02, 0x4C, 0x44};  // command byte, first pair
constexpr uint8_t kCodeCommand[] = {0x04, 0x4D, 0x43};    // command byte, second pair
constexpr int kCommandLength = sizeof kLoaderCommand;
constexpr uint8_t kRefusal = 0x00;
constexpr uint8_t kXon = line::kXon;
constexpr uint8_t kXoff = line::kXoff;

// Status bytes.
constexpr uint8_t kDownloadOk = 20;
constexpr uint8_t kEraseStarted = 21;
constexpr uint8_t kEraseComplete = 22;
constexpr uint8_t kBadLine = 24;
constexpr uint8_t kBadCrc = 25;
constexpr uint8_t kGapTimeout = 26;
constexpr uint8_t kEraseError = 27;
constexpr uint8_t kWriteError = 28;
constexpr uint8_t kBadVoltage = 29;

// What the wrong-sync fault sends back instead of the sync byte, and the
// garbage fault's byte: neither is anything the PC expects there.
constexpr uint8_t kNotSync = 0x94;
constexpr uint8_t kGarbage = 0x55;

// An image that carries its own check ends its last data record with this marker
// and the CRC-16/MCRF4XX (reflected 0x8408, initial 0xFFFF, no final XOR) of every
// data byte before the CRC, low byte first.
constexpr uint8_t kCrcMarker[] = {'C', 'R', 'C', '1', '6'};
constexpr int kCrcTrailer = sizeof kCrcMarker + 2;

constexpr uint32_t kSyncRate = 19200;   // the sync byte comes in at this rate
constexpr uint32_t kAnswerRate = 9600;  // and goes back at this one
constexpr uint32_t kAutobaudRates[] = {9600, 19200, 38400, 57600, 115200};
}  // namespace wire

constexpr uint32_t kFlashSize = 1u << 20;
// The model's own bookkeeping unit of the flash (an erase, the write map).
constexpr uint32_t kPageBits = 12;
constexpr uint32_t kPages = kFlashSize >> kPageBits;
// The loader runs from this block, so the erase before the modem code keeps it.
constexpr uint32_t kLoaderBlock = 0xC0000;
constexpr uint32_t kLoaderBlockSize = 0x10000;

// Which download the boot code is in (and so which command it expects).
enum class Download { loader, code };

enum class FaultKind {
    silent,
    no_sync,
    wrong_sync,
    erase_error,
    erase_hang,
    erase_silent,
    bad_checksum,  // at record N
    noise,         // at byte N
    garbage,       // after byte N
    xoff_held,     // after byte N
    bad_crc,
    write_error,  // at record N
    bad_voltage,  // at record N
    gap_timeout,  // after byte N
    status,       // value after byte N
    verdict,      // value
    silent_verdict,
};

struct Fault {
    FaultKind kind;
    uint32_t at = 0;    // N: byte or record of the target transfer, from 1
    uint8_t value = 0;  // status=V@N and verdict=V
};

struct Options {
    // Identification and ready byte.
    uint8_t country = 2;
    uint8_t platform = 13;
    uint8_t byte3 = 0;
    uint8_t byte4 = 0x17;
    uint8_t ready = wire::kReady;

    // Times.
    emu::Nanos turnaround = 1'000'000;         // last wake-up byte to the ready byte
    emu::Nanos sync_wait = 300'000'000;        // sync byte in to sync byte out
    emu::Nanos id_delay = 50'000'000;          // sync byte out to identification
    emu::Nanos erase_start = 5'000'000;        // command to status 21
    emu::Nanos erase = 3 * emu::kSecond;       // status 21 to status 22
    emu::Nanos program = 20'000;               // per data byte
    emu::Nanos record = 50'000;                // per record
    emu::Nanos crc_time = 300'000'000;         // end-of-file record to verdict
    emu::Nanos reset = 500'000'000;            // loader verdict 20 to the loader's boot code
    emu::Nanos code_reset = 2 * emu::kSecond;  // code verdict 20 to the new firmware
    emu::Nanos gap = 2 * emu::kSecond;         // inter-gap time-out

    // Receive buffer; XOFF at 3/4 full, XON at 1/4.
    uint32_t buffer = 1024;

    // Line noise: each data bit of every byte either way flips with this
    // probability, drawn from a generator seeded with `seed`.
    double ber = 0;
    uint64_t seed = 1;

    Download target = Download::loader;
    std::vector<Fault> faults;
    std::string flash_file;  // empty: none written
};

// Parses the text after "modem:" into `options` (which starts from whatever
// it holds, normally the defaults). False and one line in `error` on a bad
// option.
bool parse_options(const std::string& text, Options& options, std::string& error);

// Bit errors on one direction of the line. Each data bit flips with the
// probability given, independently of every other; the gaps between flips are
// drawn geometrically, so a byte with no flip due costs one comparison, and
// with no noise nothing is ever drawn. Start and stop bits are not hit.
class LineNoise {
  public:
    LineNoise(double ber, uint64_t seed);
    uint8_t apply(uint8_t byte) {
        if (until_ >= kByteBits) {
            until_ = until_ - kByteBits;
            return byte;
        }
        return flip(byte);
    }
    // Whether the next byte passes unhit: then pass() counts it off, as
    // apply() would.
    bool next_unhit() const { return until_ >= kByteBits; }
    void pass() { until_ = until_ - kByteBits; }

  private:
    static constexpr int64_t kByteBits = 8;
    // Out of line: inlined, its draws and logarithm would make every byte
    // of from_pc() save and restore registers that only a hit needs.
    [[gnu::noinline]] uint8_t flip(uint8_t byte);
    int64_t gap();  // bits that pass unhit before the next flip

    double log_keep_ = 0;  // ln(1 - ber)
    uint64_t state_;
    int64_t until_;  // data bits from the start of the next byte to the next flip
};

class Model : public emu::LineEnd {
  public:
    enum class State {
        idle,  // boot code, autobauding on the wake-up sequence
        ready_turnaround,
        await_sync,
        sync_answer,  // holding the sync byte back for the PC to change rate
        identify,
        await_command,
        erasing,
        transfer,
        crc,
        resetting,
        hung,      // an erase fault: never answers again
        firmware,  // the new firmware's command interpreter
    };

    explicit Model(const Options& options);
    ~Model() override;

    void from_pc(uint8_t byte, uint32_t rate) override;
    void finish() override;

    // What tests look at.
    State state() const { return state_; }
    Download download() const { return download_; }
    uint32_t rate() const { return rate_; }  // the rate of the last wake-up
    // Kept current from then on: an erase after it is written out at once.
    const std::vector<uint8_t>& flash() const {
        materialise_flash();
        viewed_ = true;
        return flash_;
    }
    size_t buffered() const { return count_; }
    bool holding() const { return held_; }  // XOFF sent and no XON since
    uint32_t xoff_level() const { return xoff_level_; }
    uint32_t xon_level() const { return xon_level_; }
    uint32_t records() const { return records_; }
    // The firmware's command lines: how many came, and the last of them
    // (kKeptCommandLines at most, oldest first), so that a script of any
    // length costs the model no more memory than a short one.
    static constexpr size_t kKeptCommandLines = 64;
    uint64_t command_line_count() const { return line_count_; }
    std::vector<std::string> command_lines() const { return {lines_.begin(), lines_.end()}; }
    const Options& options() const { return options_; }

    // The byte the model starts from at `address`: old firmware, never FF.
    static uint8_t old_firmware(uint32_t address);

  private:
    // What the step timer does when it fires; step_ means something only
    // while the timer is armed.
    enum class Step {
        send_ready,
        answer_sync,
        send_id,
        erase_started,
        erase_done,
        verdict,
        reset_done
    };
    struct Outgoing {
        emu::Nanos done;  // its stop bit ends
        uint8_t byte;
        uint32_t rate;
    };
    // A received byte as the boot code's UART delivers it; bit 8 is a line
    // (framing) error.
    using Received = uint16_t;
    static constexpr Received kLineError = 0x100;
    static constexpr uint32_t kWordBits = 64;  // of written_

    // model.cpp: the line end itself. Faults, the transmitter, the timed
    // steps, the way back to idle, and where each received byte goes.
    static void fire_tx(void* self);
    static void fire_step(void* self);
    emu::Nanos now() const;
    bool faults_apply() const;
    bool has(FaultKind kind) const;
    bool has_at(FaultKind kind, uint32_t n) const;
    // The next N above `n` (wrapping) at which a fault of the byte or the
    // record kind is due, so the common path compares one number; 0 for none.
    uint32_t next_byte_fault(uint32_t n) const;
    uint32_t next_record_fault(uint32_t n) const;
    void send(uint8_t byte, uint32_t rate);
    void schedule(Step step, emu::Nanos when);
    void run_step();
    void go_idle();
    void abort_transfer(uint8_t status);
    // The hot/cold split: in the transfer every byte takes from_pc(),
    // on_transfer(), push() and the record test, and little else. The other
    // states, and a byte with a fault due or no room left, stay out of line
    // (noinline: -O3, and link-time optimisation across files, would fold
    // them back in). Measured with build/bench/model_bench: 1.7% fewer
    // instructions and 2-5% less time than without the attributes, 4.7% fewer
    // instructions than one switch over every state in from_pc(); a whole
    // download through gev shows no difference. Every state but the transfer:
    [[gnu::noinline]] void from_pc_other(uint8_t byte, uint32_t rate);
    // Every other byte: hit by noise, at another rate or in another state.
    [[gnu::noinline]] void from_pc_in_full(uint8_t byte, uint32_t rate);
    void materialise_flash() const;
    void blank_flash();  // every byte FF
    // An erase marks its pages blank instead of writing a megabyte out: a
    // blank page's bytes in flash_ are stale and read as FF, and are written
    // out when the page is first programmed or the flash is read (at once
    // once flash() has been asked for, since its caller may keep it).
    void blank_pages(uint32_t first, uint32_t end);  // pages [first, end)
    void ready_page(uint32_t page) const {
        if ((blank_[page / 64] >> (page % 64)) & 1) [[unlikely]]
            fill_page(page);
    }
    [[gnu::noinline]] void fill_page(uint32_t page) const;

    // boot.cpp: the boot code's exchange up to the transfer.
    void on_idle(uint8_t byte, uint32_t rate);
    void on_sync(uint8_t byte);
    void on_command(uint8_t byte);
    void send_ready();
    void answer_sync();
    void send_id();
    void erase_started();
    void erase_done();
    void erase_flash();

    // transfer.cpp: records, flow control, flash, verdict, reset and the new
    // firmware's answers.
    static void fire_program(void* self);
    static void fire_gap(void* self);
    void start_transfer();
    void on_transfer(uint8_t byte);
    // A byte with a fault due or no room left, kept out of on_transfer() (the
    // hot/cold split, see from_pc_other()).
    [[gnu::noinline]] void on_transfer_checked(uint8_t byte);
    bool record_waiting() const;
    void next_record();
    void record_programmed();
    void program(uint32_t offset, int count);
    // The bits of flash addresses [from, end) in word `w` of written_.
    static uint64_t span_bits(uint32_t w, uint32_t from, uint32_t end);
    void end_of_file();
    void send_verdict();
    void reset_done();
    void update_gap();
    // While a record is programmed the gap timer, stopped, may stay where it
    // is on the table when it is due after the record is done: it can then
    // neither fire nor be the first due before update_gap() moves it on or
    // takes it off, so it is as good as off, and costs no taking off and
    // putting back with every record.
    bool gap_as_good_as_off() const {
        return programming_ && !held_ && gap_timer_.armed() &&
               gap_timer_.when() > program_timer_.when();
    }
    void on_firmware(uint8_t byte);
    // The receive ring.
    Received at(uint32_t i) const { return ring_[(head_ + i) & ring_mask_]; }
    void push(Received item);
    void drop(uint32_t n);

    Options options_;
    uint32_t xoff_level_;
    uint32_t xon_level_;

    // Every change of state_, which keeps transfer_rate_.
    void set_state(State state) {
        state_ = state;
        transfer_rate_ = state == State::transfer && rate_ != 0 ? rate_ : kNoRate;
    }
    static constexpr uint32_t kNoRate = 0xFFFFFFFF;  // no UART's rate

    State state_ = State::idle;
    // rate_ in the transfer (unless 0), else kNoRate: from_pc()'s one look at
    // both for nearly every byte. rate_ changes only while idle.
    uint32_t transfer_rate_ = kNoRate;
    Download download_ = Download::loader;
    bool firmware_ = false;  // the new firmware is in flash and runs after reset
    uint32_t rate_ = 0;      // R
    int matched_ = 0;        // wake-up bytes matched so far
    int command_index_ = 0;
    Step step_ = Step::send_ready;

    // Transfer. The receive buffer is a ring of a power-of-two size at least
    // options_.buffer; the count, never the ring's size, is what fills up.
    std::vector<Received> ring_;
    uint32_t ring_mask_ = 0;
    uint32_t head_ = 0;
    uint32_t count_ = 0;
    uint32_t byte_fault_ = 0;    // next_byte_fault(), for the transfer under way
    uint32_t record_fault_ = 0;  // next_record_fault()
    bool programming_ = false;   // the record at the buffer's head is being programmed
    bool held_ = false;
    bool stuck_ = false;  // xoff-held: programs nothing more
    uint32_t bytes_ = 0;
    uint32_t records_ = 0;
    uint32_t segment_ = 0;
    // The read-back check, kept as the bytes are programmed: every programmed
    // byte still equals the flash exactly when each one, as it was programmed,
    // left its data in the flash (data within the byte there before) and found
    // no other data already programmed at that address in this transfer.
    std::vector<uint64_t> written_;  // one bit per flash address programmed
    // Pages with bits of written_ set, so that the next transfer clears
    // those words alone.
    uint64_t written_pages_[kPages / 64] = {};
    bool programmed_any_ = false;
    bool programmed_good_ = true;
    uint32_t first_address_ = 0;  // the first byte programmed, which bad-crc spoils
    uint8_t first_data_ = 0;
    // The image's own check: the CRC of every data byte as received, and whether the last
    // data record so far ends with the marker and a CRC.
    uint16_t crc_ = 0xFFFF;
    bool carries_crc_ = false;

    std::string line_;
    std::deque<std::string> lines_;  // the last kKeptCommandLines
    uint64_t line_count_ = 0;

    // Empty until first needed: the old firmware is a pattern, so it is
    // written out only when something reads it.
    mutable std::vector<uint8_t> flash_;
    mutable uint64_t blank_[kPages / 64] = {};  // pages that read as FF (see blank_pages)
    mutable bool viewed_ = false;               // flash() was asked for

    std::deque<Outgoing> out_;
    emu::Nanos line_free_ = 0;  // our transmitter is busy until then

    LineNoise rx_noise_;  // what the PC sends, as it arrives here
    LineNoise tx_noise_;  // what we send, as it reaches the PC

    emu::Timer tx_timer_;
    emu::Timer step_timer_;
    emu::Timer program_timer_;
    emu::Timer gap_timer_;
};

}  // namespace modem
