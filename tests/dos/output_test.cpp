// Console output and the text screen: byte conversion, the virtual cursor
// on a pipe, and the ANSI sequences on a terminal.

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/dos/hostside.h"
#include "platform/emu.h"

namespace {

// Standard output moved to a pipe (or a given descriptor) for one test.
class Capture {
  public:
    // The present output is saved before it is replaced, and the console is reset after the
    // switch, because the tests count on starting at column 1 of the new target. A descriptor
    // passed in stays the caller's to close; a pipe made here is closed by this class.
    explicit Capture(int target = -1) {
        saved_ = dup(STDOUT_FILENO);
        if (target < 0) {
            int p[2];
            // Nothing reads this pipe until take is called, so a test's whole output has to fit in
            // the pipe's buffer.
            if (pipe(p) != 0) abort();
            read_ = p[0];
            target = p[1];
            owned_ = p[1];
        }
        dup2(target, STDOUT_FILENO);
        dos::hostside::console_reset();
    }
    ~Capture() { restore(); }
    // Everything written so far; standard output is back afterwards.
    std::string take() {
        // Comes first because it closes the write ends held here, so that the loop below can reach
        // the end of the data.
        restore();
        std::string out;
        // With a descriptor passed in there is nothing to read back; the terminal tests use take
        // only to put standard output back and read the text from the master side.
        if (read_ < 0) return out;
        // Should another copy of the write end still be open, the loop stops when the pipe is
        // empty instead of blocking.
        fcntl(read_, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        ssize_t n;
        while ((n = read(read_, buffer, sizeof buffer)) > 0) out.append(buffer, n);
        close(read_);
        read_ = -1;
        return out;
    }

  private:
    void restore() {
        // Runs from take and again from the destructor; the second time there is nothing left to
        // undo.
        if (saved_ < 0) return;
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        if (owned_ >= 0) close(owned_);
        owned_ = -1;
    }
    int saved_ = -1;
    int read_ = -1;
    int owned_ = -1;
};

class Output : public ::testing::Test {
  protected:
    emu::Machine machine_;  // the services look for a break on it
};

// A code page 437 byte and the UTF-8 text it must turn into.
struct Glyph {
    uint8_t code;
    const char* utf8;
};

TEST_F(Output, UpperHalfGoesOutAsUtf8) {
    const Glyph glyphs[] = {
        {128, "\u00C7"}, {155, "\u00A2"}, {158, "\u20A7"}, {176, "\u2591"}, {177, "\u2592"},
        {178, "\u2593"}, {196, "\u2500"}, {201, "\u2554"}, {219, "\u2588"}, {223, "\u2580"},
        {224, "\u03B1"}, {227, "\u03C0"}, {248, "\u00B0"}, {254, "\u25A0"}, {255, "\u00A0"},
    };
    for (const Glyph& g : glyphs) {
        SCOPED_TRACE(static_cast<int>(g.code));
        Capture capture;
        dos::print_character(g.code);
        EXPECT_EQ(capture.take(), g.utf8);
    }
}

TEST_F(Output, EveryUpperHalfByteIsOneValidCharacter) {
    for (int c = 128; c < 256; ++c) {
        SCOPED_TRACE(c);
        char bytes[3];
        int n = dos::hostside::cp437_to_utf8(static_cast<uint8_t>(c), bytes);
        ASSERT_GE(n, 2);
        ASSERT_LE(n, 3);
        uint8_t lead = static_cast<uint8_t>(bytes[0]);
        // The first byte announces the length: 110 in its top bits means two bytes, 1110 means
        // three. For U+2588 the bytes are E2 96 88, and E2 shifted right by 4 is E, so 3 is
        // expected. Any other lead gives 0, which cannot equal a length of 2 or 3.
        EXPECT_EQ(lead >> 5 == 0x6 ? 2 : (lead >> 4 == 0xE ? 3 : 0), n);
        // Each further byte must start with the bits 10, as 96 hex does: shifted right by 6 it is
        // 2.
        for (int i = 1; i < n; ++i) EXPECT_EQ(static_cast<uint8_t>(bytes[i]) >> 6, 2);
    }
}

TEST_F(Output, LowerHalfPassesUnchanged) {
    Capture capture;
    std::string all;
    // Includes the control characters, such as backspace, line feed and escape, which must go out
    // as they are. Zero is left out.
    for (int c = 1; c < 128; ++c) {
        dos::print_character(static_cast<uint8_t>(c));
        all += static_cast<char>(c);
    }
    EXPECT_EQ(capture.take(), all);
}

TEST_F(Output, NewlineIsALineFeedAloneAndCarriageReturnPasses) {
    Capture capture;
    dos::print_line("one");
    dos::print_text("two\r\n");
    dos::print_character('\n');
    // A line feed gains no carriage return on its way out, and one that the program prints itself
    // is kept.
    EXPECT_EQ(capture.take(), "one\ntwo\r\n\n");
}

TEST_F(Output, BackspaceIsWrittenAndMovesTheCursorBack) {
    Capture capture;
    dos::print_text("ab");
    dos::print_character(8);
    // Two letters leave the cursor in column 3, and the backspace takes it to 2. The pipe still
    // gets the byte itself, and the 'b' already written stays.
    EXPECT_EQ(dos::hostside::console_column(), 2);
    dos::print_character('c');
    EXPECT_EQ(capture.take(), "ab\bc");
}

TEST_F(Output, DirectCharacterKeepsItsPlaceInTheStream) {
    Capture capture;
    dos::print_text("[");
    // Takes a different route from the text around it, so any buffering must not let one overtake
    // the other.
    dos::direct_character(219);
    dos::print_text("]");
    EXPECT_EQ(capture.take(), "[\u2588]");
}

// The call is wrapped in a function because each case passes arguments of other types and counts.
struct Formatted {
    const char* name;
    std::string (*print)();
    const char* expected;
};

template <typename... Args>
std::string formatted(const char* format, Args... args) {
    Capture capture;
    dos::print_formatted(format, args...);
    return capture.take();
}

TEST_F(Output, FormattedPlaceholders) {
    const Formatted cases[] = {
        {"%1d", [] { return formatted("Version %1d.%1d\n", 1, 7); }, "Version 1.7\n"},
        {"%2d", [] { return formatted("COM Port   :%2d\n", 2); }, "COM Port   : 2\n"},
        {"%02d", [] { return formatted("ERROR(%02d) x", 4); }, "ERROR(04) x"},
        {"%3X narrow", [] { return formatted("0x%3X", 0x80); }, "0x 80"},
        {"%3X wide", [] { return formatted("0x%3X", 0x1000); }, "0x1000"},
        {"%3X default", [] { return formatted("0x%3X", 0x2F8); }, "0x2F8"},
        {"%ld", [] { return formatted("%ld bps", 115200L); }, "115200 bps"},
        {"%s", [] { return formatted("[%s]", "text"); }, "[text]"},
        {"%c", [] { return formatted("%c%c", 'Y', 'N'); }, "YN"},
        {"cp437 in text", [] { return formatted("%s", "\xB0\xDB"); }, "\u2591\u2588"},
    };
    // The widths are minimums: 0x80 is padded to three places with a blank, while 0x1000 keeps all
    // four digits. Converted text also goes through the code page, so two bytes from %s come out
    // as two block characters.
    for (const Formatted& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.print(), c.expected);
    }
}

TEST_F(Output, FormattedTextLongerThanALineIsWhole) {
    // Far longer than a screen line, so a formatter with a small fixed buffer would cut it or
    // overrun.
    std::string long_text(3000, 'x');
    EXPECT_EQ(formatted("<%s>", long_text.c_str()), "<" + long_text + ">");
}

TEST_F(Output, PipeMoveToLaterRowsWritesNewlinesThenBlanks) {
    Capture capture;
    dos::clear_screen();
    // Column comes first, then row, both counted from 1: column 20 takes 19 blanks. Going from row
    // 2 to row 4 later takes two line breaks and then 7 blanks for column 8.
    dos::move_cursor(20, 1);
    dos::screen_text("title");
    dos::move_cursor(33, 2);
    dos::screen_text("v");
    dos::move_cursor(8, 4);
    dos::screen_text("c");
    EXPECT_EQ(capture.take(), std::string(19, ' ') + "title\n" + std::string(32, ' ') + "v\n\n" +
                                  std::string(7, ' ') + "c");
}

TEST_F(Output, PipeMoveOnTheSameRowOnlyGoesForward) {
    Capture capture;
    dos::print_text("abc");
    // After "abc" the cursor is in column 4, so two blanks bring it to 6. The 'x' moves it to 7,
    // where the next move has nothing to write.
    dos::move_cursor(6, 1);
    dos::screen_character('x');
    EXPECT_EQ(dos::hostside::console_column(), 7);
    dos::move_cursor(7, 1);  // already there
    dos::screen_character('y');
    EXPECT_EQ(capture.take(), "abc  xy");
}

TEST_F(Output, PipeMoveBackStartsAFreshLine) {
    Capture capture;
    dos::print_text("abcdef");
    // A pipe cannot go back from column 7 to 3, so a new line is begun and padded with two blanks.
    // The row still counts as 1, the one the program asked for.
    dos::move_cursor(3, 1);
    dos::screen_character('x');
    EXPECT_EQ(dos::hostside::console_row(), 1);
    EXPECT_EQ(capture.take(), "abcdef\n  x");
}

TEST_F(Output, PipeClearScreenEndsAnOpenLineOnly) {
    Capture capture;
    dos::clear_screen();  // at column 1: nothing
    dos::print_text("text");
    // The open line is ended so that the next text does not run on from it; the cursor then counts
    // as being in the top left corner.
    dos::clear_screen();
    EXPECT_EQ(dos::hostside::console_column(), 1);
    EXPECT_EQ(dos::hostside::console_row(), 1);
    dos::print_line("next");
    dos::clear_screen();  // back at column 1 after the newline
    EXPECT_EQ(capture.take(), "text\nnext\n");
}

TEST_F(Output, PipeGetsNoEscapeSequences) {
    Capture capture;
    dos::cursor_shape(dos::Cursor::hidden);
    dos::text_attribute(0x5B);
    dos::text_background(0);
    dos::clear_screen();
    dos::screen_text("a");
    dos::cursor_shape(dos::Cursor::normal);
    dos::restore_text_mode();
    // The clean-up at the program's end must be as silent on a pipe as the screen calls before it.
    dos::hostside::console_restore();
    EXPECT_EQ(capture.take(), "a");
}

TEST_F(Output, TextBackgroundKeepsTheForeground) {
    Capture capture;
    dos::text_attribute(0x5B);
    // The background is the upper half of the attribute and the foreground the lower: 5B with
    // background 0 becomes 0B, and with 4 it becomes 4B.
    dos::text_background(0);
    EXPECT_EQ(dos::hostside::console_attribute(), 0x0B);
    dos::text_background(4);
    EXPECT_EQ(dos::hostside::console_attribute(), 0x4B);
    dos::restore_text_mode();
    EXPECT_EQ(dos::hostside::console_attribute(), 0x07);
    capture.take();
}

// Standard output on a pseudo-terminal whose slave passes bytes unchanged.
class TerminalOutput : public Output {
  protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        termios t;
        tcgetattr(slave_, &t);
        // Without raw mode the terminal would turn a line feed into carriage return and line feed,
        // and the bytes read from the master would differ from those written.
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        // Lets drain stop once no bytes are left; the slave is still open then, so a blocking read
        // would wait for more.
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        close(slave_);
        close(master_);
    }
    std::string drain() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = read(master_, buffer, sizeof buffer)) > 0) out.append(buffer, n);
        return out;
    }
    int master_ = -1;
    int slave_ = -1;
};

