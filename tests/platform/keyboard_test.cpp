// The 8042, the BIOS keyboard handler and buffer, break requests, and keys
// from a host descriptor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/emu.h"
#include "platform/pc.h"

namespace {

using emu::kSecond;

// Types keys into an emulated PC and checks where they end up: as words in the BIOS buffer, as
// break requests, at port 60h for a program's own handler. Keys are queued on the machine and
// arrive as the virtual clock runs, so a test types, calls run_for and then looks. Keys left in
// the buffer hold back later ones and keep the keyboard from counting as closed.
constexpr emu::Nanos kMillisecond = 1'000'000;

class Keyboard : public ::testing::Test {
  protected:
    void run_for(emu::Nanos span) { machine.run_until(machine.now() + span); }
    void type(const std::string& text) {
        for (char c : text) machine.type(emu::Key{static_cast<uint8_t>(c), false});
    }
    std::string take_all() {
        // Keeps the ASCII half of the word and drops the scan code in the high byte: 0x1E61
        // becomes 'a'. It stops at an empty buffer, so keys still waiting for room need another
        // run_for and a second call.
        std::string s;
        while (machine.bios_key_available()) s += static_cast<char>(machine.bios_take_key() & 0xFF);
        return s;
    }
    emu::Machine machine;
};

TEST_F(Keyboard, KeyReachesTheBiosBufferWithItsScanCode) {
    struct Row {
        emu::Key key;
        uint16_t word;
    };
    const Row rows[] = {
        {{'a', false}, 0x1E61}, {{'Y', false}, 0x1559}, {{'n', false}, 0x316E},
        {{'1', false}, 0x0231}, {{'0', false}, 0x0B30}, {{'\r', false}, 0x1C0D},
        {{27, false}, 0x011B},  {{' ', false}, 0x3920}, {{'/', false}, 0x002F},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key.ascii);
        machine.type(row.key);
        run_for(10 * kMillisecond);
        ASSERT_EQ(machine.bios_keys(), 1);
        EXPECT_EQ(machine.bios_take_key(), row.word);
        EXPECT_EQ(machine.bios_keys(), 0);
    }
}

TEST_F(Keyboard, EmptyBufferGivesNoKey) {
    EXPECT_FALSE(machine.bios_key_available());
    EXPECT_EQ(machine.bios_take_key(), 0);
}

TEST_F(Keyboard, KeysTypedAheadWaitForRoomInsteadOfBeingLost) {
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789";
    type(text);
    run_for(kSecond);
    EXPECT_EQ(machine.bios_keys(), 16);  // the buffer is full; the rest wait
    std::string got;
    // 36 keys through a 16-key buffer take several rounds: 16, 16 and then 4 if a second refills
    // it. Without the check for an empty part, a lost key would keep this loop running for good.
    while (got.size() < text.size()) {
        std::string part = take_all();
        ASSERT_FALSE(part.empty());
        got += part;
        run_for(kSecond);
    }
    EXPECT_EQ(got, text);
}

TEST_F(Keyboard, FullBiosBufferDropsAKeyThatReachesTheHandler) {
    // A program's handler that passes every key on to the BIOS: the 8042
    // no longer waits for room, so the BIOS has to drop what does not fit.
    static pc::Handler bios;
    bios = pc::get_vector(0x09);
    pc::set_vector(0x09, [] { pc::chain(bios); });
    type("abcdefghijklmnopqrst");
    run_for(kSecond);
    EXPECT_EQ(machine.bios_keys(), 16);
    EXPECT_EQ(take_all(), "abcdefghijklmnop");
    // The last four of the 20 keys, q to t, are gone and not merely waiting: the buffer now has
    // room, yet another second brings none in.
    run_for(kSecond);
    EXPECT_EQ(machine.bios_keys(), 0);
}

TEST_F(Keyboard, CtrlCAndCtrlBreakBecomeBreakRequestsNotKeys) {
    machine.type({'x', false});
    machine.type({3, false});
    machine.type({0, true});
    machine.type({'y', false});
    run_for(kSecond);
    EXPECT_EQ(take_all(), "xy");
    // Requests are counted, not merged into one flag: Ctrl-C (ASCII 3) and Ctrl-Break give one
    // each, and the third call finds none.
    EXPECT_TRUE(machine.take_break_request());
    EXPECT_TRUE(machine.take_break_request());
    EXPECT_FALSE(machine.take_break_request());
}

