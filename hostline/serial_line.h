// One host serial line: a serial device, or either side of a pseudo-terminal.
// gev's line end and vmodem both use it, so both open, lock, set up, pace,
// drain and restore a line the same way and give the same reasons.
#pragma once

#include <linux/serial.h>
#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <string>

namespace host {

// "gev" or "vmodem": the word in front of every line said on standard error
// (emu::set_program_name, which the machine's own lines use too).
void set_program_name(const char* name);
// "<program>: <line>" on standard error, through emu::say.
void say(const std::string& line);

class SerialLine {
  public:
    enum class Kind {
        closed,
        device,      // a serial port: the kernel paces it at its rate, TIOCOUTQ counts
        pty_slave,   // a pseudo-terminal's slave: no pacing, TIOCOUTQ always 0
        pty_master,  // a pseudo-terminal we made (vmodem); settings are the slave's
    };

    SerialLine() = default;
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Opens `path` for exclusive use (TIOCEXCL, checked, and an flock, which
    // also keeps root out), saves its settings and sets it raw 8N1 at
    // `rate`. On failure nothing stays open and reason()/advice() say why
    // and what to do; report() says it.
    bool open(const std::string& path, uint32_t rate);
    // A new pseudo-terminal, raw 8N1 at `rate`; `slave` gets its name.
    bool open_pty(std::string& slave, uint32_t rate);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    Kind kind() const { return kind_; }
    bool paces_itself() const { return kind_ == Kind::device; }
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }
    const std::string& advice() const { return advice_; }
    // "cannot open PATH: REASON; ADVICE".
    std::string failure() const;

    // The rate set last. A rate change waits for bytes already on their
    // way, so each keeps the rate it was sent at (TCSADRAIN).
    uint32_t rate() const { return rate_; }
    void set_rate(uint32_t rate);
    // Pseudo-terminal master: the rate the program on the slave set.
    uint32_t far_rate() const;
    // DTR and RTS, where the line has them (a pseudo-terminal has none):
    // 1 raises, 0 drops, -1 leaves the line as it is.
    void set_control(int dtr, int rts);
    // A device whose received bytes reach us within a couple of ms: low
    // latency asked and confirmed. Otherwise latency_note() says why not.
    bool low_latency() const { return low_latency_; }
    const std::string& latency_note() const { return latency_note_; }

    // Bytes the kernel still holds for the line: TIOCOUTQ on a device, 0 to
    // 9,999,999 whatever the driver answers; a pseudo-terminal has no such
    // count, and no call is made for it.
    int queued() const;
    // Writes what the kernel takes now without blocking: the count taken,
    // or -1 once the line is lost (said once, with the reason).
    ssize_t write_some(const uint8_t* data, size_t size);
    // Reads what there is: the count, 0 for nothing now, -1 once the line is
    // lost or hung up (said once; a pty master whose slave closed is quiet).
    ssize_t read_some(uint8_t* data, size_t size);
    // A hang-up or error shows in poll only (raw reads just return 0).
    bool hung_up() const;
    bool lost() const { return lost_; }
    void lose(const char* what, int error);
    // Called once, as the line is lost (said or quiet), with `context`.
    void on_lost(void (*hook)(void* context), void* context) {
        lost_hook_ = hook;
        lost_context_ = context;
    }

    // Waits until the kernel has sent what it holds, at most `limit_ns`
    // (tcdrain could wait for ever on a line held by flow control).
    void drain(int64_t limit_ns);
    // Drains (bounded), puts back the settings taken at open (TCSADRAIN, so
    // the speed never changes under the last byte), the serial flags, the
    // exclusive mode and the lock, and closes. Safe to call twice.
    void close();

  private:
    bool fail(const char* step, int error);
    void ask_low_latency();
    int latency_timer_ms() const;
    void save_control();
    void apply(const termios& t, int when);
    void mark_lost();

    int fd_ = -1;
    Kind kind_ = Kind::closed;
    std::string path_;
    std::string reason_;
    std::string advice_;
    uint32_t rate_ = 9600;
    bool lost_ = false;
    void (*lost_hook_)(void* context) = nullptr;
    void* lost_context_ = nullptr;
    bool restore_ = false;  // saved_ holds the settings to put back
    termios saved_{};
    bool serial_saved_ = false;  // saved_serial_ holds the serial flags to put back
    serial_struct saved_serial_{};
    bool low_latency_ = false;
    std::string latency_note_;
    bool control_saved_ = false;  // saved_control_ holds DTR and RTS as found
    int saved_control_ = 0;
    int slot_ = -1;  // registration for the put-back on a fatal signal
};

// Async-signal-safe: puts back every open line's settings, exclusive mode,
// serial flags and DTR/RTS, drops what it still holds to send (so that close
// cannot wait for a stuck line), and closes it (which drops the lock). For the last
// resort in a signal handler; the orderly way out is SerialLine::close.
void restore_lines_now();

}  // namespace host
