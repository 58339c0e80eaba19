// The configuration script's reader and sender over arbitrary file contents,
// against a modem that answers every carriage return in a fuzzer-chosen way,
// stopping the PC with XOFF if it likes. The script must end within its
// bounds on the virtual clock, give the hardware back, and put on the wire
// (or leave queued) exactly the lines the file holds: all of them, or after
// an XOFF from the modem the start of them.
//
// Input: answer delay (2 ms units), answer shape, XON delay (20 ms units),
// then the file's bytes.
#include <string>
#include <vector>

#include "settings/settings.h"
#include "fuzz/harness.h"
#include "platform/scripted_peer.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace {

constexpr size_t kMaxFile = 16384;
constexpr int kLineLimit = 79;  // characters read_line gives at most
constexpr uint8_t kCtrlZ = 26;

// What the script sends for a file: DOS text mode (carriage returns dropped,
// Ctrl-Z ends the file), lines of at most 79 characters up to and including
// a newline; the newline goes as one carriage return; a line cut at the
// limit goes as it is, and its rest follows as the next line; a NUL ends
// what is sent of a line, and a carriage return follows; the last line ends
// in a carriage return whatever it holds.
std::string expected_wire(const std::string& file) {
    std::string text;
    for (char c : file) {
        if (c == kCtrlZ) break;
        if (c != '\r') text += c;
    }
    std::vector<std::string> lines;
    for (size_t i = 0; i < text.size();) {
        std::string line;
        while (line.size() < kLineLimit && i < text.size()) {
            line += text[i++];
            if (line.back() == '\n') break;
        }
        lines.push_back(line);
    }
    std::string out;
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::string& line = lines[k];
        const size_t nul = line.find('\0');
        if (nul != std::string::npos) {
            out += line.substr(0, nul) + '\r';
        } else if (line.back() == '\n') {
            out += line.substr(0, line.size() - 1) + '\r';
        } else {
            out += line;
            if (k + 1 == lines.size()) out += '\r';
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::absolute_paths(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_stdout();
    fuzz::fresh_program();
    fuzz::Bytes in(data, size);
    const emu::Nanos answer_delay = in.u8() * 2'000'000LL;
    const uint8_t shape = in.u8();
    const emu::Nanos xon_delay = in.u8() * 20'000'000LL;
    const size_t answer_length = shape & 0x1F;
    const bool xoff = (shape & 0x40) != 0;
    const bool xon = (shape & 0x80) != 0;
    std::string file = in.rest();
    if (file.size() > kMaxFile) file.resize(kMaxFile);
    fuzz::set_script(true, file);

    std::vector<uint8_t> answer;
    const char kOk[] = "\r\nOK\r\n";
    for (size_t i = 0; i < answer_length; ++i) answer.push_back(static_cast<uint8_t>(kOk[i % 6]));

    emu::Machine machine;
    emu::ScriptedPeer peer;
    machine.wire(2, &peer);
    peer.on_byte = [&](emu::ScriptedPeer& p, uint8_t b, uint32_t rate) {
        if (b != '\r') return;
        const emu::Nanos at = machine.now() + answer_delay;
        const emu::Nanos frame = emu::bit_times(emu::kFrameBits, rate);
        if (!answer.empty()) p.send_at(at, answer, rate);
        if (xoff) {
            // After the answer, and the XON after the XOFF.
            const emu::Nanos stop_at = at + static_cast<emu::Nanos>(answer.size()) * frame;
            p.send_at(stop_at, {kXoff}, rate);
            if (xon) p.send_at(stop_at + frame + xon_delay, {kXon}, rate);
        }
    };

    // Each line waits at most for its answer, 18 ticks after the answer's last
    // byte, and an XON that comes within the 180-tick step budget; a stop for
    // good ends the script within one budget.
    const emu::Nanos tick = emu::kTickNanos + 1;
    const emu::Nanos frame = emu::bit_times(emu::kFrameBits, kUartClockRate / divisor);
    const emu::Nanos per_line =
        answer_delay + xon_delay + (static_cast<emu::Nanos>(answer.size()) + 2) * frame + 30 * tick;
    const emu::Nanos bound =
        (72 + 252 + 400) * tick + static_cast<emu::Nanos>(file.size() + 1) * per_line;
    fuzz::Hardware hardware(irq_number);
    {
        fuzz::Deadline deadline(machine.now() + bound, "config_script");
        link_open();
        flow_control = 1;  // as the modem code transfer leaves it
        config_script();
        link_close();
    }
    hardware.expect_same_now("after the script");
    machine.run_until(machine.now() + emu::kSecond);  // the last bytes reach the modem

    // What the modem got, and what the PC still holds queued: a modem that
    // holds XOFF when the script ends keeps the last bytes from going, as the
    // program does not wait for its queue to drain before it gives the
    // UART back. Nothing else may be missing.
    const std::vector<uint8_t> bytes = peer.received_bytes();
    std::string sent(bytes.begin(), bytes.end());
    for (uint16_t p = tx_read; p != tx_write; p = (p + 1) & (kTxSize - 1))
        sent += static_cast<char>(tx_ring[p]);
    const std::string expected = expected_wire(file);
    // After an XOFF the script may end early: once 10 bytes wait, send_byte
    // takes none and so never restarts the transmitter, and an XON alone
    // does not either; the script then runs out of its step budget.
    const bool may_end_early = xoff;
    if (may_end_early ? expected.compare(0, sent.size(), sent) != 0 || sent.size() > expected.size()
                      : sent != expected)
        fuzz::fail_bytes("sent", sent), fuzz::fail_bytes("file gives", expected),
            fuzz::fail("the wire and the queue got %zu bytes, the file gives %zu%s", sent.size(),
                       expected.size(), may_end_early ? " (a prefix)" : "");
    return 0;
}
