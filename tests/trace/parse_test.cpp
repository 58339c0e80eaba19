// Reading a trace back: every kind of line the machine writes, and a clear
// error with its line number for anything else.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "trace/analysis.h"
#include "trace/trace.h"

namespace {

using gevtrace::Event;

// A parse failure is recorded by EXPECT, not ASSERT, because a gtest ASSERT cannot be used in a
// function that returns a value. The test then goes on with whatever events were stored, so
// callers check the size with ASSERT_EQ before they index.
std::vector<Event> parsed(const std::string& text) {
    std::istringstream in(text);
    std::vector<Event> events;
    std::string error;
    EXPECT_TRUE(gevtrace::parse(in, events, error)) << error;
    return events;
}

TEST(TraceParse, EveryKindOfLine) {
    std::vector<Event> e = parsed(
        "0.000000000 vector 0B bios -> program\n"
        "0.000000000 COM2 rate 115200\n"
        "0.000000000 mask FC -> F4\n"
        "1.014340921 COM2 tx 1B 115200\n"
        "1.018386050 COM2 rx 15 115200\n"
        "1.018386051 COM1 rx 6B 9600 got 94\n"
        "1.018386052 COM4 rx 6b 19200 got 00 overrun\r\n"
        "12.000000000 COM3 rx 00 57600 overrun\n"
        "12.000000000 COM2 wrote 16 queued 30\n"
        "12.000000001 COM2 wrote 9999999 queued 0\n");
    ASSERT_EQ(e.size(), 10u);
    EXPECT_EQ(e[0].kind, Event::Kind::vector);
    EXPECT_EQ(e[0].byte, 0x0B);
    EXPECT_EQ(e[0].from, "bios");
    EXPECT_EQ(e[0].to, "program");
    EXPECT_EQ(e[1].kind, Event::Kind::rate);
    EXPECT_EQ(e[1].com, 2);
    EXPECT_EQ(e[1].rate, 115200u);
    EXPECT_EQ(e[2].kind, Event::Kind::mask);
    EXPECT_EQ(e[2].to, "F4");
    EXPECT_EQ(e[3].kind, Event::Kind::tx);
    EXPECT_EQ(e[3].at, 1'014'340'921);
    EXPECT_EQ(e[3].byte, 0x1B);
    EXPECT_EQ(e[3].line, 4);
    EXPECT_EQ(e[4].kind, Event::Kind::rx);
    EXPECT_EQ(e[4].got, 0x15);
    EXPECT_FALSE(e[4].overrun);
    EXPECT_EQ(e[5].com, 1);
    EXPECT_EQ(e[5].byte, 0x6B);
    EXPECT_EQ(e[5].got, 0x94);
    EXPECT_EQ(e[6].byte, 0x6B);
    EXPECT_EQ(e[6].got, 0x00);
    EXPECT_TRUE(e[6].overrun);
    EXPECT_EQ(e[7].at, 12 * gevtrace::kSecond);
    EXPECT_TRUE(e[7].overrun);
    EXPECT_EQ(e[7].got, 0x00);
    EXPECT_EQ(e[8].kind, Event::Kind::wrote);
    EXPECT_EQ(e[8].count, 16);
    EXPECT_EQ(e[8].queued, 30);
    EXPECT_EQ(e[9].count, 9'999'999) << "seven digits, the most a count has";
    EXPECT_EQ(e[9].queued, 0);
}

// The longest line read is 255 bytes: one of 255 is read (and judged as a
// line), one of 256 is no trace; the same with the carriage return that a
// copy through another system may add.
TEST(TraceParse, ALineOf255BytesIsReadAndOneOf256IsTooLong) {
    const std::string head = "1.000000000 COM2 tx 00 115200 ";  // 30 bytes
    struct Case {
        size_t size;
        const char* end;
        std::string error;
    };
    const Case kCases[] = {
        {255, "\n", "line 2: '" + std::string(24, 'z') + "...' after the byte"},
        {256, "\n", "line 2: longer than any trace line can be (over 255 bytes)"},
        {254, "\r\n", "line 2: '" + std::string(24, 'z') + "...' after the byte"},
        {255, "\r\n", "line 2: longer than any trace line can be (over 255 bytes)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.end[0] == '\r' ? " with CR" : ""));
        std::string line = head + std::string(c.size - head.size(), 'z');
        ASSERT_EQ(line.size(), c.size);
        std::istringstream in("1.000000000 COM2 rate 9600\n" + line + c.end);
        std::vector<Event> events;
        std::string error;
        EXPECT_FALSE(gevtrace::parse(in, events, error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(events.size(), 1u) << "the rate line before it";
    }
    // A trace line padded to exactly 255 bytes with the spaces between its
    // words is a line like any other.
    std::string padded = "1.000000000 COM2 wrote 16 queued";
    padded += std::string(255 - padded.size() - 2, ' ') + "30";
    ASSERT_EQ(padded.size(), 255u);
    std::istringstream in(padded + "\n");
    std::vector<Event> events;
    std::string error;
    EXPECT_TRUE(gevtrace::parse(in, events, error)) << error;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].queued, 30);
}

TEST(TraceParse, AnEmptyTraceHasNoEvents) {
    EXPECT_TRUE(parsed("").empty());
}

// Each time goes out through seconds_text and back through parse, which must agree to the
// nanosecond. The values sit at the edges: zero, one nanosecond, the last one before a full
// second, and the largest the type holds. The table of bad lines below has the first time past
// that limit, 9223372036.854775808.
TEST(TraceParse, TimesComeBackAsTheyWereWritten) {
    for (gevtrace::Nanos t :
         {gevtrace::Nanos{0}, gevtrace::Nanos{1}, gevtrace::Nanos{999'999'999},
          gevtrace::Nanos{37'316'321'888}, std::numeric_limits<gevtrace::Nanos>::max()}) {
        SCOPED_TRACE(t);
        std::vector<Event> e = parsed(gevtrace::seconds_text(t) + " COM2 tx 00 115200\n");
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].at, t);
    }
}

struct BadLine {
    std::string text;
    std::string error;  // the start of the message
};

TEST(TraceParse, ABadLineIsNamedWithWhatIsWrong) {
    const BadLine kBad[] = {
        {"hello", "line 2: not a trace line"},
        {"1.5 COM2 tx 00 115200", "line 2: '1.5' is not a time"},
        {"1.00000000x COM2 tx 00 115200", "line 2: '1.00000000x' is not a time"},
        {"1.000000000 COM5 tx 00 115200", "line 2: 'COM5' is neither COM1-COM4"},
        {"1.000000000 COM2", "line 2: nothing after COM2"},
        {"1.000000000 COM2 xx 00 115200", "line 2: 'xx' is neither tx"},
        {"1.000000000 COM2 tx 0 115200", "line 2: a byte line"},
        {"1.000000000 COM2 tx 00 0", "line 2: a byte line"},
        {"1.000000000 COM2 tx 00 230400", "line 2: a byte line"},
        {"1.000000000 COM2 tx 00", "line 2: a byte line"},
        {"1.000000000 COM2 tx 00 115200 got 11", "line 2: 'got' after the byte"},
        {"1.000000000 COM2 rx 00 115200 got", "line 2: 'got' needs"},
        {"1.000000000 COM2 rx 00 115200 late", "line 2: 'late' after the byte"},
        {"1.000000000 COM2 rate fast", "line 2: a rate line"},
        {"1.000000000 vector 0B bios -> dos", "line 2: a vector line"},
        {"1.000000000 mask F4 FC", "line 2: a mask line"},
        // Counts of more than seven digits, INT_MAX and past it, signs, none.
        {"1.000000000 COM2 wrote 10000000 queued 0", "line 2: a wrote line"},
        {"1.000000000 COM2 wrote 16 queued 10000000", "line 2: a wrote line"},
        {"1.000000000 COM2 wrote 2147483647 queued 0", "line 2: a wrote line"},
        {"1.000000000 COM2 wrote 2147483648 queued 0", "line 2: a wrote line"},
        {"1.000000000 COM2 wrote 16 queued 99999999999999999999", "line 2: a wrote line"},
        {"1.000000000 COM2 wrote -1 queued 0", "line 2: a wrote line"},
        {"1.000000000 COM2 wrote 16 queued -2147483648", "line 2: a wrote line"},
        {"1.000000000 COM2 wrote 0 queued 0", "line 2: a wrote line"},
        {"1.000000000 COM2 wrote 16 held 0", "line 2: a wrote line"},
        {"1.000000000 COM2 wrote 16 queued", "line 2: a wrote line"},
        {"0.500000000 COM2 tx 00 115200", "line 2: its time 0.500000000 is before"},
        {"", "line 2: not a trace line"},
        // Past what the clock holds: no overflow into a small or negative time.
        {"9223372036.854775808 COM2 tx 00 115200", "line 2: '9223372036.854775808' is not a time"},
        {"9223372037.000000000 COM2 tx 00 115200", "line 2: '9223372037.000000000' is not a time"},
        {"999999999999.999999999 COM2 tx 00 115200",
         "line 2: '999999999999.999999999' is not a time"},
        // Quoted escaped and cut short, whatever the line holds.
        {"\x1b]0;\x07 COM2", "line 2: '\\x1B]0;\\x07' is not a time"},
        {"1.000000000 COM2 tx 00 115200 " + std::string(300, 'z'),
         "line 2: longer than any trace line can be (over 255 bytes), starting "
         "'1.000000000 COM2 tx 00 115200 zzzzzzzzzz...'"},
        {"1.000000000 COM2 tx 00 115200 " + std::string(100, 'z'),
         "line 2: '" + std::string(24, 'z') + "...' after the byte"},
    };
    for (const BadLine& bad : kBad) {
        SCOPED_TRACE(bad.text);
        std::istringstream in(std::string("1.000000000 COM2 rate 9600\n") + bad.text + "\n");
        std::vector<Event> events;
        std::string error;
        EXPECT_FALSE(gevtrace::parse(in, events, error));
        EXPECT_EQ(error.rfind(bad.error, 0), 0u) << error;
    }
}

// A download written by hand, so that the figures are known exactly.
class Wire {
  public:
    static constexpr uint32_t kRate = 115200;
    static constexpr gevtrace::Nanos kFrame = gevtrace::frame_time(kRate);

    // The clock moves on first and the byte is stamped afterwards, so a tx time is the end of its
    // frame: the first byte of a fresh Wire is at 86,805 ns. The analysis counts on this when it
    // takes one frame off to find where a phase starts.
    void tx(uint8_t b) { line(now_ += kFrame, "tx", b); }
    // Receiving takes no time of its own; the byte is stamped with the current clock. A test
    // places it with wait() beforehand, or lets it coincide with the last byte sent.
    void rx(uint8_t b) { line(now_, "rx", b); }
    void wait(gevtrace::Nanos t) { now_ += t; }
    void rate(uint32_t r) {
        text_ += gevtrace::seconds_text(now_) + " COM2 rate " + std::to_string(r) + "\n";
    }
    gevtrace::Nanos now() const { return now_; }

    // Wake-up to the erase complete before the modem code; the transfer
    // starts with the next byte.
    void handshake() {
        // The rate lines drive the analysis from step to step: 19200 ends the wait for the ready
        // byte, 9600 starts listening for the sync byte, and the return to kRate opens the
        // identification. Left out or reordered, the bytes after them would land in the wrong
        // phase.
        rate(kRate);
        for (uint8_t b : {0x1B, 0x2E, 0x56, 0x54, 0x4C, 0x42, 0x4F, 0x4F, 0x54, 0x0D}) tx(b);
        wait(1'000'000);
        rx(0xA5);
        rate(19200);
        tx(0x6B);
        rate(9600);
        wait(100'000'000);
        rx(0x6B);
        rate(kRate);
        for (uint8_t b : {0x02, 0x0D, 0x00, 0x17}) {
            wait(kFrame);
            rx(b);
        }
        for (uint8_t b : {0x04, 0x4D, 0x43}) tx(b);
        wait(1'000'000);
        rx(0x15);
        wait(1'000'000'000);
        rx(0x16);
    }
    std::vector<Event> events() const { return parsed(text_); }

  private:
    void line(gevtrace::Nanos at, const char* dir, uint8_t b) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        text_ += gevtrace::seconds_text(at) + " COM2 " + dir + " " + hex + " " +
                 std::to_string(kRate) + "\n";
    }
    gevtrace::Nanos now_ = 0;
    std::string text_;
};

TEST(TraceAnalysis, EfficiencyLeavesOutTheTimeTheLineWasHeld) {
    Wire w;
    w.handshake();
    // A record of 16 data bytes (21 in all), an XOFF after its 10th byte with
    // two more bytes still going out, the XON 50 ms later, and the end of
    // file; every byte sent back to back when the line was free, except for
    // one frame lost after the XON.
    std::vector<uint8_t> record = {0x10, 0x00, 0x00, 0x00};
    for (int i = 0; i < 16; ++i) record.push_back(static_cast<uint8_t>(i));
    record.push_back(0x00);
    for (int i = 0; i < 10; ++i) w.tx(record[i]);
    w.rx(0x13);
    w.tx(record[10]);
    w.tx(record[11]);
    // The twelfth byte is the last before the line falls silent, two frames (173,610 ns) after the
    // XOFF. The held time runs from here and not from the XOFF, which is why it comes to exactly
    // 50,000,000 ns below.
    const gevtrace::Nanos still = w.now();
    w.wait(50'000'000);
    w.rx(0x11);
    w.wait(Wire::kFrame);
    for (size_t i = 12; i < record.size(); ++i) w.tx(record[i]);
    for (uint8_t b : {0x00, 0x00, 0x00, 0x01, 0xFF}) w.tx(b);
    // The modem's time to reach its verdict comes after the last byte of the stream and must not
    // lower the efficiency.
    w.wait(300'000'000);
    w.rx(0x14);

    gevtrace::Analysis a = gevtrace::analyse(w.events());
    ASSERT_EQ(a.pauses.size(), 1u);
    EXPECT_EQ(a.pauses[0].bytes_after, 2);
    EXPECT_FALSE(a.pauses[0].held);
    EXPECT_EQ(a.pauses[0].stopped, still);
    ASSERT_EQ(a.transfers.size(), 1u);
    const gevtrace::Transfer& t = a.transfers[0];
    EXPECT_EQ(t.bytes, 26);
    EXPECT_EQ(t.records, 2);
    EXPECT_TRUE(t.complete);
    EXPECT_EQ(t.held, 50'000'000);
    // 26 bytes in 27 frames of line time (a frame is 86,805 ns, not the
    // 86,805.6 of 10 bits at 115,200: hence the margin).
    EXPECT_NEAR(t.efficiency, 26.0 / 27.0, 1e-5);
    EXPECT_EQ(a.outcome.code, 20);
    EXPECT_TRUE(a.outcome.known);
}

TEST(TraceAnalysis, XonAndXoffInTheHandshakeAreNoPauses) {
    Wire w;
    w.rate(Wire::kRate);
    for (uint8_t b : {0x1B, 0x2E, 0x56, 0x54, 0x4C, 0x42, 0x4F, 0x4F, 0x54, 0x0D}) w.tx(b);
    w.rx(0x13);  // line noise before the ready byte: thrown away by gev
    w.rx(0xA5);
    w.rate(19200);
    gevtrace::Analysis a = gevtrace::analyse(w.events());
    EXPECT_TRUE(a.pauses.empty());
    // The XOFF counts as a received byte of the wake-up, so rx is 2 with the ready byte, yet opens
    // no pause. The rate change then opens the second phase, the sync, where the trace stops
    // without an answer: status 15.
    ASSERT_EQ(a.phases.size(), 2u);
    EXPECT_EQ(a.phases[0].note, "ready A5");
    EXPECT_EQ(a.phases[0].rx, 2);
    EXPECT_EQ(a.outcome.code, 15);
    EXPECT_NE(a.outcome.text.find("no sync byte back"), std::string::npos) << a.outcome.text;
}

}  // namespace
