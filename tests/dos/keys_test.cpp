// Key services and break handling, in a child process started the way the
// program starts, on the virtual clock.

#include <string>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/pc.h"
#include "tests/support/process.h"

namespace {

using support::ChildSetup;
using support::Outcome;

constexpr char kClosedLine[] = "gev: standard input is closed; answering N\n";

// The start function handed to the child takes no arguments, so the entry to run travels through
// this global. It must be set before the child is started.
int (*program)(int, char**) = nullptr;  // what the child runs under dos::start

int start_program() {
    char name[] = "gev";
    char* argv[] = {name, nullptr};
    return dos::start(1, argv, program);
}

Outcome run_program(int (*entry)(int, char**), ChildSetup setup) {
    program = entry;
    // The setup is taken by value, so this addition stays out of the caller's copy.
    setup.env["GEV_CLOCK"] = "virtual";
    return support::run(setup, start_program, support::kChildMs);
}

ChildSetup piped(const std::string& input) {
    ChildSetup s;
    s.input = input;
    return s;
}

ChildSetup scripted(const std::string& keys) {
    ChildSetup s;
    s.env["GEV_KEYS"] = keys;
    return s;
}

// Set before each run that uses read_and_echo; the child works with the value it finds at its
// start.
int read_count = 0;  // keys the entry reads

int read_and_echo(int, char**) {
    for (int i = 0; i < read_count; ++i)
        dos::print_character(static_cast<uint8_t>(dos::read_key()));
    // A value other than 0 tells a normal return apart from a program ended by a break, which
    // exits with 0.
    return 5;
}

TEST(Keys, PipedBytesReachReadKeyInOrder) {
    std::string input;
    // The bytes run from '!' to 'H', all different and printable, so a lost or swapped key shows
    // in the output.
    for (int i = 0; i < 40; ++i) input += static_cast<char>('!' + i);  // more than the BIOS holds
    read_count = 40;
    Outcome r = run_program(read_and_echo, piped(input));
    EXPECT_EQ(r.out, input);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 5);
}

TEST(Keys, ClosedStandardInputAnswersN) {
    // One byte is piped but three keys are read: the first gives 'y', the other two find the input
    // closed and give 'N' each.
    read_count = 3;
    Outcome r = run_program(read_and_echo, piped("y"));
    EXPECT_EQ(r.out, "yNN");
    EXPECT_EQ(r.err, kClosedLine) << "said once";
    EXPECT_EQ(r.code, 5);
}

TEST(Keys, ScriptedKeysArriveAtTheirTimes) {
    read_count = 3;
    Outcome r = run_program(read_and_echo, scripted("0.5=Y 2=x 2.5=enter"));
    EXPECT_EQ(r.out, "Yx\r");
    EXPECT_EQ(r.err, "");
}

// The count tells whether the first look already found a key, in which case the text ends in
// "none".
int poll_then_read(int, char**) {
    int polls = 0;
    while (!dos::key_waiting()) ++polls;
    dos::print_formatted("%c after %s", dos::read_key(), polls > 0 ? "polling" : "none");
    return 0;
}

TEST(Keys, PollingSeesTheClosedKeyboardAsAKey) {
    Outcome r = run_program(poll_then_read, piped(""));
    // Only the key is compared, since either ending of the text is acceptable here.
    EXPECT_EQ(r.out.substr(0, 1), "N");
    EXPECT_EQ(r.err, kClosedLine);
    EXPECT_EQ(r.code, 0);
}

TEST(Keys, PollingLetsVirtualTimePass) {
    // The key is due 3 s in: a polling loop that did not halt would never see it.
    Outcome r = run_program(poll_then_read, scripted("3=k"));
    EXPECT_EQ(r.out, "k after polling");
    EXPECT_FALSE(r.timed_out);
}

int breaks = 0;

