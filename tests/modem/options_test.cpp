// The modem model's option text: defaults, each accepted item, each refusal's message.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "modem/model.h"
#include "modem/modem.h"

namespace {

using modem::Download;
using modem::FaultKind;
using modem::Options;

// Runs option text through modem::parse_options and checks the Options it fills or the message it
// leaves. Accepted texts sit in a table with a callback that looks at the parsed fields; refused
// texts sit in a table with the exact message, and go through modem::make as well, which must give
// the same one. The last two tests go on to the built model: that it carries the parsed options,
// and that its flow levels follow the buffer size. Each parse starts from a fresh Options, so
// defaults and earlier faults can't blur a result.
TEST(ModemOptions, EmptyTextGivesTheDefaults) {
    Options o;
    std::string error;
    ASSERT_TRUE(modem::parse_options("", o, error)) << error;
    EXPECT_EQ(o.country, 2);
    EXPECT_EQ(o.platform, 13);
    EXPECT_EQ(o.byte3, 0);
    EXPECT_EQ(o.byte4, 0x17);
    EXPECT_EQ(o.ready, 0xA5);
    // Times are held in nanoseconds, whatever unit the text uses: this default is 1 ms.
    EXPECT_EQ(o.turnaround, 1'000'000);
    EXPECT_EQ(o.sync_wait, 300'000'000);
    EXPECT_EQ(o.id_delay, 50'000'000);
    EXPECT_EQ(o.erase_start, 5'000'000);
    // Three seconds in nanoseconds is past the range of a signed 32-bit integer, so the time
    // fields have to be wider than that.
    EXPECT_EQ(o.erase, 3'000'000'000);
    // The text gives program and record in microseconds, but they are stored in nanoseconds too:
    // 20 us here, 50 us for record.
    EXPECT_EQ(o.program, 20'000);
    EXPECT_EQ(o.record, 50'000);
    EXPECT_EQ(o.crc_time, 300'000'000);
    EXPECT_EQ(o.reset, 500'000'000);
    EXPECT_EQ(o.code_reset, 2'000'000'000);
    EXPECT_EQ(o.gap, 2'000'000'000);
    EXPECT_EQ(o.buffer, 1024u);
    EXPECT_EQ(o.target, Download::loader);
    EXPECT_TRUE(o.faults.empty());
    EXPECT_TRUE(o.flash_file.empty());
    EXPECT_EQ(o.ber, 0.0);
    EXPECT_EQ(o.seed, 1u);
}

// One accepted text and the checks to run on its result. The check is called only once the parse
// has succeeded, so it may rely on filled fields.
struct Good {
    const char* text;
    std::function<void(const Options&)> check;
};

// Besides plain values the table covers the forms the grammar allows: hex with either letter case,
// fractions, exponents for ber, limits that are themselves accepted, and empty items, since
// "::country=3:" parses as if the extra colons weren't there.
TEST(ModemOptions, AcceptedTextsSetTheirFields) {
    const Good cases[] = {
        {"country=5:platform=0x0E:byte3=1:byte4=255:ready=0x3c",
         [](const Options& o) {
             EXPECT_EQ(o.country, 5);
             // 0x0E in the text: number options take hex as well as decimal.
             EXPECT_EQ(o.platform, 14);
             EXPECT_EQ(o.byte3, 1);
             EXPECT_EQ(o.byte4, 255);
             EXPECT_EQ(o.ready, 0x3C);
         }},
        {"erase=1.5:crc-time=0.25:reset=0:gap=10:code-reset=3:turnaround=0.002",
         [](const Options& o) {
             // 1.5 s has to come out as exactly 1'500'000'000 ns; the comparison leaves no room
             // for rounding.
             EXPECT_EQ(o.erase, 1'500'000'000);
             EXPECT_EQ(o.crc_time, 250'000'000);
             EXPECT_EQ(o.reset, 0);
             EXPECT_EQ(o.gap, 10'000'000'000);
             EXPECT_EQ(o.code_reset, 3'000'000'000);
             EXPECT_EQ(o.turnaround, 2'000'000);
         }},
        {"sync-wait=0.2:id-delay=0:erase-start=.01:erase=3600",
         [](const Options& o) {
             EXPECT_EQ(o.sync_wait, 200'000'000);
             EXPECT_EQ(o.id_delay, 0);
             // A fraction may lack its leading digit, so .01 is 10 ms. A lone "." is refused in
             // the table further down.
             EXPECT_EQ(o.erase_start, 10'000'000);
             // 3600 s is the top of the range and still accepted; 3600.5 is not.
             EXPECT_EQ(o.erase, 3600 * emu::kSecond);
         }},
        {"program=2000:record=7.5:buffer=64",
         [](const Options& o) {
             // 2000 us times 1'000 gives 2'000'000 ns; 7.5 us in the same way gives 7'500, so
             // microseconds take fractions too.
             EXPECT_EQ(o.program, 2'000'000);
             EXPECT_EQ(o.record, 7'500);
             EXPECT_EQ(o.buffer, 64u);
         }},
        {"target=code:fault=silent:fault=bad-checksum@3:fault=status=99@12:fault=verdict=0x19",
         [](const Options& o) {
             EXPECT_EQ(o.target, Download::code);
             // Faults add up in the order of the text. The count is asserted first because the
             // lines below index the vector and would read past its end if it were short.
             ASSERT_EQ(o.faults.size(), 4u);
             EXPECT_EQ(o.faults[0].kind, FaultKind::silent);
             EXPECT_EQ(o.faults[1].kind, FaultKind::bad_checksum);
             EXPECT_EQ(o.faults[1].at, 3u);
             EXPECT_EQ(o.faults[2].kind, FaultKind::status);
             // "status=99@12" splits into the value 99 after the second '=' and the position 12
             // after '@'. Verdict takes a value alone, bad-checksum a position alone.
             EXPECT_EQ(o.faults[2].value, 99);
             EXPECT_EQ(o.faults[2].at, 12u);
             EXPECT_EQ(o.faults[3].kind, FaultKind::verdict);
             EXPECT_EQ(o.faults[3].value, 0x19);
         }},
        {"fault=noise@7:fault=garbage@8:fault=xoff-held@9:fault=write-error@10:"
         "fault=bad-voltage@11:fault=gap-timeout@12",
         [](const Options& o) {
             const FaultKind kinds[] = {FaultKind::noise,       FaultKind::garbage,
                                        FaultKind::xoff_held,   FaultKind::write_error,
                                        FaultKind::bad_voltage, FaultKind::gap_timeout};
             ASSERT_EQ(o.faults.size(), 6u);
             for (size_t i = 0; i < 6; i++) {
                 EXPECT_EQ(o.faults[i].kind, kinds[i]);
                 // The positions in the text run from 7 to 12 in table order, so a fault that took
                 // its neighbour's position would show.
                 EXPECT_EQ(o.faults[i].at, 7 + i);
             }
         }},
        {"fault=no-sync:fault=wrong-sync:fault=erase-error:fault=erase-hang:fault=erase-silent:"
         "fault=bad-crc:fault=silent-verdict",
         [](const Options& o) {
             // These kinds are written bare, with neither value nor position.
             const FaultKind kinds[] = {FaultKind::no_sync,       FaultKind::wrong_sync,
                                        FaultKind::erase_error,   FaultKind::erase_hang,
                                        FaultKind::erase_silent,  FaultKind::bad_crc,
                                        FaultKind::silent_verdict};
             ASSERT_EQ(o.faults.size(), 7u);
             for (size_t i = 0; i < 7; i++) EXPECT_EQ(o.faults[i].kind, kinds[i]);
         }},
        {"flash=/tmp/flash.bin:target=loader",
         [](const Options& o) {
             EXPECT_EQ(o.flash_file, "/tmp/flash.bin");
             EXPECT_EQ(o.target, Download::loader);
         }},
        {"::country=3:", [](const Options& o) { EXPECT_EQ(o.country, 3); }},
        {"ber=1e-4:seed=42",
         [](const Options& o) {
             // Compared for equality, not nearness: the parsed text must yield the same double as
             // the literal.
             EXPECT_EQ(o.ber, 1e-4);
             EXPECT_EQ(o.seed, 42u);
         }},
        {"ber=0.0005:seed=4294967295",
         [](const Options& o) {
             EXPECT_EQ(o.ber, 0.0005);
             // The largest 32-bit value is the top of the seed's range; one more is refused.
             EXPECT_EQ(o.seed, 4294967295u);
         }},
        {"ber=2.5E-6", [](const Options& o) { EXPECT_EQ(o.ber, 2.5e-6); }},
        {"ber=1e+0", [](const Options& o) { EXPECT_EQ(o.ber, 1.0); }},
        {"ber=0:seed=0x10",
         [](const Options& o) {
             EXPECT_EQ(o.ber, 0.0);
             EXPECT_EQ(o.seed, 16u);
         }},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.text);
        Options o;
        std::string error;
        // A failed assertion leaves the whole test, so a broken case also keeps the later ones
        // from running.
        ASSERT_TRUE(modem::parse_options(c.text, o, error)) << error;
        c.check(o);
    }
}

// A refused text and the complete message expected for it.
struct Bad {
    const char* text;
    const char* error;
};

TEST(ModemOptions, BadTextsAreRefusedWithOneClearLine) {
    // Near misses of the accepted forms. Seconds take no exponent (gap=1e3) though ber does, and
    // ber turns down inf, nan, hex floats and 1e-99999, which is too small for a double. A number
    // too long for any integer type gets the plain range message, as 256 does.
    const Bad cases[] = {
        {"colour=red", "unknown modem option 'colour'; see man vmodem"},
        {"country=2:colour", "unknown modem option 'colour'; see man vmodem"},
        {"country=256", "modem option country needs a number 0-255"},
        {"country", "modem option country needs a number 0-255"},
        {"country=", "modem option country needs a number 0-255"},
        {"country=-1", "modem option country needs a number 0-255"},
        {"platform=0x", "modem option platform needs a number 0-255"},
        {"byte3=12a", "modem option byte3 needs a number 0-255"},
        {"byte4=0x100", "modem option byte4 needs a number 0-255"},
        {"ready=99999999999999999999", "modem option ready needs a number 0-255"},
        {"erase=abc", "modem option erase needs seconds 0-3600 (e.g. 0.5)"},
        {"erase=-1", "modem option erase needs seconds 0-3600 (e.g. 0.5)"},
        {"erase=3600.5", "modem option erase needs seconds 0-3600 (e.g. 0.5)"},
        {"gap=1e3", "modem option gap needs seconds 0-3600 (e.g. 0.5)"},
        {"reset=.", "modem option reset needs seconds 0-3600 (e.g. 0.5)"},
        {"crc-time=1.2.3", "modem option crc-time needs seconds 0-3600 (e.g. 0.5)"},
        {"program=x", "modem option program needs microseconds 0-10000000"},
        {"record=10000001", "modem option record needs microseconds 0-10000000"},
        {"buffer=16", "modem option buffer needs a byte count 32-65536"},
        {"buffer=65537", "modem option buffer needs a byte count 32-65536"},
        {"target=both", "modem option target needs loader or code"},
        {"target", "modem option target needs loader or code"},
        {"fault=colour", "unknown modem fault 'colour'; see man vmodem"},
        {"fault=", "modem option fault needs a kind; see man vmodem"},
        {"fault=bad-checksum", "modem fault bad-checksum needs @N (N from 1)"},
        {"fault=noise@0", "modem fault noise needs @N (N from 1)"},
        {"fault=garbage@x", "modem fault garbage needs @N (N from 1)"},
        {"fault=xoff-held=3", "modem fault xoff-held needs @N (N from 1)"},
        {"fault=status=300@2", "modem fault status needs =V@N (V 0-255, N from 1)"},
        {"fault=status=3", "modem fault status needs =V@N (V 0-255, N from 1)"},
        {"fault=status@3", "modem fault status needs =V@N (V 0-255, N from 1)"},
        {"fault=verdict", "modem fault verdict needs =V (V 0-255)"},
        {"fault=verdict=x", "modem fault verdict needs =V (V 0-255)"},
        {"fault=silent@3", "modem fault silent takes no value"},
        {"flash=", "modem option flash needs a file name"},
        {"ber=1.5", "modem option ber needs a bit-error rate 0-1 (e.g. 1e-4)"},
        {"ber=-1e-4", "modem option ber needs a bit-error rate 0-1 (e.g. 1e-4)"},
        {"ber=", "modem option ber needs a bit-error rate 0-1 (e.g. 1e-4)"},
        {"ber", "modem option ber needs a bit-error rate 0-1 (e.g. 1e-4)"},
        {"ber=1e", "modem option ber needs a bit-error rate 0-1 (e.g. 1e-4)"},
        {"ber=e-4", "modem option ber needs a bit-error rate 0-1 (e.g. 1e-4)"},
        {"ber=inf", "modem option ber needs a bit-error rate 0-1 (e.g. 1e-4)"},
        {"ber=nan", "modem option ber needs a bit-error rate 0-1 (e.g. 1e-4)"},
        {"ber=0x1p-3", "modem option ber needs a bit-error rate 0-1 (e.g. 1e-4)"},
        {"ber=1e-99999", "modem option ber needs a bit-error rate 0-1 (e.g. 1e-4)"},
        {"ber=1e-4x", "modem option ber needs a bit-error rate 0-1 (e.g. 1e-4)"},
        {"seed=4294967296", "modem option seed needs a number 0-4294967295"},
        {"seed=-1", "modem option seed needs a number 0-4294967295"},
        {"seed", "modem option seed needs a number 0-4294967295"},
        {"country=2,irq=5", "modem options are separated by ':', not ',' (in 'country=2,irq=5')"},
        // Which of two was meant is the user's to say; faults add up instead.
        {"erase=1:erase=2", "modem option erase is given twice; give it once"},
        {"country=2:fault=silent:country=2", "modem option country is given twice; give it once"},
        {"fault=silent:fault=bad-crc:target=code:target=code",
         "modem option target is given twice; give it once"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.text);
        Options o;
        std::string error;
        EXPECT_FALSE(modem::parse_options(c.text, o, error));
        // The whole text is compared, so rewording a message means changing its rows here.
        EXPECT_EQ(error, c.error);
        // Without this the check after make() could pass on the text left by parse_options().
        error.clear();
        EXPECT_EQ(modem::make(c.text, error), nullptr);
        EXPECT_EQ(error, c.error);
    }
}

TEST(ModemOptions, MakeBuildsAModelFromGoodText) {
    std::string error;
    auto end = modem::make("country=5:fault=bad-crc", error);
    ASSERT_NE(end, nullptr) << error;
    // make() returns a pointer to a more general type, so the cast is needed to reach options().
    // The result borrows from `end`, which must outlive it.
    auto* model = dynamic_cast<modem::Model*>(end.get());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->options().country, 5);
    EXPECT_TRUE(error.empty());
}

// The buffer size is set straight in Options, without the parser. 1024 gives XOFF at 768 and XON
// at 256, 64 gives 48 and 16, and 4000, which is no power of two, gives 3000 and 1000.
TEST(ModemOptions, FlowLevelsFollowTheBufferSize) {
    for (uint32_t size : {1024u, 64u, 4000u}) {
        SCOPED_TRACE(size);
        Options o;
        o.buffer = size;
        modem::Model m(o);
        EXPECT_EQ(m.xoff_level(), size * 3 / 4);
        EXPECT_EQ(m.xon_level(), size / 4);
    }
}

}  // namespace
