// A host serial device or pseudo-terminal as the far end of a COM port.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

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
    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }
    const std::string& advice() const { return advice_; }

    // The rate the device runs at: the standard rate nearest to the PC's.
    uint32_t device_rate() const { return rate_; }
    static uint32_t nearest_rate(uint32_t rate);

    void attach(emu::Port& port) override;
    void from_pc(uint8_t byte, uint32_t rate) override;
    void rate_changed(uint32_t rate) override;
    void control_changed(uint8_t mcr) override;
    int host_fd() const override;
    void host_ready() override;
    void finish() override;

  private:
    // Byte ring. Full means size() == kSize; one writer (the foreground).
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
        void pop() {
            head = (head + 1) % kSize;
            count = count - 1;
        }
    };

    static void output_due(void* self);
    static void input_due(void* self);
    bool fail(const char* step, int error);
    void apply_rate();
    void send_pending();
    bool wait_writable(int milliseconds);
    void flush_output(int milliseconds);
    void lost(const char* what, int error);

    int fd_ = -1;
    int saved_slot_ = -1;  // registration for restoring on a signal
    termios saved_{};      // the device's settings before we took it
    std::string path_;
    std::string reason_;
    std::string advice_;
    uint32_t rate_ = 9600;
    bool gone_ = false;          // the device failed or hung up: no more I/O
    emu::Nanos next_input_ = 0;  // earliest time the next byte may reach the UART
    Ring<4096> output_;          // from the PC, not yet handed to the kernel
    Ring<4096> input_;           // from the device, not yet handed to the UART
    emu::Timer output_timer_;
    emu::Timer input_timer_;
};

}  // namespace host
