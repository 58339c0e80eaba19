// A recorded run (a wire trace, GEV_TRACE) as the far end of a COM port: the
// modem's bytes of the recording come back at their recorded times relative
// to what gev sends, so a failure seen on a real port reruns here exactly.
//
// Each byte the modem sent is tied to the gev byte it followed in the
// recording (or to the start, for one before gev's first) and comes that
// long after the same byte of this run; the modem's bytes keep their order
// and their rates (a byte at another rate than the UART's is garbled there
// as it was then). gev's own bytes are compared with the recorded ones, value
// and rate: the first that differs, or one more than the recording has, ends
// the process with one line and exit code 2. A run that ends having sent fewer
// bytes than the recording says so at the end and keeps its own exit code.
//
// A recording made on the real clock is stamped when the host ran each event,
// which may be well after it was due; the modem's bytes keep their place in
// the order of gev's bytes all the same (see open()). What a replay cannot
// give back is a host that ran late: it runs gev's overdue UART events back
// to back, without the interrupt service between them that an on-time PC
// has, so where the modem's byte came within such a stall of one of gev's,
// gev may have sent a byte more or less in the recording than it does here,
// and the replay names that byte. At 9,600 bit/s a frame is over a
// millisecond and that is rare; at 115,200 (87 us) it is not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/emu.h"

namespace host {

class Replay : public emu::LineEnd {
  public:
    static constexpr int kDiffers = 2;  // exit code, as for any wiring or host problem

    Replay();
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    // Reads the recording at `path` and takes its bytes of COM `com`, or of
    // the port with most bytes when COM `com` has none. False with one line
    // in `error` for a file that cannot be read, is no trace, or holds no
    // byte of any port.
    bool open(const std::string& path, int com, std::string& error);
    // Where the line about a difference goes ("gev: " is added there).
    void report_to(void (*say)(const std::string& line)) { say_ = say; }

    void attach(emu::Port& port) override;
    void from_pc(uint8_t byte, uint32_t rate) override;
    void finish() override;

    // For tests: the modem's bytes handed to the UART.
    size_t delivered() const { return next_reply_; }

  private:
    struct Sent {  // one of gev's bytes in the recording
        uint8_t byte;
        uint32_t rate;
        emu::Nanos at;
        int line;
    };
    struct Reply {  // one of the modem's
        uint8_t byte;
        uint32_t rate;
        size_t after;    // how many of gev's bytes came before it
        emu::Nanos gap;  // from the last of those (or the start) to it
    };

    static void reply_due(void* self);
    void schedule();
    void tell(const std::string& line);
    [[noreturn]] void stop(const std::string& line);
    std::string describe(uint8_t byte, uint32_t rate) const;

    std::string path_;
    std::vector<Sent> sent_;
    std::vector<Reply> replies_;
    std::vector<emu::Nanos> sent_at_;  // when gev's bytes went out in this run
    size_t next_sent_ = 0;
    size_t next_reply_ = 0;
    emu::Nanos last_reply_ = 0;  // when the last reply went to the UART, to pace the next
    bool any_reply_ = false;
    bool told_ = false;
    void (*say_)(const std::string& line) = nullptr;
    emu::Timer timer_;
};

}  // namespace host