struct Sequence {
    const char* name;
    void (*act)();
    const char* expected;
};

TEST_F(TerminalOutput, ScreenServicesAreAnsiSequences) {
    // The PC counts blue as 1 and red as 4, ANSI the other way round, so the outer two of the
    // three colour bits change places: attribute 31 is blue on cyan, 34 and 46. Foreground bit 8
    // selects the bright range from 90, so B gives 96. The top bit of the attribute adds ;5 for
    // blinking. Attribute 07 is sent as a plain reset instead of as colours.
    const Sequence cases[] = {
        {"cursor hidden", [] { dos::cursor_shape(dos::Cursor::hidden); }, "\x1b[?25l"},
        {"cursor normal", [] { dos::cursor_shape(dos::Cursor::normal); }, "\x1b[?25h"},
        {"move", [] { dos::move_cursor(33, 2); }, "\x1b[2;33H"},
        {"light cyan on magenta", [] { dos::text_attribute(0x5B); }, "\x1b[0;96;45m"},
        {"white on red", [] { dos::text_attribute(0x4F); }, "\x1b[0;97;41m"},
        {"yellow on black", [] { dos::text_attribute(0x0E); }, "\x1b[0;93;40m"},
        {"green on black", [] { dos::text_attribute(0x02); }, "\x1b[0;32;40m"},
        {"light red on black", [] { dos::text_attribute(0x0C); }, "\x1b[0;91;40m"},
        {"blue on cyan", [] { dos::text_attribute(0x31); }, "\x1b[0;34;46m"},
        {"brown on light grey", [] { dos::text_attribute(0x76); }, "\x1b[0;33;47m"},
        {"blinking grey", [] { dos::text_attribute(0x87); }, "\x1b[0;37;40;5m"},
        {"clear in the attribute",
         [] {
             dos::text_attribute(0x1F);
             // The colours must be sent before the clear, since the terminal fills the screen with
             // the current ones.
             dos::clear_screen();
         },
         "\x1b[0;97;44m\x1b[2J\x1b[H"},
        {"clear in the normal attribute", [] { dos::clear_screen(); }, "\x1b[2J\x1b[H"},
        {"normal is the terminal's own colours",
         [] {
             dos::text_attribute(0x4F);
             dos::text_attribute(0x07);
         },
         "\x1b[0;97;41m\x1b[0m"},
        {"background alone",
         [] {
             dos::text_attribute(0x0E);
             // The whole attribute is sent again with the foreground kept, because each sequence
             // starts with a reset.
             dos::text_background(1);
         },
         "\x1b[0;93;40m\x1b[0;93;44m"},
        {"restore", [] { dos::restore_text_mode(); }, "\x1b[0m\x1b[?25h"},
    };
    for (const Sequence& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture(slave_);
        // Otherwise the pipe behaviour would be tested and no sequence would appear.
        ASSERT_TRUE(dos::hostside::console_is_terminal());
        c.act();
        capture.take();
        EXPECT_EQ(drain(), c.expected);
    }
}

