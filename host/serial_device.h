// A host serial device or pseudo-terminal as the far end of a COM port:
// gev's line end on the one host serial line module.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

#include "host/wiring.h"
#include "hostline/serial_line.h"
#include "platform/emu.h"

namespace host {

class SerialDevice : public emu::LineEnd {
  public:
    SerialDevice();
    ~SerialDevice() override;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Opens `path` for exclusive use and sets it up raw, 8N1, 9600 bit/s until
    // the PC's UART says otherwise. On failure nothing stays open, and
    // reason() ("Permission denied") and advice() ("add yourself to ...") say
    // what went wrong and what to do.
    bool open(const char* path);
    // DTR and RTS as the UART's MCR drives them (the default), or held.
    void set_lines(PortWiring::Control dtr, PortWiring::Control rts);
    // On a pseudo-terminal, the UART's bytes handed over `bytes` at a time
    // (the machine runs that many frames ahead): fewer writes and wake-ups
    // on both sides, for up to about twice that many bytes after an XOFF.
    // 1, the default, writes each byte as its stop bit ends.
    void set_batch(int bytes) { batch_ = bytes; }
    bool is_open() const { return line_.is_open(); }
    const std::string& path() const { return line_.path(); }
    const std::string& reason() const { return line_.reason(); }
    const std::string& advice() const { return line_.advice(); }
    std::string failure() const { return line_.failure(); }

    // The rate the device runs at: the standard rate nearest to the PC's.
    uint32_t device_rate() const { return line_.rate(); }

    void attach(emu::Port& port) override;
    void from_pc(uint8_t byte, uint32_t rate) override;
    bool paced_by_wire() const override { return line_.paces_itself(); }
    bool wire_full() override;
    void rate_changed(uint32_t rate) override;
    void control_changed(uint8_t mcr) override;
    int host_fd() const override;
    void host_ready() override;
    void host_waits() override;
    bool faces_host() const override { return line_.is_open() && !line_.lost(); }
    void finish() override;

  private:
    // Byte ring; one writer (the foreground).
    template <int kSize>
    struct Ring {
        uint8_t data[kSize];
        int head = 0;  // next to take
        int count = 0;
        bool empty() const { return count == 0; }
        int room() const { return kSize - count; }
        void push(uint8_t b) {
            data[(head + count) % kSize] = b;
            count = count + 1;
        }
        uint8_t front() const { return data[head]; }
        // The bytes from head on that lie in one piece.
        int contiguous() const { return count < kSize - head ? count : kSize - head; }
        void drop(int n) {
            head = (head + n) % kSize;
            count = count - n;
        }
    };

    static void line_lost(void* self);
    static void output_due(void* self);
    static void input_due(void* self);
    static void wire_due(void* self);
    bool input_waiting() const;
    bool input_first();
    void apply_rate(uint32_t rate);
    bool write_what_fits();
    void send_pending();
    void trace_write(int n);
    void warn_latency();
    void say_latency(const std::string& why, const std::string& late, int ms);
    void answer_came(const uint8_t* bytes, int n);
    void hand_over(int64_t limit_ns);
    emu::Nanos frame() const;

    SerialLine line_;
    emu::Nanos next_input_ = 0;  // earliest time the next byte may reach the UART
    Ring<4096> output_;          // from the PC, not yet handed to the kernel
    Ring<4096> input_;           // from the device, not yet handed to the UART
    PortWiring::Control dtr_ = PortWiring::Control::follow;
    PortWiring::Control rts_ = PortWiring::Control::follow;
    int batch_ = 1;                 // set_batch (a pseudo-terminal's only)
    int kernel_ = 0;                // the kernel's bytes for the wire: never fewer than it holds
    emu::Nanos wire_wait_ = 0;      // until the wire is looked at again
    emu::Nanos retry_ = 0;          // until a write the kernel refused is tried again
    emu::Nanos stalled_since_ = 0;  // the wire last took a byte (while held)
    bool traced_ = false;           // a device run's trace says what went to the device
    bool warned_ = false;           // the latency warning said
    bool input_hold_ = false;       // the UART waits for the device's input, not for room
    // Each answer's lateness: from when gev's bytes before it had all gone
    // out at the latest, to its arrival. A USB adapter's latency timer
    // holds every lone byte (the modem's XOFF too); the quickest answer
    // gives how late the modem's bytes come at least.
    int64_t sent_by_ = 0;           // CLOCK_MONOTONIC: gev's last written byte gone by then
    bool answer_due_ = false;       // gev wrote since the device's last input
    int64_t quickest_ = INT64_MAX;  // the quickest answer's lateness, ns
    emu::Timer output_timer_;
    emu::Timer input_timer_;
    emu::Timer wire_timer_;  // looks at the wire again while the UART waits
};

}  // namespace host
