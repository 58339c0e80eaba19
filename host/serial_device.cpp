#include "host/serial_device.h"

#include <poll.h>

#include "host/tty.h"

namespace host {

namespace {

// A pseudo-terminal does not pace: each byte is written as the emulated UART
// ends its stop bit, so at most a byte or two is beyond the UART when the
// modem's XOFF comes. A serial port paces itself: we write ahead while the
// kernel holds fewer than kWindow bytes, and let the machine run as far
// ahead, so that the host wakes once per window; an XOFF then stops the flow
// within about kWindow bytes plus the one in the UART.
constexpr int kWindow = 4;

}  // namespace

SerialDevice::SerialDevice()
    : output_timer_(output_due, this, "host serial out"),
      input_timer_(input_due, this, "host serial in") {}

SerialDevice::~SerialDevice() = default;

bool SerialDevice::open(const char* path) {
    return line_.open(path, 9600);
}

emu::Nanos SerialDevice::frame() const {
    return emu::bit_times(emu::kFrameBits, line_.rate());
}

void SerialDevice::attach(emu::Port& port) {
    LineEnd::attach(port);
    rate_changed(port.pc_rate());
}

void SerialDevice::rate_changed(uint32_t rate) {
    if (!line_.is_open() || line_.lost()) return;
    hand_over(200'000'000);
    line_.set_rate(tty::nearest_rate(rate));
    if (line_.paces_itself()) emu::Machine::current().set_lead(kWindow * frame());
}

void SerialDevice::control_changed(uint8_t mcr) {
    constexpr uint8_t kMcrDtr = 0x01;
    constexpr uint8_t kMcrRts = 0x02;
    line_.set_control((mcr & kMcrDtr) != 0, (mcr & kMcrRts) != 0);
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
    if (!output_timer_.armed()) send_pending();
}

void SerialDevice::send_pending() {
    while (!output_.empty() && !line_.lost()) {
        int room = output_.contiguous();
        if (line_.paces_itself()) {
            int free = kWindow - line_.queued();
            if (free <= 0) break;
            if (free < room) room = free;
        }
        ssize_t n = line_.write_some(&output_.data[output_.head], static_cast<size_t>(room));
        if (n <= 0) break;
        output_.drop(static_cast<int>(n));
    }
    // What the kernel could not take yet: looked at again as the line frees.
    if (!output_.empty() && !line_.lost() && !output_timer_.armed())
        output_timer_.arm_in(line_.paces_itself() ? frame() * (kWindow / 2) : frame());
}

void SerialDevice::output_due(void* self) {
    static_cast<SerialDevice*>(self)->send_pending();
}

// Hands every pending byte to the kernel, waiting for room at most about
// `limit_ns`, then waits as long again at most for the device to send it.
void SerialDevice::hand_over(int64_t limit_ns) {
    output_timer_.disarm();
    int64_t deadline = emu::monotonic_ns() + limit_ns;
    while (!output_.empty() && !line_.lost()) {
        ssize_t n = line_.write_some(&output_.data[output_.head],
                                     static_cast<size_t>(output_.contiguous()));
        if (n > 0) {
            output_.drop(static_cast<int>(n));
            continue;
        }
        int64_t left = deadline - emu::monotonic_ns();
        if (n < 0 || left <= 0) break;
        pollfd p{line_.fd(), POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left / 1'000'000) + 1);
    }
    line_.drain(limit_ns);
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
    line_.close();
}

}  // namespace host