// Empties the keyboard as a break handler might. It returns only if key_waiting turns false at
// some point, even when closed input is reported as a key. The result 1 lets the program go on.
int drain_handler() {
    breaks = breaks + 1;
    while (dos::key_waiting()) dos::read_key();
    return 1;
}

int read_with_handler(int, char**) {
    dos::install_break_handler(drain_handler);
    // The break arrives inside this call: the handler runs, and the same call then goes on to
    // return the next key.
    int key = dos::read_key();
    dos::print_formatted("%c breaks=%d", key, breaks);
    return 0;
}

TEST(Break, HandlerIsCalledAndTheProgramGoesOn) {
    Outcome r = run_program(read_with_handler, scripted("0.5=^C 1=y"));
    EXPECT_EQ(r.out, "y breaks=1");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
}

TEST(Break, CtrlBreakIsABreakToo) {
    Outcome r = run_program(read_with_handler, scripted("0.5=break 1=y"));
    EXPECT_EQ(r.out, "y breaks=1");
}

TEST(Break, DrainLoopEndsWithStandardInputClosed) {
    // Byte 3 is Ctrl-C, so a break can come through a pipe as well. Nothing follows it, so the
    // handler's loop and the read after it both meet the closed input.
    Outcome r = run_program(read_with_handler, piped("\x03"));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "N breaks=1");
    EXPECT_EQ(r.err, kClosedLine);
}

TEST(Break, DrainLoopEndsWithScriptedKeysDone) {
    Outcome r = run_program(read_with_handler, scripted("0.5=^C"));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "N breaks=1");
}

int stopping_handler() {
    return 0;
}

int read_with_stopping_handler(int, char**) {
    dos::install_break_handler(stopping_handler);
    dos::print_text("before ");
    dos::read_key();
    dos::print_text("after");
    // Never the expected exit code: a 9 would show that the read returned despite the break.
    return 9;
}

int read_without_handler(int, char**) {
    dos::print_text("before ");
    dos::read_key();
    dos::print_text("after");
    return 9;
}

TEST(Break, ZeroFromTheHandlerEndsTheProgram) {
    // The 'y' at one second would let the read return if the break were missed, and "after" would
    // then appear.
    Outcome r = run_program(read_with_stopping_handler, scripted("0.5=^C 1=y"));
    EXPECT_EQ(r.out, "before ") << "no ^C echo, nothing after";
    EXPECT_EQ(r.code, 0);
}

TEST(Break, NoHandlerEndsTheProgram) {
    Outcome r = run_program(read_without_handler, scripted("0.5=^C 1=y"));
    EXPECT_EQ(r.out, "before ");
    EXPECT_EQ(r.code, 0);
}

bool extended = false;

// Lets the break become due with only non-console DOS calls, then prints.
int break_during_file_calls(int, char**) {
    dos::install_break_handler(drain_handler);
    dos::break_checking(extended ? 1 : 0);
    // With extended checking off no call in this loop takes the break, so the limit of 100 rounds
    // is what ends it.
    for (int i = 0; i < 100 && breaks == 0; ++i) {
        pc::halt();
        // The file cannot exist, so there is nothing to close; the call matters only as a DOS call
        // that is not console output.
        dos::open_script("/nonexistent/vtl.cfg");
    }
    // The argument is evaluated before the call starts. A break taken by this very call therefore
    // still prints 0, and the next line prints 1.
    dos::print_formatted("%d", breaks);  // a console call: takes a break still pending
    dos::print_formatted(" then %d", breaks);
    return 0;
}

TEST(Break, ExtendedCheckingTakesItInEveryDosCall) {
    struct Case {
        bool extended;
        const char* out;
    };
    for (Case c : {Case{true, "1 then 1"}, Case{false, "0 then 1"}}) {
        SCOPED_TRACE(c.extended);
        extended = c.extended;
        Outcome r = run_program(break_during_file_calls, scripted("0.3=^C"));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, 0);
    }
}

}  // namespace
