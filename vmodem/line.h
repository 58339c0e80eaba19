// vmodem's Line: the wire between the modem model and the host serial line
// (a pseudo-terminal or a device), seen from the model as the PC's side of
// it. The model's bytes are written one frame apart at most, what the host
// sends is handed to the model at the rate in force, a device follows the
// rate the model expects, and --log records both ways with the host's time.
//
// The model runs on a clock of our own that follows the host's: time moves
// only when we move it, so bytes that waited in the kernel while we were late
// reach the model at the times they came, between its own events (a record
// programmed, say), and not all at once on a buffer as it was when we slept.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "hostline/serial_line.h"
#include "modem/model.h"
#include "platform/emu.h"

namespace vmodem {

// Our writes to a full pseudo-terminal are tried again this much later.
constexpr emu::Nanos kWriteRetry = 1'000'000;

// The wire between the model and the host line, seen from the model as the
// PC's side of the line.
class Line final : public emu::Port {
  public:
    explicit Line(uint32_t wake_up_rate)
        : wake_up_rate_(wake_up_rate),
          origin_(emu::monotonic_ns() - emu::Machine::current().now()),
          out_timer_(&Line::output_due, this, "vmodem out") {}
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    bool open_pty(std::string& slave) {
        if (!line_.open_pty(slave, 9600)) {
            host::say("cannot make a pseudo-terminal: " + line_.reason());
            return false;
        }
        opened_seen_ = !line_.hung_up();
        return true;
    }

    bool open_device(const std::string& path) {
        device_ = true;
        if (line_.open(path, wake_up_rate_)) return true;
        host::say(line_.failure());
        return false;
    }

    // Each byte as it crosses the host line, for measuring the far side.
    bool log_to(const std::string& path) {
        log_ = std::fopen(path.c_str(), "w");
        if (log_ == nullptr) {
            host::say("cannot write the log " + path + ": " + strerror(errno));
            return false;
        }
        return true;
    }

    void connect(modem::Model& model) {
        model_ = &model;
        model.attach(*this);
    }

    // The pty's program has left: the next one finds a line with nothing
    // queued, and a hang-up means nothing until it has opened the slave.
    void next_run() {
        out_timer_.disarm();
        out_.clear();
        opened_seen_ = false;
        check_opened();
    }

    // The model's bytes, each at the moment its stop bit ends. Written one
    // frame apart at most, since a pseudo-terminal passes them on at once
    // however late our timer ran.
    void to_pc(uint8_t byte, uint32_t rate) override {
        out_.push_back({byte, rate});
        send_due();
    }

    // The rate the far side's UART runs at: on a pseudo-terminal what the
    // program set on its slave, on a device the rate we set.
    uint32_t pc_rate() const override { return device_ ? line_.rate() : line_.far_rate(); }
    int number() const override { return 1; }

    bool is_pty() const { return !device_; }

    // The host's time on the machine's scale: what the model's clock follows.
    emu::Nanos host_time() const { return emu::monotonic_ns() - origin_; }

    // What the wait should watch: -1 while nothing is worth watching.
    int watch_fd() const { return (!line_.is_open() || !opened_seen_) ? -1 : line_.fd(); }
    // Whether the slave has been seen open; looked at again while not.
    void check_opened() {
        if (!opened_seen_ && line_.is_open()) opened_seen_ = !line_.hung_up();
    }

    // The descriptor has something: hands what it reads to the model, each
    // byte at the rate in force as it is read. False once the far side has
    // hung up (after what it sent before is read).
    //
    // Bytes read together came one frame apart at most, the last no later
    // than now and none before the model's time: each is handed over at the
    // latest time that fits, after the model's events due by then. Woken on
    // time that is now for a lone byte; woken late, the model still drains
    // its buffer between them as the modem would have. Never less than a
    // frame after the byte before, as a UART takes them: bytes the kernel
    // held back and passed on in a burst may so run the model's clock a
    // little ahead of the host's.
    bool ready(short revents) {
        emu::Machine& m = emu::Machine::current();
        // A pty's whole input queue, so that what waited is timed as one run.
        uint8_t buffer[4096];
        for (;;) {
            // On a pty only what is there: a read past it, once the program
            // has closed the slave, fails with EIO and loses the line for
            // good, and --again serves the next program on this same line.
            size_t want = sizeof buffer;
            int waiting = 0;
            if (!device_ && ioctl(line_.fd(), FIONREAD, &waiting) == 0) {
                if (waiting <= 0) break;
                want = std::min(want, static_cast<size_t>(waiting));
            }
            ssize_t n = line_.read_some(buffer, want);
            if (n > 0) {
                emu::Nanos read_at = host_time();
                if (log_ != nullptr) log_bytes("rx", buffer, n);
                uint32_t rate = pc_rate();
                emu::Nanos frame = emu::bit_times(emu::kFrameBits, rate);
                for (ssize_t i = 0; i < n; ++i) {
                    emu::Nanos at = read_at - static_cast<emu::Nanos>(n - 1 - i) * frame;
                    at = std::max({at, last_in_ + frame, m.now()});
                    m.run_until(at);
                    model_->from_pc(buffer[i], rate);
                    last_in_ = at;
                }
                // All that was waiting is read; what comes next wakes us.
                if (!device_ && static_cast<size_t>(n) == want && want < sizeof buffer) break;
                continue;
            }
            if (n < 0) return false;  // a device says why; a pty's program has left
            break;
        }
        // A pty master whose slave was never opened reports a hang-up too.
        if (!device_ && (revents & (POLLHUP | POLLERR | POLLNVAL)) && opened_seen_) return false;
        return true;
    }

