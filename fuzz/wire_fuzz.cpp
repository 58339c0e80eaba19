// The whole program (gev /q /p /b=RATE) against the wire, on the virtual
// clock, in one of two ways:
//  - a line that plays fuzzer-chosen bytes at fuzzer-chosen times and rates,
//    whatever the PC does;
//  - the built-in modem behind a relay that flips fuzzer-chosen bits of
//    fuzzer-chosen bytes, either way.
// Every run must end by its deadline with a defined status and exit code
// (0 exactly for a final status of 20), the hardware given back. Behind the
// relay, an exit 0 must also mean that the modem's flash holds the firmware
// exactly, as a run without flips leaves it.
//
// Input: one mode byte (bit 0: 0 the played line, 1 the modem; bits 1-3 the
// rate; bits 4-5 the modem's variant; bit 6: without /q, every stage's
// screen output too), then events:
//  - played line, 4 bytes each: delay since the last (16 bits: 10 us units,
//    or 1 ms units with the top bit set), the byte, its rate (low 3 bits);
//  - modem, 5 bytes each: direction (bit 0: 1 the modem's bytes, 0 the PC's),
//    the byte's number in that direction (24 bits, from 0), the XOR mask.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/main_sequence.h"
#include "console/status.h"
#include "fuzz/harness.h"
#include "images/store.h"
#include "modem/model.h"
#include "platform/scripted_peer.h"

namespace {

constexpr uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200};
constexpr size_t kMaxEvents = 4096;
constexpr const char* kScript = "ATZ\nAT&F\n";
constexpr int kIrq = 3;  // COM2's line

const char* rate_argument(uint8_t index) {
    static const char* const kArguments[] = {"/b=9600", "/b=19200", "/b=38400", "/b=57600",
                                             "/b=115200"};
    return kArguments[index < 5 ? index : 4];
}

// XOR masks planned by byte number, looked up in order as the bytes go: the
// numbers only grow, so a cursor finds each in constant time.
class Flips {
  public:
    void plan(uint32_t n, uint8_t mask) { planned_[n] = mask; }
    void start() {
        order_.assign(planned_.begin(), planned_.end());
        next_ = 0;
    }
    uint8_t mask(uint32_t n) {
        while (next_ < order_.size() && order_[next_].first < n) ++next_;
        return next_ < order_.size() && order_[next_].first == n ? order_[next_].second : 0;
    }

  private:
    std::map<uint32_t, uint8_t> planned_;  // the last mask for a number counts
    std::vector<std::pair<uint32_t, uint8_t>> order_;
    size_t next_ = 0;
};

// Between the PC's UART and the modem: passes every byte on at its time and
// rate, XORed with the mask planned for its number in its direction. Keeps
// the modem's bytes as they went, for the played-line seed.
class Relay : public emu::LineEnd, public emu::Port {
  public:
    explicit Relay(emu::LineEnd& far) : far_(far) {}
    Flips to_modem, to_pc_flips;

    void attach(emu::Port& port) override {
        LineEnd::attach(port);
        far_.attach(*this);
        to_modem.start();
        to_pc_flips.start();
    }
    void from_pc(uint8_t byte, uint32_t rate) override {
        far_.from_pc(byte ^ to_modem.mask(sent_++), rate);
    }
    void rate_changed(uint32_t rate) override { far_.rate_changed(rate); }
    void control_changed(uint8_t mcr) override { far_.control_changed(mcr); }
    void finish() override { far_.finish(); }

    void to_pc(uint8_t byte, uint32_t rate) override {
        if (keep_heard) heard.push_back({emu::Machine::current().now(), byte, rate});
        port_->to_pc(byte ^ to_pc_flips.mask(received_++), rate);
    }
    struct Heard {
        emu::Nanos end;  // its stop bit
        uint8_t byte;
        uint32_t rate;
    };
    bool keep_heard = false;
    std::vector<Heard> heard;
    uint32_t pc_rate() const override { return port_->pc_rate(); }
    int number() const override { return port_->number(); }

