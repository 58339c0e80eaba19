// The phase detector: a trace's events read as the download's phases, pauses and outcome.
#include "trace/analysis.h"

#include <algorithm>

#include "trace/bytes.h"

// The byte values of the boot protocol, the status codes and the flow
// control bytes, from their one home in the program.
#include "status/codes.h"
#include "protocol/protocol.h"
#include "wire/line.h"

namespace gevtrace {

namespace {

// Further bytes in the identification are counted in its band but not kept.
constexpr int kIdentificationBytes = 4;
constexpr int kCommandBytes = 3;  // the command byte and its confirmation pair

using line::kXoff;
using line::kXon;

class Detector {
  public:
    explicit Detector(Analysis& a) : a_(a) {}

    // gev's write to a device: counted against the pause it falls in.
    void wrote(const Event& e) {
        a_.device = true;
        if (pause_open_) a_.pauses.back().device_after += e.count;
        // Kept for the next XOFF, which records how much was still queued when it arrived.
        queued_ = e.queued;
    }

    void tx(const Event& e) {
        count_tx(e);
        leave_modem_part(e);
        switch (state_) {
            case State::idle:
            case State::reset:
                wake_up_byte(e);
                return;
            case State::ended:
                drain_byte(e);
                return;
            case State::command:
                command_byte(e);
                return;
            case State::transfer:
                extend(e, true);
                stream_bytes(e);
                return;
            case State::script:
                script_byte(e);
                return;
            default:
                extend(e, true);  // nothing gev should send here; counted where it fell
                return;
        }
    }

    void rx(const Event& e) {
        count_rx(e);
        const uint8_t b = e.got;  // what gev read
        if (flow_control() && (b == kXoff || b == kXon)) {
            extend(e, false);
            pause_byte(b, e.at);
            return;
        }
        if (state_ == State::transfer && records_.end_of_file) {
            verdict(e);
            return;
        }
        extend(e, false);
        switch (state_) {
            case State::ready_wait:
                ready_byte(b);
                return;
            case State::sync:
                sync_answer(e);
                return;
            case State::identification:
                identification_byte(b);
                return;
            case State::erase:
                erase_status(e);
                return;
            case State::transfer:
                transfer_status(e);
                return;
            case State::script:
                if (!a_.script.empty()) a_.script.back().answer += static_cast<char>(b);
                return;
            default:
                return;
        }
    }

    void rate(const Event& e) {
        a_.rates.push_back({e.at, e.rate});
        // A handshake at 115,200 goes to 19,200, which opens the sync, then to 9,600, which starts
        // the listening, and back to 115,200, which opens the identification. In other states a
        // change is recorded and moves nothing.
        switch (state_) {
            case State::ready_wait:
                if (!ready_) band().note = "no ready byte";
                band().end = e.at;
                open(PhaseKind::sync, e.at);
                state_ = State::sync;
                sync_rate_changes_ = 0;
                return;
            case State::sync:
                sync_rate_changes_ = sync_rate_changes_ + 1;
                if (sync_rate_changes_ == 1) {
                    listening_ = true;  // now at 9,600 for the answer
                    return;
                }
                band().end = e.at;
                open(PhaseKind::identification, e.at);
                state_ = State::identification;
                return;
            default:
                return;
        }
    }

    // The trace's end: what is open is closed there, and a run that had no
    // outcome of its own is told by where it stopped.
    void end(Nanos at) {
        close_open(at);
        for (Transfer& t : a_.transfers) work_out_efficiency(t, a_.pauses);
        if (a_.outcome.text.empty()) outcome_at_end(at);
    }

    void close_open(Nanos at) {
        if (pause_open_) {
            Pause& p = a_.pauses.back();
            p.xon = at;
            p.held = true;
            pause_open_ = false;
        }
        if (!line_.empty()) a_.script.push_back({at, line_, ""});
        if (!a_.phases.empty() && a_.phases.back().kind == PhaseKind::reset) {
            Phase& p = a_.phases.back();
            p.end = at;
            // After the modem code nothing waits for the reset unless a
            // script follows.
            if (state_ == State::code_done && p.tx == 0 && p.rx == 0) a_.phases.pop_back();
        }
    }

