// gev's line end on a host serial device or pseudo-terminal: the UART's bytes
// to the device, paced by its wire, and the device's bytes to the UART.
#include "host/serial_device.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "hostline/tty.h"
#include "wire/line.h"

namespace host {

namespace {

// A pseudo-terminal does not pace: each byte is written as the emulated UART
// ends its stop bit, so at most a byte or two is beyond the UART when the
// modem's XOFF comes.
//
// A serial port paces itself, at its own wire's rate, which may be slower
// than the machine's (a divisor off by 2%, a busy USB bus). So the wire
// paces the emulated UART: a byte does not start shifting out while that
// would put more than kWindow bytes on their way (in our ring, in the
// kernel, in the UART's shift register and THR), so at most kWindow plus
// what the adapter's chip holds uncounted go out after an XOFF, and what
// the wire sends while the XOFF itself comes in. The machine runs
// kLead frames ahead of the host, so that the host wakes once per kLead
// bytes, and what the UART sent by then goes to the kernel in one write as
// the machine waits (host_waits). The kernel then holds at most the window
// less a lead when the host goes to sleep, and that rest (kWindow - kLead - 2
// frames, 1.2 ms at 115,200 bit/s) is how late the host may wake before the
// wire runs dry. A wake-up costs some 25 us of CPU on a virtual machine: at
// a lead of 4 (window 16) the host woke 2,900 times per second of line and
// spent 0.08 of a core; at 16 (window 32) 730 times and 0.019; at 20
// (window 36) 600 times and 0.015.
//
// The window bounds the tail after an XOFF (36 + the FIFO + 2). The modem
// (modem/model.h) sends XOFF with its buffer three quarters full: the last
// quarter, 256 bytes of its 1,024, is room for the tail, which with a FIFO
// of 128 is still 166. Figures: bench/real_line_bench --device.
//
// Without low latency a USB adapter holds the modem's XOFF for its latency
// timer, and what the wire sends meanwhile (184 bytes in 16 ms at 115,200
// bit/s) dwarfs the window. A smaller window would not help: at 6 bytes the
// wire idled at each wake-up (69% busy through the loader).
constexpr int kWindow = 36;
constexpr int kLead = 20;
// What our ring and the kernel may hold as a byte starts shifting out: the
// window less that byte and the one the program may then put in THR.
constexpr int kRingLimit = kWindow - 2;
// A held UART goes on once the wire has room for a whole lead's worth, so
// that it then runs that far (a byte at a time would wake the host per byte).
constexpr int kFreeAt = kRingLimit - kLead;

// The longest the wire is left unlooked at while the UART waits for it.
constexpr emu::Nanos kLongestWait = 50'000'000;

// The next look at a device that took nothing since the last: twice as far
// off, from `first` up to 50 ms, so a stuck line costs no busy loop.
emu::Nanos backing_off(emu::Nanos last, emu::Nanos first) {
    return std::min(std::max(2 * last, first), kLongestWait);
}

}  // namespace

SerialDevice::SerialDevice()
    : output_timer_(output_due, this, "host serial out"),
      input_timer_(input_due, this, "host serial in"),
      wire_timer_(wire_due, this, "host serial wire") {
    line_.on_lost(line_lost, this);
}

SerialDevice::~SerialDevice() = default;

// Whatever call found the loss: the machine hears of it at once, so that a
// run left with no device outside stops keeping to the host's time.
void SerialDevice::line_lost(void* self) {
    SerialDevice& d = *static_cast<SerialDevice*>(self);
    if (d.port_ != nullptr) emu::Machine::current().host_end_lost();
}

bool SerialDevice::open(const char* path) {
    return line_.open(path, 9600);
}

emu::Nanos SerialDevice::frame() const {
    return emu::bit_times(emu::kFrameBits, line_.rate());
}

void SerialDevice::attach(emu::Port& port) {
    LineEnd::attach(port);
    traced_ = line_.paces_itself() && emu::Machine::current().tracing();
    apply_rate(port.pc_rate());
}

void SerialDevice::rate_changed(uint32_t rate) {
    apply_rate(rate);
    if (line_.paces_itself() && line_.is_open() && !line_.lost()) warn_latency();
}

void SerialDevice::apply_rate(uint32_t rate) {
    if (!line_.is_open() || line_.lost()) return;
    hand_over(200'000'000);
    line_.set_rate(tty::nearest_rate(rate));
    if (line_.paces_itself()) {
        emu::Machine::current().set_lead(kLead * frame());
    } else if (batch_ > 1) {
        emu::Machine::current().set_lead(batch_ * frame());
    }
}

namespace {

// 1 or 0 for the line's level; -1 leaves it as it is.
int line_level(PortWiring::Control control, int pc) {
    return control == PortWiring::Control::follow ? pc : control == PortWiring::Control::on;
}

}  // namespace

void SerialDevice::set_lines(PortWiring::Control dtr, PortWiring::Control rts) {
    dtr_ = dtr;
    rts_ = rts;
    // Held lines are set at once; the others wait for the program's MCR.
    line_.set_control(line_level(dtr_, -1), line_level(rts_, -1));
}

void SerialDevice::control_changed(uint8_t mcr) {
    constexpr uint8_t kMcrDtr = 0x01;
    constexpr uint8_t kMcrRts = 0x02;
    line_.set_control(line_level(dtr_, (mcr & kMcrDtr) != 0 ? 1 : 0),
                      line_level(rts_, (mcr & kMcrRts) != 0 ? 1 : 0));
}

// Once, at the first rate the program sets: what the adapter's latency
// means for XON/XOFF at that rate, and what to do about it.
void SerialDevice::warn_latency() {
    if (warned_ || line_.low_latency()) return;
    constexpr int kUsbLatencyMs = 16;  // the usual default of a USB adapter's timer
    say_latency(line_.latency_note(), "up to " + std::to_string(kUsbLatencyMs) + " ms late",
                kUsbLatencyMs);
}

// `why` the modem's XOFF may come `late`, `ms` after it was sent: the bytes
// that go out meanwhile, and what to do. Said once a run.
void SerialDevice::say_latency(const std::string& why, const std::string& late, int ms) {
    warned_ = true;
    int bytes =
        static_cast<int>(static_cast<int64_t>(ms) * line_.rate() / (1000 * emu::kFrameBits));
    const std::string& path = line_.path();
    std::string setserial = line_.low_latency() ? "" : "run 'setserial " + path + " low_latency', ";
    say(path + ": " + why + ", so the modem's XOFF may reach gev " + late + ": about " +
        std::to_string(bytes) + " more bytes at " + std::to_string(line_.rate()) +
        " bit/s than the modem asked for; if the modem reports errors, use a lower rate (/b=), " +
        setserial +
        "or set the adapter's latency timer to 1 ms "
        "(/sys/bus/usb-serial/devices/NAME/latency_timer)");
}

// The device's input just read, `bytes` of it: the first input after gev
// wrote is an answer, and how late it came at least is noted. At the first XOFF,
// answers that all came late say that the XOFF comes late too (an adapter
// that holds received bytes although low latency was granted): said then.
void SerialDevice::answer_came(const uint8_t* bytes, int n) {
    // Far above a modem's turnaround plus a low-latency adapter's 1 ms, and
    // below a USB adapter's usual 16.
    constexpr int64_t kLate = 10'000'000;
    if (!warned_ && quickest_ != INT64_MAX && quickest_ >= kLate &&
        std::find(bytes, bytes + n, line::kXoff) != bytes + n) {
        int ms = static_cast<int>(quickest_ / 1'000'000);
        say_latency("the modem's answers reached gev at least " + std::to_string(ms) +
                        " ms after gev's bytes had gone out",
                    "as late", ms);
    }
    if (!answer_due_) return;
    answer_due_ = false;
    // Timed from when it came, not from when gev got round to reading it:
    // a gev slow to look again does not make the answer late.
    int64_t came = emu::Machine::current().host_input_came_at();
    quickest_ = std::min(quickest_, came - sent_by_ - n * frame());
}

// The bytes on their way: in our ring, in the kernel (as last counted, plus
// what was written since, so never too few), in the UART's shift register
// and THR.
bool SerialDevice::wire_full() {
    if (!line_.paces_itself() || !line_.is_open() || line_.lost()) return false;
    if (output_.count + kernel_ <= kRingLimit) return false;
    kernel_ = line_.queued();
    if (output_.count + kernel_ <= kRingLimit) {
        // Room, made while the machine last looked at the wire: a gev
        // descheduled since then has not looked at its input either.
        return input_first();
    }
    // Held: what the ring gathered goes to the kernel now, so that the wire
    // has it, and the wire is looked at again when it should have room for
    // a lead.
    if (!output_.empty()) {
        output_timer_.disarm();
        send_pending();
    }
    stalled_since_ = emu::Machine::current().now();
    // A driver's count far past its buffer (nonsense, or a count of some
    // other queue) must not put the next look off for minutes.
    wire_wait_ = std::min((output_.count + kernel_ - kFreeAt) * frame(), kLongestWait);
    wire_timer_.arm_in(wire_wait_);
    return true;
}

// The modem's XOFF may be waiting to be read: the program gets it before the
// UART goes on with what the wire has made room for, however late the
// machine looked at its input otherwise. True while the UART waits for it.
// A look of the machine's own within the last frame saw what there was: the
// device is not asked again (a poll a wake-up).
bool SerialDevice::input_first() {
    emu::Nanos looked = emu::Machine::current().host_input_came_at();
    if (emu::monotonic_ns() - looked <= frame() || !input_waiting()) return false;
    host_ready();
    if (!input_timer_.armed()) return false;
    emu::Nanos now = emu::Machine::current().now();
    wire_timer_.arm(std::max(next_input_, now) + 1);
    input_hold_ = true;
    stalled_since_ = now;
    return true;
}

// The UART waits for the wire while this timer is armed.
void SerialDevice::wire_due(void* self) {
    SerialDevice& d = *static_cast<SerialDevice*>(self);
    if (!d.line_.lost()) {
        int before = d.kernel_;
        d.kernel_ = d.line_.queued();
        // Held for input while the wire had room: it goes on at that room.
        int waiting = d.output_.count + d.kernel_ - (d.input_hold_ ? kRingLimit : kFreeAt);
        d.input_hold_ = false;
        if (waiting > 0) {
            // A wire that has sent nothing for a while (held by flow control,
            // stuck) is looked at less and less often; one only slow to start
            // is looked at again when it should have sent enough.
            constexpr emu::Nanos kStalled = 10'000'000;
            emu::Nanos now = emu::Machine::current().now();
            emu::Nanos wait = std::min(waiting * d.frame(), kLongestWait);
            if (d.kernel_ < before) d.stalled_since_ = now;
            if (now - d.stalled_since_ > kStalled) wait = backing_off(d.wire_wait_, wait);
            d.wire_wait_ = wait;
            d.wire_timer_.arm_in(wait);
            return;
        }
        if (d.input_first()) return;
    }
    if (d.port_ != nullptr) d.port_->wire_free();
}

bool SerialDevice::input_waiting() const {
    if (input_.room() == 0) return false;
    pollfd p{line_.fd(), POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void SerialDevice::from_pc(uint8_t byte, uint32_t rate) {
    (void)rate;  // the device runs at the rate of the last rate change
    if (!line_.is_open() || line_.lost()) return;
    if (output_.room() == 0) hand_over(1'000'000'000);
    if (output_.room() == 0) {
        line_.lose("it takes no more output", 0);
        return;
    }
    output_.push(byte);
    if (line_.paces_itself()) {
        // Gathered while the machine runs ahead and written as it waits for
        // the host (host_waits): one write per wake-up, not one a byte. A
        // machine that does not wait (behind, busy) writes them as the window
        // fills (wire_full) or by this timer.
        if (!output_timer_.armed()) output_timer_.arm_in(2 * kLead * frame());
        return;
    }
    int batch = batch_;
    if (batch > 1) {
        // A whole batch goes at once; a short one (the end of a record, say)
        // by the time the batch would have been whole, half a frame late.
        if (output_.count >= batch) {
            output_timer_.disarm();
            send_pending();
        } else if (!output_timer_.armed()) {
            output_timer_.arm_in((batch - 1) * frame() + frame() / 2);
        }
        return;
    }
    if (!output_timer_.armed()) send_pending();
}

// Hands the kernel what it takes now; true when it took anything.
bool SerialDevice::write_what_fits() {
    bool took = false;
    while (!output_.empty() && !line_.lost()) {
        ssize_t n = line_.write_some(&output_.data[output_.head],
                                     static_cast<size_t>(output_.contiguous()));
        if (n <= 0) break;
        took = true;
        output_.drop(static_cast<int>(n));
        kernel_ += static_cast<int>(n);
        if (line_.paces_itself()) {
            // Gone by then at the latest, on a wire up to 3% slow.
            constexpr int kSlowPercent = 103;
            sent_by_ = std::max(sent_by_, emu::monotonic_ns()) +
                       static_cast<int64_t>(n) * frame() * kSlowPercent / 100;
            answer_due_ = true;
        }
        if (traced_) trace_write(static_cast<int>(n));
    }
    return took;
}

void SerialDevice::send_pending() {
    bool took = write_what_fits();
    // What the kernel could not take yet: looked at again as the line frees,
    // a frame on, and less and less often while it takes nothing.
    if (output_.empty() || line_.lost() || output_timer_.armed()) return;
    retry_ = took ? frame() : backing_off(retry_, frame());
    output_timer_.arm_in(retry_);
}

void SerialDevice::host_waits() {
    if (!line_.paces_itself() || output_.empty() || !line_.is_open() || line_.lost()) return;
    output_timer_.disarm();
    send_pending();
}

void SerialDevice::output_due(void* self) {
    static_cast<SerialDevice*>(self)->send_pending();
}

// A device run's trace says what went to the device and what the kernel then
// held: the UART's tx lines alone cannot show the bytes still on their way.
void SerialDevice::trace_write(int n) {
    kernel_ = line_.queued();  // seven digits at most, as the trace's reader takes it
    char note[64];
    std::snprintf(note, sizeof note, "COM%d wrote %d queued %d",
                  port_ != nullptr ? port_->number() : 0, n, kernel_);
    emu::Machine::current().trace_note(note);
}

// Hands every pending byte to the kernel, waiting for room at most about
// `limit_ns`, then waits as long again at most for the device to send it.
void SerialDevice::hand_over(int64_t limit_ns) {
    output_timer_.disarm();
    int64_t deadline = emu::monotonic_ns() + limit_ns;
    while (!output_.empty() && !line_.lost()) {
        if (write_what_fits()) continue;
        int64_t left = deadline - emu::monotonic_ns();
        if (line_.lost() || left <= 0) break;
        pollfd p{line_.fd(), POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left / 1'000'000) + 1);
    }
    line_.drain(limit_ns);
    kernel_ = line_.queued();
}

int SerialDevice::host_fd() const {
    // While the input ring is full, the kernel keeps the bytes: not watching
    // the device then keeps a halt from returning at once again and again.
    return (!line_.is_open() || line_.lost() || input_.room() == 0) ? -1 : line_.fd();
}

void SerialDevice::host_ready() {
    if (!line_.is_open() || line_.lost()) return;
    uint8_t buffer[512];
    while (input_.room() > 0) {
        size_t want = static_cast<size_t>(input_.room()) < sizeof buffer
                          ? static_cast<size_t>(input_.room())
                          : sizeof buffer;
        ssize_t n = line_.read_some(buffer, want);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) input_.push(buffer[i]);
        if (line_.paces_itself()) answer_came(buffer, static_cast<int>(n));
    }
    if (!input_.empty() && !input_timer_.armed()) {
        emu::Nanos now = emu::Machine::current().now();
        input_timer_.arm(next_input_ > now ? next_input_ : now);
    }
}

// One byte to the UART per frame time at the device's rate, however the
// kernel delivered them: a burst read at once must not overrun the UART.
// Paced from each byte's due time, not from when the host got round to it.
void SerialDevice::input_due(void* self) {
    SerialDevice& d = *static_cast<SerialDevice*>(self);
    if (d.input_.empty() || d.port_ == nullptr) return;
    uint8_t b = d.input_.front();
    d.input_.drop(1);
    d.port_->to_pc(b, d.line_.rate());
    d.next_input_ = emu::Machine::current().now() + d.frame();
    if (!d.input_.empty()) d.input_timer_.arm(d.next_input_);
}

void SerialDevice::finish() {
    if (!line_.is_open()) return;
    hand_over(500'000'000);
    output_timer_.disarm();
    input_timer_.disarm();
    wire_timer_.disarm();
    line_.close();
}

}  // namespace host