  private:
    emu::LineEnd& far_;
    uint32_t sent_ = 0;
    uint32_t received_ = 0;
};

modem::Options variant(int v) {
    modem::Options o;
    if (v & 1) o.program = 200'000;  // slower than the line: XOFF and XON
    if (v & 2) o.buffer = 64;
    return o;
}

struct Outcome {
    int code;
    int16_t status;
};

// gev /q /p RATE (or without /q) on a fresh program, checked as every run must be.
Outcome run_gev(uint8_t rate, emu::Nanos deadline, bool verbose = false) {
    fuzz::fresh_program();
    fuzz::Hardware hardware(kIrq);
    char name[] = "gev", quiet[] = "/q", go[] = "/p";
    std::string rate_text = rate_argument(rate);
    char* quiet_argv[] = {name, quiet, go, rate_text.data(), nullptr};
    char* verbose_argv[] = {name, go, rate_text.data(), nullptr};
    int code;
    {
        fuzz::Deadline bound(deadline, "gev");
        code = verbose ? gev_main(3, verbose_argv) : gev_main(4, quiet_argv);
    }
    hardware.expect_same_now("after gev");
    const int16_t status = current_status;
    if (status < -128 || status > 127)
        fuzz::fail("final status %d is no status byte or code", status);
    const int low = status & 0xFF;
    const int expected = status == kDownloadOk ? 0 : low == 0 ? kUnexpectedByte : low;
    if (code != expected) fuzz::fail("exit code %d for final status %d", code, status);
    static const bool tell = getenv("GEV_FUZZ_TELL") != nullptr;
    if (tell)
        std::fprintf(stderr, "gev %s: exit %d, status %d, at %.3f s\n", rate_text.c_str(), code,
                     status, static_cast<double>(emu::Machine::current().now()) / emu::kSecond);
    return {code, status};
}

// The longest a run can take once the line is quiet: both handshakes, both
// erase bounds, both images at the rate, the verdicts, the reset and the
// script, with room to spare.
emu::Nanos quiet_bound(uint8_t rate) {
    const uint32_t bps = kRates[rate < 5 ? rate : 4];
    static const int64_t image_bytes = [] {
        int64_t bytes = loader_length + 64;
        for (uint16_t c = 0; c < chunk_count; ++c) bytes += chunk_table[c].length;
        return bytes;
    }();
    return 8000 * (emu::kTickNanos + 1) + emu::bit_times(emu::kFrameBits * image_bytes, bps);
}

const std::vector<uint8_t>& reference_flash() {
    static std::vector<uint8_t> flash;
    if (!flash.empty()) return flash;
    emu::Machine machine;
    machine.keyboard_from(-1);
    modem::Model model(variant(0));
    machine.wire(2, &model);
    fuzz::set_script(true, kScript);
    Outcome clean = run_gev(4, 20 * 60 * emu::kSecond);
    if (clean.code != 0) fuzz::fail("a download without flips ends with %d", clean.status);
    flash = model.flash();
    return flash;
}

void played_line(fuzz::Bytes& in, uint8_t rate, bool verbose) {
    emu::Machine machine;
    machine.keyboard_from(-1);
    emu::ScriptedPeer peer;
    machine.wire(2, &peer);
    emu::Nanos at = 0;
    for (size_t n = 0; n < kMaxEvents && in.left() >= 4; ++n) {
        const uint16_t delay = in.u16();
        at += (delay & 0x8000) ? (delay & 0x7FFF) * 1'000'000LL : delay * 10'000LL;
        const uint8_t byte = in.u8();
        peer.send_at(at, {byte}, kRates[(in.u8() & 7) % 5]);
    }
    run_gev(rate, at + quiet_bound(rate), verbose);
}