TEST_F(TerminalOutput, ScreenTextGoesOutAtTheCursor) {
    Capture capture(slave_);
    dos::move_cursor(2, 25);
    // The sequence names the row before the column, the reverse of move_cursor: column 2 of row 25
    // is 25;2.
    dos::screen_text("Hit \xDB");
    capture.take();
    EXPECT_EQ(drain(), "\x1b[25;2HHit \u2588");
}

// The act stands for the program and console_restore for its end. A program that changed nothing
// leaves the terminal untouched, and one that has already restored the mode gets no second
// restore.
TEST_F(TerminalOutput, EndUndoesOnlyWhatTheProgramChanged) {
    const Sequence cases[] = {
        {"nothing changed", [] {}, ""},
        {"cursor hidden", [] { dos::cursor_shape(dos::Cursor::hidden); },
         "\x1b[?25l\x1b[0m\x1b[?25h"},
        {"colours", [] { dos::text_attribute(0x1F); }, "\x1b[0;97;44m\x1b[0m\x1b[?25h"},
        {"already restored",
         [] {
             dos::text_attribute(0x1F);
             dos::restore_text_mode();
         },
         "\x1b[0;97;44m\x1b[0m\x1b[?25h"},
    };
    for (const Sequence& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture(slave_);
        c.act();
        dos::hostside::console_restore();
        capture.take();
        EXPECT_EQ(drain(), c.expected);
    }
}

}  // namespace