    // A device follows the rate the model expects next: the rate of a byte
    // it sends, else the rate it listens at. Called after every event.
    void follow_model() {
        if (!device_ || !line_.is_open()) return;
        uint32_t wanted = out_.empty() ? listen_rate() : out_.front().rate;
        if (wanted != line_.rate()) line_.set_rate(wanted);
    }

    // Hands what is still queued to the kernel, waits (bounded) for a device
    // to send it, and gives a device its settings back.
    void finish() {
        out_timer_.disarm();
        if (!line_.is_open()) return;
        while (!out_.empty()) {
            if (!write_byte(out_.front())) break;
            out_.pop_front();
        }
        line_.close();
        if (log_ != nullptr) std::fclose(log_);
        log_ = nullptr;
    }

  private:
    static long long log_time() { return static_cast<long long>(emu::monotonic_ns()); }
    void log_bytes(const char* way, const uint8_t* bytes, ssize_t n) {
        long long ns = log_time();
        for (ssize_t i = 0; i < n; ++i) std::fprintf(log_, "%lld %s %02X\n", ns, way, bytes[i]);
    }

    struct Outgoing {
        uint8_t byte;
        uint32_t rate;
    };

    uint32_t listen_rate() const {
        using State = modem::Model::State;
        switch (model_->state()) {
            case State::idle:
            case State::ready_turnaround:
                // A real modem's autobaud measures the start bit; a device's
                // UART has to be told where to look, run after run.
                return wake_up_rate_;
            case State::await_sync:
                return modem::wire::kSyncRate;
            case State::sync_answer:
                return modem::wire::kAnswerRate;
            default:
                return model_->rate();  // R, the rate of the wake-up
        }
    }

    // False when the kernel cannot take it now.
    bool write_byte(const Outgoing& o) {
        uint8_t b = o.byte;
        if (!device_) {
            // A receiver at another rate reads something else.
            uint32_t receiver = line_.far_rate();
            if (receiver != o.rate) b = emu::garble(b, o.rate, receiver);
        } else if (o.rate != line_.rate()) {
            line_.set_rate(o.rate);
        }
        // A lost line drops the byte, as on a cut line.
        // For an XOFF the log also says how many bytes were already waiting
        // to be read: they were on their way before it, whatever our lateness.
        int waiting = 0;
        if (log_ != nullptr && b == modem::wire::kXoff &&
            ioctl(line_.fd(), FIONREAD, &waiting) == 0)
            std::fprintf(log_, "%lld in %02X\n", log_time(), waiting > 255 ? 255 : waiting);
        ssize_t n = line_.write_some(&b, 1);
        if (n > 0 && log_ != nullptr) log_bytes("tx", &b, 1);
        return n != 0;
    }

    void send_due() {
        emu::Machine& m = emu::Machine::current();
        while (!out_.empty() && line_.is_open()) {
            emu::Nanos now = m.now();
            emu::Nanos due = line_free_ + emu::bit_times(emu::kFrameBits, out_.front().rate);
            if (due > now) {
                out_timer_.arm(due);
                return;
            }
            if (!write_byte(out_.front())) {
                out_timer_.arm(now + kWriteRetry);
                return;
            }
            out_.pop_front();
            line_free_ = host_time();  // now may lie behind, amid bytes read late
        }
        out_timer_.disarm();
    }

    static void output_due(void* self) {
        Line& l = *static_cast<Line*>(self);
        l.send_due();
        l.follow_model();
    }

    host::SerialLine line_;
    bool device_ = false;  // --device: we set the line's rate; else the pty's program does
    const uint32_t wake_up_rate_;
    const emu::Nanos origin_;  // the host's monotonic time at the machine's 0
    // A pseudo-terminal's slave was seen open (no hang-up on the master) at
    // least once; only after that does a hang-up mean the program left.
    bool opened_seen_ = true;
    modem::Model* model_ = nullptr;
    std::deque<Outgoing> out_;
    emu::Nanos line_free_ = 0;            // the stop bit of the last byte we wrote ended then
    emu::Nanos last_in_ = -emu::kSecond;  // the model's time of the last byte handed to it
    emu::Timer out_timer_;
    FILE* log_ = nullptr;
};

}  // namespace vmodem