    void outcome_at_end(Nanos at) {
        switch (state_) {
            case State::idle:
                a_.outcome.text = "no download on the wire";
                break;
            case State::ready_wait:
            case State::sync:
                finish(std::string("handshake failed: ") +
                           (!ready_      ? "no ready byte"
                            : !answered_ ? "no sync byte back"
                                         : hex(answer_) + " back instead of the sync byte"),
                       at, kHandshakeFailed);
                break;
            case State::identification:
                a_.outcome.text =
                    identification_.empty()
                        ? "the trace ends before the identification"
                        : "the trace ends after the identification " + hex_list(identification_);
                break;
            case State::command:
                a_.outcome.text = "the trace ends in the command " + hex_list(command_);
                break;
            case State::erase:
                finish(erase_.empty() ? "modem not responding: no erase status"
                                      : "modem not responding: the erase never completed",
                       at, kNotResponding);
                break;
            case State::erase_done:
            case State::transfer:
                if (!a_.pauses.empty() && a_.pauses.back().held) {
                    finish("modem not responding: XOFF held", at, kNotResponding);
                } else if (records_.end_of_file) {
                    finish("modem not responding: no verdict", at, kNotResponding);
                } else {
                    a_.outcome.text = "the trace ends in the middle of the transfer";
                }
                break;
            case State::reset:
                a_.outcome.text = "the trace ends while the modem resets";
                break;
            default:
                break;
        }
    }

  private:
    enum class State {
        idle,            // before the first wake-up
        ready_wait,      // wake-up out, waiting for the ready byte
        sync,            // at 19,200 and then 9,600
        identification,  // back at the operator's rate
        command,
        erase,
        erase_done,  // 22 came: the transfer starts with gev's next byte
        transfer,
        reset,      // the loader's verdict was good
        code_done,  // the modem code's verdict was good
        script,
        ended,  // the run failed; gev sends nothing more of its own
    };

    // Flow control is on during the transfers and from the modem code on.
    bool flow_control() const {
        // After a failure the modem may still send XOFF or XON while the queue drains, so flow
        // control stays on as long as stream_ is set.
        return state_ == State::transfer || state_ == State::code_done || state_ == State::script ||
               (state_ == State::ended && stream_ != nullptr);
    }

    // Needs at least one phase. States that use it are reached after a wake-up has opened the
    // first.
    Phase& band() { return a_.phases.back(); }

    // Every byte gev sent, and the ones still sent in an XOFF's pause.
    void count_tx(const Event& e) {
        a_.tx = a_.tx + 1;
        a_.tx_times.push_back(e.at);
        if (!pause_open_) return;
        Pause& p = a_.pauses.back();
        p.bytes_after = p.bytes_after + 1;
        p.stopped = e.at;
    }

    void count_rx(const Event& e) {
        a_.rx = a_.rx + 1;
        a_.rx_times.push_back(e.at);
    }

    // gev's first byte after the modem's part ends that part.
    void leave_modem_part(const Event& e) {
        const Nanos began = e.at - frame_time(e.rate);
        if (state_ == State::identification) {
            open(PhaseKind::command, began);
            state_ = State::command;
        } else if (state_ == State::erase_done) {
            open(loader_next_ ? PhaseKind::loader : PhaseKind::modem_code, began);
            start_transfer(e);
            state_ = State::transfer;
        } else if (state_ == State::code_done) {
            open(PhaseKind::script, began);
            state_ = State::script;
        }
    }

    void start_transfer(const Event& e) {
        a_.transfers.push_back(Transfer{});
        stream_ = &a_.transfers.back();
        stream_->kind = band().kind;
        stream_->first = band().start;
        stream_->rate = e.rate;
        records_ = RecordCounter{};
    }

    // After the end: the queue still draining after the modem's error, or a
    // new wake-up.
    void drain_byte(const Event& e) {
        if (stream_ == nullptr) {
            wake_up_byte(e);
            return;
        }
        extend(e, true);
        stream_bytes(e);
    }

    void command_byte(const Event& e) {
        extend(e, true);
        command_.push_back(e.byte);
        if (command_.size() == 1 && e.byte == kRefusal) {
            band().note = "00 refused";
            finish("identification refused (" + hex_list(identification_) + ")", e.at);
            state_ = State::ended;
        } else if (command_.size() == kCommandBytes) {
            band().note = hex_list(command_);
            loader_next_ = command_[0] == kLoaderCommand;
            open(PhaseKind::erase, e.at);
            state_ = State::erase;
        }
    }

    void script_byte(const Event& e) {
        extend(e, true);
        if (e.byte == '\r') {
            a_.script.push_back({e.at, line_, ""});
            line_.clear();
        } else {
            line_ += static_cast<char>(e.byte);
        }
    }