int own_keys = 0;
uint8_t own_last = 0;
void own_keyboard_isr() {
    // Bit 0 says a byte is waiting, and reading port 60h takes it. The end of interrupt goes out
    // either way, or IRQ 1 would stay in service and hold back the next key.
    if (pc::in(0x64) & 1) {
        own_last = pc::in(0x60);
        own_keys = own_keys + 1;
    }
    pc::out(0x20, 0x20);
}

TEST_F(Keyboard, ProgramHandlerOnVector9TakesEveryKeyAwayFromTheBios) {
    own_keys = 0;
    pc::Handler bios = pc::get_vector(0x09);
    pc::set_vector(0x09, own_keyboard_isr);
    type("q");
    machine.type({3, false});
    type("abcdefghijklmnopqrstuvwxyz");  // more than the BIOS buffer holds
    run_for(kSecond);
    // q, Ctrl-C and 26 letters make 28, one byte a key. Ctrl-C is a plain key here, since the BIOS
    // handler that makes it a break request does not run.
    EXPECT_EQ(own_keys, 28);
    EXPECT_EQ(own_last, 0x2C);  // z
    EXPECT_EQ(machine.bios_keys(), 0);
    EXPECT_FALSE(machine.take_break_request());
    pc::set_vector(0x09, bios);
    type("k");
    run_for(kSecond);
    EXPECT_EQ(take_all(), "k");
}

TEST_F(Keyboard, StatusBitZeroShowsAByteWaitingAtPort60) {
    pc::out(0x21, 0xFE);  // IRQ 1 masked: the byte waits for the program
    machine.type({'z', false});
    run_for(10 * kMillisecond);
    EXPECT_EQ(pc::in(0x64) & 1, 1);
    EXPECT_EQ(machine.pic_requests() & 0x02, 0x02);
    EXPECT_EQ(pc::in(0x60), 0x2C);
    EXPECT_EQ(pc::in(0x64) & 1, 0);
    EXPECT_EQ(machine.pic_requests() & 0x02, 0);  // the request went with the byte
    // Opens IRQ 1 again; the byte has been read already, so no interrupt is left to bring z to the
    // BIOS.
    pc::out(0x21, 0xFC);
    run_for(10 * kMillisecond);
    EXPECT_EQ(machine.bios_keys(), 0);
}

TEST_F(Keyboard, ScriptedKeysArriveAtTheirTimes) {
    machine.type_at(2 * kSecond, {'b', false});
    machine.type_at(1 * kSecond, {'a', false});
    machine.run_until(kSecond - 1);
    EXPECT_EQ(machine.bios_keys(), 0);
    machine.run_until(kSecond + 10 * kMillisecond);
    EXPECT_EQ(take_all(), "a");
    machine.run_until(2 * kSecond + 10 * kMillisecond);
    EXPECT_EQ(take_all(), "b");
}

TEST_F(Keyboard, BytesFromAHostDescriptorBecomeKeysAndItsEndClosesTheKeyboard) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char text[] = "yes\x03n";
    ASSERT_EQ(write(fds[1], text, 5), 5);
    // With the write end closed, the reader meets end of file after the five bytes.
    close(fds[1]);
    machine.keyboard_from(fds[0]);
    EXPECT_FALSE(machine.keyboard_closed());
    run_for(kSecond);
    EXPECT_EQ(machine.bios_keys(), 4);
    EXPECT_TRUE(machine.take_break_request());
    EXPECT_FALSE(machine.keyboard_closed());  // keys still in the buffer
    EXPECT_EQ(take_all(), "yesn");
    run_for(kSecond);
    EXPECT_TRUE(machine.keyboard_closed());
    close(fds[0]);
}

TEST_F(Keyboard, NoSourceMeansClosedOnceScriptedKeysAreUsed) {
    EXPECT_FALSE(machine.keyboard_closed());  // no source named yet
    machine.keyboard_from(-1);
    machine.type_at(kSecond, {'a', false});
    // Closed needs no scripted key still to come and an empty buffer as well: here the key is due,
    // at two seconds it sits in the buffer, and taking it closes the keyboard.
    EXPECT_FALSE(machine.keyboard_closed());
    machine.run_until(2 * kSecond);
    EXPECT_FALSE(machine.keyboard_closed());
    EXPECT_EQ(take_all(), "a");
    EXPECT_TRUE(machine.keyboard_closed());
}

}  // namespace
