// The modem model on the virtual clock, with the test playing the PC's side
// of the wire byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modem/model.h"
#include "platform/emu.h"

namespace modem_test {

using emu::Nanos;
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kUs = 1'000;
constexpr Nanos kSecond = emu::kSecond;

// The PC's end of the wire: what the modem sent, when, at what rate.
class TestPort : public emu::Port {
  public:
    struct Sent {
        Nanos at;  // its stop bit ended
        uint8_t byte;
        uint32_t rate;
    };
    void to_pc(uint8_t byte, uint32_t rate) override {
        sent.push_back({emu::Machine::current().now(), byte, rate});
        if (on_byte) on_byte(byte);
    }
    uint32_t pc_rate() const override { return rate; }
    int number() const override { return 2; }

    std::vector<Sent> sent;
    uint32_t rate = 57600;
    std::function<void(uint8_t)> on_byte;
};

// Intel HEX records in binary form.
inline std::vector<uint8_t> record(uint8_t type, uint16_t offset,
                                   const std::vector<uint8_t>& data) {
    std::vector<uint8_t> r = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                              static_cast<uint8_t>(offset & 0xFF), type};
    for (uint8_t b : data) r.push_back(b);  // (insert of an empty range trips a gcc 12 warning)
    uint8_t sum = 0;
    for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
    r.push_back(static_cast<uint8_t>(-sum));
    return r;
}

struct Segment {
    uint16_t base;  // paragraph
    uint32_t size;  // data bytes from offset 0
};

// An image laid out as the real ones: per segment an extended segment
// address record and 16-byte data records, then the start address and the
// end of file. `data` lists every byte with its physical address.
struct Image {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint32_t, uint8_t>> data;
    std::vector<size_t> record_ends;  // stream position just after each record
    void add(const std::vector<uint8_t>& r) {
        bytes.insert(bytes.end(), r.begin(), r.end());
        record_ends.push_back(bytes.size());
    }
};

inline uint8_t image_byte(uint32_t address, uint8_t seed) {
    return static_cast<uint8_t>((address * 31 + (address >> 7) + seed) & 0xFF);
}

inline Image make_image(const std::vector<Segment>& segments, uint16_t start_segment,
                        uint8_t seed = 0) {
    Image image;
    for (const Segment& s : segments) {
        image.add(record(0x02, 0,
                         {static_cast<uint8_t>(s.base >> 8), static_cast<uint8_t>(s.base & 0xFF)}));
        for (uint32_t offset = 0; offset < s.size; offset += 16) {
            std::vector<uint8_t> chunk;
            for (uint32_t i = offset; i < s.size && i < offset + 16; i++) {
                uint32_t address = s.base * 16u + i;
                chunk.push_back(image_byte(address, seed));
                image.data.emplace_back(address, chunk.back());
            }
            image.add(record(0x00, static_cast<uint16_t>(offset), chunk));
        }
    }
    image.add(record(0x03, 0,
                     {static_cast<uint8_t>(start_segment >> 8),
                      static_cast<uint8_t>(start_segment & 0xFF), 0, 0}));
    image.add(record(0x01, 0, {}));
    return image;
}

// CRC-16/MCRF4XX the long way, eight shifts a byte.
inline uint16_t crc16(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc = static_cast<uint16_t>(crc ^ b);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408)
                            : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// Where each data record of the image starts in its stream.
inline std::vector<size_t> data_records(const Image& image) {
    std::vector<size_t> starts;
    size_t at = 0;
    for (size_t end : image.record_ends) {
        if (image.bytes[at + 3] == 0x00) starts.push_back(at);
        at = end;
    }
    return starts;
}

inline void fix_checksum(std::vector<uint8_t>& bytes, size_t record_start) {
    size_t length = bytes[record_start] + 4u;
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++) sum = static_cast<uint8_t>(sum + bytes[record_start + i]);
    bytes[record_start + length] = static_cast<uint8_t>(-sum);
}