    void ready_byte(uint8_t b) {
        if (!is_ready(b) || ready_) return;
        ready_ = true;
        band().note = "ready " + hex(b);
    }

    // The first byte heard once listening at 9,600 is the answer to the sync.
    void sync_answer(const Event& e) {
        if (!listening_ || answered_) return;
        answered_ = true;
        answer_ = e.got;
        band().note = e.got == kSyncByte ? hex(kSyncByte) + " back at " + std::to_string(e.rate)
                                         : hex(e.got) + " back instead of " + hex(kSyncByte);
    }

    void identification_byte(uint8_t b) {
        if (static_cast<int>(identification_.size()) >= kIdentificationBytes) return;
        identification_.push_back(b);
        band().note = hex_list(identification_);
    }

    void erase_status(const Event& e) {
        const uint8_t b = e.got;
        erase_.push_back(b);
        status(e.at, b, erase_.size() == 1 ? "erase started" : "erase complete");
        band().note = hex_list(erase_);
        if (erase_.size() != 2) return;
        if (b == kEraseComplete) {
            state_ = State::erase_done;
            return;
        }
        a_.statuses.back().meaning = status_meaning(static_cast<int8_t>(b));
        finish_code(static_cast<int8_t>(b), e.at);
        state_ = State::ended;
    }

    // A byte from the modem before the end of file: a status that ends the transfer.
    void transfer_status(const Event& e) {
        int code = stream_status(e.got);  // as the transfer reads it
        status(e.at, e.got, status_meaning(code));
        if (code == kUnexpectedByte) {
            finish("unexpected byte " + hex(e.got) + " during the " + phase_name(stream_->kind),
                   e.at, code);
        } else {
            finish_code(code, e.at);
        }
        state_ = State::ended;
    }

    void open(PhaseKind kind, Nanos start) {
        // A reset has no closing byte of its own, so it lasts until the next phase starts. Other
        // bands keep their end and may leave a gap.
        if (!a_.phases.empty() && a_.phases.back().end < start &&
            a_.phases.back().kind == PhaseKind::reset) {
            a_.phases.back().end = start;
        }
        Phase p;
        p.kind = kind;
        p.download = download_;
        p.start = start;
        p.end = start;
        a_.phases.push_back(p);
    }

    // The byte belongs to the open band: it ends no earlier than the byte.
    void extend(const Event& e, bool from_gev) {
        // The modem can be heard before the first wake-up; such a byte is in the totals but has no
        // band.
        if (a_.phases.empty()) return;
        Phase& p = band();
        p.end = std::max(p.end, e.at);
        if (from_gev) {
            p.tx = p.tx + 1;
        } else {
            p.rx = p.rx + 1;
        }
    }

    void stream_bytes(const Event& e) {
        stream_->bytes = stream_->bytes + 1;
        stream_->last = e.at;
        records_.feed(e.byte);
        // Copied after every byte, so a transfer that breaks off still shows the records counted
        // so far.
        stream_->records = records_.records;
        stream_->complete = records_.end_of_file;
    }

    // A wake-up is the whole sequence in a row; it starts a new download.
    void wake_up_byte(const Event& e) {
        // A mismatch restarts the match, and the same byte is then tried as a first byte. For a
        // sequence beginning 1B 2E, the bytes 1B 1B 2E still match from the second 1B on.
        if (e.byte != kWakeUp[wake_match_]) wake_match_ = 0;
        if (e.byte == kWakeUp[wake_match_]) {
            if (wake_match_ == 0) wake_start_ = e.at - frame_time(e.rate);
            wake_match_ = wake_match_ + 1;
        }
        if (wake_match_ < static_cast<int>(sizeof kWakeUp)) return;
        wake_match_ = 0;
        download_ = download_ + 1;
        // The band is opened once the whole sequence has been seen, so its start is set back to
        // the first byte's and its tx count is filled in at once. What the previous download left
        // behind is then cleared.
        open(PhaseKind::wake_up, wake_start_);
        band().end = e.at;
        band().tx = sizeof kWakeUp;
        state_ = State::ready_wait;
        ready_ = listening_ = answered_ = false;
        identification_.clear();
        command_.clear();
        erase_.clear();
        stream_ = nullptr;
    }