void modem_behind_relay(fuzz::Bytes& in, uint8_t rate, int which, bool verbose) {
    const std::vector<uint8_t>& expected = reference_flash();
    emu::Machine machine;
    machine.keyboard_from(-1);
    modem::Model model(variant(which));
    Relay relay(model);
    for (size_t n = 0; n < kMaxEvents && in.left() >= 5; ++n) {
        const bool to_pc = (in.u8() & 1) != 0;
        const uint32_t number = in.u24();
        const uint8_t mask = in.u8();
        if (mask != 0) (to_pc ? relay.to_pc_flips : relay.to_modem).plan(number, mask);
    }
    machine.wire(2, &relay);
    // A slow flash stretches the transfer: 200 us a byte, ten times the line's.
    const Outcome o = run_gev(rate, quiet_bound(rate) + 400 * emu::kSecond, verbose);
    if (o.code == 0 && model.flash() != expected) {
        size_t differ = 0, first = 0;
        for (size_t a = 0; a < expected.size(); ++a) {
            if (model.flash()[a] == expected[a]) continue;
            if (differ++ == 0) first = a;
        }
        fuzz::fail("exit 0, but %zu flash bytes differ from the firmware, the first at %05zX",
                   differ, first);
    }
}

// A played-line input that plays back what the modem sent in a whole
// download without flips, at its times (to 10 us) and rates: a seed that
// takes the fuzzer through every stage.
std::string played_seed() {
    emu::Machine machine;
    machine.keyboard_from(-1);
    modem::Model model(variant(0));
    Relay relay(model);
    relay.keep_heard = true;
    machine.wire(2, &relay);
    fuzz::set_script(true, kScript);
    if (run_gev(4, 20 * 60 * emu::kSecond).code != 0) fuzz::fail("the recorded download failed");
    std::string seed(1, static_cast<char>(4 << 1));  // the played line at 115,200
    constexpr emu::Nanos kFine = 10'000, kCoarse = 1'000'000;
    emu::Nanos at = 0;
    for (const Relay::Heard& h : relay.heard) {
        const emu::Nanos start = h.end - emu::bit_times(emu::kFrameBits, h.rate);
        const emu::Nanos gap = start - at;
        uint16_t delay = gap / kFine < 0x8000 ? static_cast<uint16_t>((gap + kFine / 2) / kFine)
                                              : static_cast<uint16_t>(0x8000 | (gap / kCoarse));
        at += (delay & 0x8000) ? (delay & 0x7FFF) * kCoarse : delay * kFine;
        uint8_t rate = 0;
        while (kRates[rate] != h.rate) ++rate;
        seed += static_cast<char>(delay & 0xFF);
        seed += static_cast<char>(delay >> 8);
        seed += static_cast<char>(h.byte);
        seed += static_cast<char>(rate);
    }
    return seed;
}

}  // namespace

// GEV_FUZZ_PLAYED_SEED=FILE writes the played-line seed to FILE and ends;
// GEV_FUZZ_TELL=1 shows how each run ended.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (const char* name = getenv("GEV_FUZZ_PLAYED_SEED")) {
        std::string path = name;
        char here[4096];
        if (path[0] != '/' && getcwd(here, sizeof here) != nullptr) path = here + ("/" + path);
        fuzz::quiet_stdout();
        const std::string seed = played_seed();
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size() ||
            std::fclose(f) != 0)
            fuzz::fail("cannot write %s", path.c_str());
        std::fprintf(stderr, "wrote %zu bytes to %s\n", seed.size(), path.c_str());
        std::exit(0);
    }
    fuzz::absolute_paths(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_stdout();
    fuzz::set_script(true, kScript);
    fuzz::Bytes in(data, size);
    const uint8_t mode = in.u8();
    const uint8_t rate = static_cast<uint8_t>((mode >> 1) & 7);
    const bool verbose = (mode & 0x40) != 0;
    if ((mode & 1) == 0) {
        played_line(in, rate, verbose);
    } else {
        modem_behind_relay(in, rate, (mode >> 4) & 3, verbose);
    }
    return 0;
}