// Ends the image's last data record with the CRC marker and the CRC of every data byte
// before the CRC, low byte first, as the sample firmware does; `spoil` is added to the CRC.
inline void add_crc(Image& image, uint16_t spoil = 0) {
    const std::vector<size_t> records = data_records(image);
    const size_t last = records.back();
    const size_t trailer = last + 4 + image.bytes[last] - modem::wire::kCrcTrailer;
    const size_t crc_at = trailer + sizeof modem::wire::kCrcMarker;
    std::copy(std::begin(modem::wire::kCrcMarker), std::end(modem::wire::kCrcMarker),
              image.bytes.begin() + static_cast<long>(trailer));
    std::vector<uint8_t> data;
    for (size_t r : records) {
        for (size_t p = r + 4; p < r + 4 + image.bytes[r] && p < crc_at; p++) {
            data.push_back(image.bytes[p]);
        }
    }
    const uint16_t crc = static_cast<uint16_t>(crc16(data) + spoil);
    image.bytes[crc_at] = static_cast<uint8_t>(crc & 0xFF);
    image.bytes[crc_at + 1] = static_cast<uint8_t>(crc >> 8);
    fix_checksum(image.bytes, last);
    for (int i = 0; i < modem::wire::kCrcTrailer; i++) {
        image.data[image.data.size() - modem::wire::kCrcTrailer + i].second =
            image.bytes[trailer + i];
    }
}

// A small loader and modem code with the layout of the real ones.
inline Image small_loader() {
    return make_image({{0xC000, 0x6E}, {0xF7FF, 16}, {0xFBFF, 16}, {0xFFFF, 16}}, 0xFFFF, 1);
}
inline Image small_code() {
    return make_image({{0x8000, 0x13A}, {0x8014, 0x25}, {0xF7FF, 16}, {0xFFFF, 16}}, 0x8000, 2);
}

// The PC streaming an image under XON/XOFF as the program does: back to back
// at the line rate, the byte on the wire finishing after an XOFF, and any
// other byte from the modem ending the transfer.
class Streamer {
  public:
    Streamer(TestPort& port, modem::Model& model, std::vector<uint8_t> bytes, uint32_t rate,
             bool obey_flow = true)
        : port_(port),
          model_(model),
          bytes_(std::move(bytes)),
          rate_(rate),
          obey_flow_(obey_flow),
          timer_(&Streamer::fire, this, "test streamer") {
        port_.on_byte = [this](uint8_t b) { heard(b); };
    }
    ~Streamer() {
        port_.on_byte = nullptr;
        timer_.disarm();
    }

    void start() { begin_next(); }
    size_t delivered() const { return delivered_.size(); }
    Nanos delivered_at(size_t n) const { return delivered_.at(n - 1); }  // byte n, from 1
    bool done() const { return delivered_.size() == bytes_.size(); }
    bool ended_by_modem() const { return ended_; }
    const std::vector<Nanos>& times() const { return delivered_; }
    // Stops sending after byte `n` (as a PC that fell silent).
    void stop_after(size_t n) { limit_ = n; }
    int xoffs = 0;
    int xons = 0;
    std::function<void()> after_byte;  // each byte handed to the modem

  private:
    static void fire(void* self) {
        Streamer& s = *static_cast<Streamer*>(self);
        s.in_flight_ = false;
        s.model_.from_pc(s.bytes_[s.delivered_.size()], s.rate_);
        s.delivered_.push_back(emu::Machine::current().now());
        if (s.after_byte) s.after_byte();
        s.begin_next();
    }
    void begin_next() {
        if (in_flight_ || ended_ || done() || delivered_.size() >= limit_) return;
        if (paused_ && obey_flow_) return;
        in_flight_ = true;
        timer_.arm_in(emu::bit_times(10, rate_));
    }
    void heard(uint8_t b) {
        if (b == modem::wire::kXoff) {
            xoffs++;
            paused_ = true;
        } else if (b == modem::wire::kXon) {
            xons++;
            paused_ = false;
            begin_next();
        } else {
            ended_ = true;
        }
    }