    void pause_byte(uint8_t b, Nanos at) {
        // A repeated XOFF does not open a second pause, and an XON with none open does nothing.
        // The times of a new pause start at the XOFF itself, which is where it stopped if no
        // further byte goes out.
        if (b == kXoff && !pause_open_) {
            a_.pauses.push_back({at, at, false, 0, at, queued_});
            pause_open_ = true;
        } else if (b == kXon && pause_open_) {
            a_.pauses.back().xon = at;
            pause_open_ = false;
        }
    }

    void verdict(const Event& e) {
        const uint8_t b = e.got;
        const int code = static_cast<int8_t>(b);
        const bool good = code == kDownloadOk;
        // Saved now because stream_ is cleared before the kind is needed.
        PhaseKind was = stream_->kind;
        // The band starts at the last byte sent, so it covers the modem's wait and not just the
        // verdict's own moment.
        open(PhaseKind::verdict, stream_->last);
        extend(e, false);
        band().note = hex(b) + ' ';
        band().note += good ? "good" : status_meaning(code);
        status(e.at, b, good ? "download good" : status_meaning(code));
        if (!good) {
            finish_code(code, e.at);
            state_ = State::ended;
            stream_ = nullptr;
            return;
        }
        stream_ = nullptr;
        open(PhaseKind::reset, e.at);
        // A good loader is half a download: no outcome is set and the next wake-up is awaited. A
        // good modem code ends the run with kDownloadOk, and a script may follow.
        if (was == PhaseKind::loader) {
            state_ = State::reset;
        } else {
            finish_code(kDownloadOk, e.at);
            state_ = State::code_done;
        }
    }

    void status(Nanos at, uint8_t b, const std::string& meaning) {
        a_.statuses.push_back({at, b, meaning.empty() ? "no status" : meaning});
    }

    void finish_code(int code, Nanos at) {
        std::string text = status_meaning(code);
        // A code without a known meaning still gets a text, such as 'status 99'. end() relies on
        // this, since it takes an empty text to mean that no outcome was reached.
        finish(text.empty() ? "status " + std::to_string(code) : text, at, code);
    }

    // The run's end as the wire shows it, with its status code.
    void finish(const std::string& text, Nanos at, int code) {
        finish(text, at);
        a_.outcome.known = true;
        a_.outcome.code = code;
    }
    // Without one: the wire does not say which.
    void finish(const std::string& text, Nanos at) {
        a_.outcome.text = text;
        a_.outcome.at = at;
    }

    Analysis& a_;
    State state_ = State::idle;
    int download_ = 0;
    int wake_match_ = 0;
    Nanos wake_start_ = 0;
    bool ready_ = false;
    int sync_rate_changes_ = 0;
    bool listening_ = false;
    bool answered_ = false;
    uint8_t answer_ = 0;
    std::vector<uint8_t> identification_, command_, erase_;
    bool loader_next_ = true;
    Transfer* stream_ = nullptr;  // the transfer under way (or draining after an error)
    RecordCounter records_;
    bool pause_open_ = false;
    int queued_ = 0;    // the device's kernel held this much after gev's last write
    std::string line_;  // the script line going out
};

}  // namespace

// A trace may hold several ports, but one is analysed: the one with the most bytes sent and
// received. Start and end come from the first and last events of any port, so the events must be
// in time order. An empty trace returns early because front() and back() need an element.
Analysis analyse(const std::vector<Event>& events) {
    Analysis a;
    if (events.empty()) {
        a.outcome.text = "an empty trace";
        return a;
    }
    a.start = events.front().at;
    a.end = events.back().at;
    // Indexed by port number, 1 to 4, with slot 0 unused. max_element returns the first of equals,
    // so a tie goes to the lower port and a trace without bytes gives COM1.
    int64_t per_port[5] = {};
    for (const Event& e : events) {
        if (e.kind == Event::Kind::tx || e.kind == Event::Kind::rx) per_port[e.com] += 1;
    }
    a.com = static_cast<int>(std::max_element(per_port + 1, per_port + 5) - per_port);
    Detector d(a);
    for (const Event& e : events) {
        if (e.com != a.com) continue;
        switch (e.kind) {
            case Event::Kind::tx:
                d.tx(e);
                break;
            case Event::Kind::rx:
                d.rx(e);
                break;
            case Event::Kind::rate:
                d.rate(e);
                break;
            case Event::Kind::wrote:
                d.wrote(e);
                break;
            default:
                break;
        }
    }
    d.end(a.end);
    return a;
}

}  // namespace gevtrace
