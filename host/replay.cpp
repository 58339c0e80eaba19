// A recorded trace as the far end of a COM port: its modem bytes back at their recorded times.
#include "host/replay.h"

#include <algorithm>
#include <cstdio>

#include "platform/dos.h"
#include "trace/trace.h"

namespace host {

Replay::Replay() : timer_(reply_due, this, "replay") {}

bool Replay::open(const std::string& path, int com, std::string& error) {
    path_ = path;
    std::vector<gevtrace::Event> events;
    std::string why;
    if (!gevtrace::read_file(path, events, why)) {
        error = "replay: " + why + "; give a trace written with GEV_TRACE";
        return false;
    }
    int64_t bytes[5] = {};
    for (const gevtrace::Event& e : events) {
        if (e.kind == gevtrace::Event::Kind::tx || e.kind == gevtrace::Event::Kind::rx) {
            bytes[e.com] += 1;
        }
    }
    int from = com;
    if (bytes[from] == 0) from = static_cast<int>(std::max_element(bytes + 1, bytes + 5) - bytes);
    if (bytes[from] == 0) {
        error = "replay: " + path +
                " holds no byte of any COM port; give a trace written with GEV_TRACE";
        return false;
    }
    emu::Nanos last_sent = 0;
    for (const gevtrace::Event& e : events) {
        if (e.com != from) continue;
        if (e.kind == gevtrace::Event::Kind::tx) {
            sent_.push_back({e.byte, e.rate, e.at, e.line});
            last_sent = e.at;
        } else if (e.kind == gevtrace::Event::Kind::rx) {
            replies_.push_back({e.byte, e.rate, sent_.size(), e.at - last_sent});
        }
    }
    // The lines of a trace are in the order the events ran. On the real clock
    // each is stamped when the host ran it, which can be well after it was
    // due, while gev's bytes keep their pace in due time: a byte of the
    // modem's recorded between two of gev's that went out back to back came
    // between them, whatever the stamps say. It must not slip past the second
    // here, or gev would see it a byte later than it did.
    for (Reply& r : replies_) {
        if (r.after == 0 || r.after >= sent_.size()) continue;
        const Sent& before = sent_[r.after - 1];
        const Sent& next = sent_[r.after];
        const emu::Nanos frame = gevtrace::frame_time(next.rate);
        if (next.at - before.at < 2 * frame && r.gap >= frame) r.gap = frame - 1;
    }
    sent_at_.reserve(sent_.size());
    return true;
}

std::string Replay::describe(uint8_t byte, uint32_t rate) const {
    char text[32];
    std::snprintf(text, sizeof text, "%02X at %u bit/s", byte, rate);
    return text;
}

void Replay::attach(emu::Port& port) {
    LineEnd::attach(port);
    schedule();  // the modem's bytes before gev's first
}

void Replay::from_pc(uint8_t byte, uint32_t rate) {
    if (told_) return;
    const emu::Nanos now = emu::Machine::current().now();
    const size_t n = next_sent_ + 1;  // gev's byte number, from 1
    if (next_sent_ >= sent_.size()) {
        stop("replay of " + path_ + ": gev's byte " + std::to_string(n) + " (" +
             describe(byte, rate) + " at " + gevtrace::seconds_text(now) +
             " s) is past the end of the recording (" + std::to_string(sent_.size()) + " bytes)");
    }
    const Sent& s = sent_[next_sent_];
    if (s.byte != byte || s.rate != rate) {
        stop("replay of " + path_ + ": gev's byte " + std::to_string(n) + " differs: it sent " +
             describe(byte, rate) + " at " + gevtrace::seconds_text(now) +
             " s, the recording has " + describe(s.byte, s.rate) + " (line " +
             std::to_string(s.line) + ")");
    }
    sent_at_.push_back(now);
    next_sent_ = n;
    schedule();
}

void Replay::schedule() {
    if (told_ || next_reply_ >= replies_.size() || timer_.armed()) return;
    const Reply& r = replies_[next_reply_];
    if (r.after > next_sent_) return;  // its gev byte has not gone out yet
    emu::Nanos due = (r.after == 0 ? 0 : sent_at_[r.after - 1]) + r.gap;
    // One frame apart at least, as a sender paces its bytes.
    if (any_reply_) due = std::max(due, last_reply_ + gevtrace::frame_time(r.rate));
    timer_.arm(std::max(due, emu::Machine::current().now()));
}

void Replay::reply_due(void* self) {
    auto& r = *static_cast<Replay*>(self);
    if (r.told_ || r.port_ == nullptr) return;
    const Reply& reply = r.replies_[r.next_reply_];
    r.next_reply_ = r.next_reply_ + 1;
    r.last_reply_ = emu::Machine::current().now();
    r.any_reply_ = true;
    r.port_->to_pc(reply.byte, reply.rate);
    r.schedule();
}

void Replay::tell(const std::string& line) {
    told_ = true;
    timer_.disarm();
    if (say_ != nullptr) say_(line);
}

void Replay::stop(const std::string& line) {
    tell(line);
    dos::exit(kDiffers);
}

void Replay::finish() {
    if (told_ || next_sent_ >= sent_.size()) return;
    const Sent& s = sent_[next_sent_];
    tell("replay of " + path_ + ": gev sent " + std::to_string(next_sent_) +
         " bytes, the recording has " + std::to_string(sent_.size()) + "; the first not sent is " +
         describe(s.byte, s.rate) + " (line " + std::to_string(s.line) + ")");
}

}  // namespace host
