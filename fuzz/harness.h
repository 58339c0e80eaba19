// What the fuzz targets share. Every run starts the program's process-wide
// data afresh (the program itself sets it once and never resets it), sends
// the console output to /dev/null, and turns every broken promise into a
// crash that libFuzzer keeps: a run that does not end by its deadline on the
// virtual clock, a status that is not defined, hardware not handed back.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/emu.h"
#include "platform/pc.h"

namespace fuzz {

// A broken promise: says which and ends the process, so libFuzzer saves the input.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Shows `bytes` in hexadecimal on standard error, for a failure's report.
void fail_bytes(const char* what, const std::string& bytes);

// Standard output to /dev/null, once per process: the DOS services write to
// file descriptor 1 directly, and a fuzzer's screen is its statistics.
void quiet_stdout();

// The program's process-wide data back to its start values: the current
// status, the port settings, the serial link's data, the handshake's flags
// and the image check's CRC register.
void fresh_program();

// For LLVMFuzzerInitialize of a target that runs the configuration script,
// which reads vtl.cfg from the current directory and so runs in a scratch
// directory: makes every path on the command line absolute (corpus
// directories, files, -artifact_prefix, which defaults to the directory it
// was started in), so that what libFuzzer writes lands where it was asked.
void absolute_paths(int* argc, char*** argv);

// vtl.cfg in the scratch directory: `script`, or none when `with_script` is
// false. The first call makes the directory and moves into it.
void set_script(bool with_script, const std::string& script = "");

// Fails the run when the virtual clock reaches the deadline: everything the
// run waits for is bounded, so by then it must have ended.
class Deadline {
  public:
    Deadline(emu::Nanos when, const char* what)
        : what_(what), timer_(&Deadline::fire, this, "fuzz deadline") {
        timer_.arm(when);
    }
    ~Deadline() { timer_.disarm(); }

  private:
    static void fire(void* self);
    const char* what_;
    emu::Timer timer_;
};

// The vectors the program hooks and the interrupt controller's mask, as the
// machine had them; same_now() tells whether the program gave them back.
class Hardware {
  public:
    explicit Hardware(int irq);
    void expect_same_now(const char* when) const;

  private:
    int irq_;
    pc::Handler keyboard_, tick_, uart_;
    uint8_t mask_;
};

// Little-endian reader over the fuzzer's bytes; zeros past the end.
class Bytes {
  public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    size_t left() const { return empty() ? 0 : size_ - at_; }
    uint8_t u8() { return empty() ? 0 : data_[at_++]; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u24() { return static_cast<uint32_t>(u16() | (u8() << 16)); }
    std::string rest() {
        std::string s(reinterpret_cast<const char*>(data_ + at_), left());
        at_ = size_;
        return s;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace fuzz
