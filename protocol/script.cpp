// The configuration script (vtl.cfg): each line sent to the new firmware, its answer echoed.
#include "console/console.h"
#include "console/progress.h"
#include "console/status.h"
#include "platform/pc.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace {

// BIOS ticks, 54.9 ms each.
constexpr uint16_t kScriptTicks = 252;     // 13.8 s: the budget from the reset pause on
constexpr uint16_t kResetPauseTicks = 72;  // 3.95 s for the new firmware to start
constexpr uint16_t kStepTicks = 180;       // 9.9 s: the budget again after each answer
constexpr uint16_t kFirstAnswerTicks = 9;  // 0.49 s of silence: no answer
constexpr uint16_t kAnswerGapTicks = 18;   // 0.99 s of silence after a byte: the answer is over
constexpr int kLineLimit = 80;
constexpr char kCarriageReturn = 13;
// Fills the buffer before a read so that the terminator read_line writes is
// the last NUL in it: a NUL before that one came from the file.
constexpr char kUnread = '\x7F';

struct Line {
    char text[kLineLimit];
    int read;  // characters read_line took from the file
};

bool read_script_line(dos::File* file, Line* line) {
    for (char& c : line->text) c = kUnread;
    if (dos::read_line(line->text, kLineLimit, file) == nullptr) return false;
    int last_nul = kLineLimit - 1;
    while (last_nul > 0 && line->text[last_nul] != '\0') --last_nul;
    line->read = last_nul;
    return true;
}

// Offers each character until send_byte takes it; stops offering once the
// time-out countdown has run out. The script runs under XON/XOFF, and XON
// restarts nothing by itself: the waits keep the transmitter going.
void send_characters(const char* text, int count) {
    for (int i = 0; i < count && timeout_countdown != 0; ++i) {
        while (send_byte(static_cast<uint8_t>(text[i])) == kNotTaken && timeout_countdown != 0) {
            tx_start();
            pc::halt();
        }
    }
}

// A line ends in one carriage return in place of its newline. A line without
// a newline goes as it is (a long line's next part follows), unless the file
// ends there. A NUL ends what is sent, and a carriage return follows.
void send_line(Line* line, bool last) {
    int n = text_length(line->text);
    bool has_nul = n < line->read;
    bool has_newline = n > 0 && line->text[n - 1] == '\n';
    if (has_nul) {
        send_characters(line->text, n);
    } else if (has_newline) {
        send_characters(line->text, n - 1);
    } else {
        send_characters(line->text, n);
        if (!last) return;
    }
    const char cr = kCarriageReturn;
    send_characters(&cr, 1);
}

// Echoes the modem's answer: over after 9 ticks of silence at first, then 18
// after each byte.
void echo_answer() {
    interval_countdown = kFirstAnswerTicks;
    while (timeout_countdown != 0) {
        uint8_t b;
        while (get_byte(&b) != kNoByte && interval_countdown != 0) {
            print_character(b);
            interval_countdown = kAnswerGapTicks;
            timeout_countdown = kStepTicks;
        }
        if (interval_countdown == 0) {
            timeout_countdown = kStepTicks;
            return;
        }
        tx_start();  // the line's last bytes, should an XOFF have stopped them
        pc::halt();
    }
}

}  // namespace

void config_script() {
    dos::File* file = dos::open_script("vtl.cfg");
    if (file == nullptr) return;
    progress_stage("script", 2);
    print_line("\nWAITING FOR MODEM TO RESET...");
    timeout_countdown = kScriptTicks;
    delay_countdown = kResetPauseTicks;
    while (delay_countdown != 0) pc::halt();
    print_line("Now running configuration file...\n");

    // One line of look-ahead tells the file's last line apart.
    static Line lines[2];
    Line* current = &lines[0];
    Line* next = &lines[1];
    bool have = read_script_line(file, current);
    while (have && timeout_countdown != 0) {
        bool have_next = read_script_line(file, next);
        send_line(current, !have_next);
        echo_answer();
        Line* t = current;
        current = next;
        next = t;
        have = have_next;
    }
    dos::close_file(file);
}