    TestPort& port_;
    modem::Model& model_;
    std::vector<uint8_t> bytes_;
    uint32_t rate_;
    bool obey_flow_;
    std::vector<Nanos> delivered_;
    size_t limit_ = SIZE_MAX;
    bool in_flight_ = false;
    bool paused_ = false;
    bool ended_ = false;
    emu::Timer timer_;
};

inline const std::vector<uint8_t> kWakeUp(std::begin(modem::wire::kWakeUp),
                                          std::end(modem::wire::kWakeUp));
inline const std::vector<uint8_t> kLoaderCommand = {0x02, 0x4C, 0x44};
inline const std::vector<uint8_t> kCodeCommand = {0x04, 0x4D, 0x43};

class Rig {
  public:
    explicit Rig(const std::string& text = "") {
        modem::Options options;
        std::string error;
        bool ok = modem::parse_options(text, options, error);
        EXPECT_TRUE(ok) << error;
        model = std::make_unique<modem::Model>(options);
        model->attach(port);
    }
    ~Rig() { model->finish(); }

    Nanos now() const { return machine.now(); }
    void wait(Nanos d) { machine.run_until(machine.now() + d); }
    void run_until(Nanos t) { machine.run_until(t); }

    // The PC sends `bytes` back to back at `rate`, the first start bit now.
    void send(const std::vector<uint8_t>& bytes, uint32_t rate) {
        for (uint8_t b : bytes) {
            machine.run_until(machine.now() + emu::bit_times(10, rate));
            model->from_pc(b, rate);
        }
    }

    std::vector<uint8_t> bytes(size_t from = 0) const {
        std::vector<uint8_t> out;
        for (size_t i = from; i < port.sent.size(); i++) out.push_back(port.sent[i].byte);
        return out;
    }
    size_t mark() const { return port.sent.size(); }
    // Runs until the modem has sent `count` bytes in all, at most `limit` long.
    bool wait_for_bytes(size_t count, Nanos limit) {
        Nanos end = now() + limit;
        while (port.sent.size() < count && now() < end) wait(kMs);
        return port.sent.size() >= count;
    }

    // Wake-up at `rate`, ready byte, sync exchange, identification: as the PC
    // does it, with comfortable pauses.
    void identify(uint32_t rate) {
        send(kWakeUp, rate);
        wait(5 * kMs);
        send({modem::wire::kSync}, modem::wire::kSyncRate);
        wait(model->options().sync_wait + model->options().id_delay + 20 * kMs);
    }
    // The whole handshake and the erase; true when the modem said 21 then 22.
    bool handshake_and_erase(uint32_t rate, const std::vector<uint8_t>& command) {
        identify(rate);
        size_t m = mark();
        send(command, rate);
        wait(model->options().erase_start + model->options().erase + 10 * kMs);
        return bytes(m) ==
               std::vector<uint8_t>({modem::wire::kEraseStarted, modem::wire::kEraseComplete});
    }
    // Streams `image` and waits for the verdict; returns the modem's bytes
    // other than XON and XOFF from the start of the transfer.
    std::vector<uint8_t> transfer(const Image& image, uint32_t rate, Nanos after = kSecond) {
        size_t m = mark();
        Streamer s(port, *model, image.bytes, rate);
        s.start();
        Nanos limit = now() + 120 * kSecond;
        while (!s.done() && !s.ended_by_modem() && now() < limit) wait(10 * kMs);
        wait(after);
        delivered = s.times();
        std::vector<uint8_t> out;
        for (uint8_t b : bytes(m)) {
            if (b != modem::wire::kXon && b != modem::wire::kXoff) out.push_back(b);
        }
        return out;
    }
    // A whole download: handshake, erase, image, verdict.
    std::vector<uint8_t> download(const Image& image, uint32_t rate,
                                  const std::vector<uint8_t>& command) {
        if (!handshake_and_erase(rate, command)) return {};
        return transfer(image, rate);
    }

    TestPort port;
    std::vector<Nanos> delivered;  // when each byte of the last transfer ended
    std::unique_ptr<modem::Model> model;
    emu::Machine machine;
};

}  // namespace modem_test
