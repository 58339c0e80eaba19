// What the UART holds when the program ends still goes out on the wire, as
// on a PC, where the UART goes on shifting after the program has ended.
#include <regex>

#include "e2e/e2e.h"

namespace {

struct WireLine {
    std::string way;  // "tx" or "rx"
    uint8_t byte;
};

std::vector<WireLine> wire_of(const std::string& trace) {
    std::vector<WireLine> out;
    std::regex byte_line(" COM2 (tx|rx) ([0-9A-F]{2}) ");
    for (const std::string& l : lines_of(trace)) {
        std::smatch m;
        if (std::regex_search(l, m, byte_line))
            out.push_back({m[1], static_cast<uint8_t>(std::stoi(m[2], nullptr, 16))});
    }
    return out;
}

struct Refusal {
    const char* name;
    const char* modem;
    int code;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.modem;
}

class RefusedModem : public ::testing::TestWithParam<Refusal> {};

// The refusal byte is the last thing the program sends: it is in the UART
// when the program ends, and a modem that never got it would take the next
// run's wake-up as its command byte.
TEST_P(RefusedModem, GetsTheRefusalByteOnTheWire) {
    const Refusal& c = GetParam();
    TempDir dir;
    RunResult r = run_program(kGev, {"/q"},
                              {{"GEV_CLOCK", "virtual"},
                               {"GEV_COM2", std::string("modem:") + c.modem},
                               {"GEV_TRACE", dir.file("trace")}},
                              "", dir.path);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    std::vector<WireLine> wire = wire_of(dir.read("trace"));
    ASSERT_GE(wire.size(), 5u);
    EXPECT_EQ(wire.back().way, "tx");
    EXPECT_EQ(wire.back().byte, 0x00) << "the refusal byte";
    // It follows the four identification bytes directly.
    for (size_t i = wire.size() - 5; i < wire.size() - 1; ++i) EXPECT_EQ(wire[i].way, "rx") << i;
}

INSTANTIATE_TEST_SUITE_P(Identification, RefusedModem,
                         ::testing::Values(Refusal{"platform", "platform=12", 16},
                                           Refusal{"country", "country=3", 18},
                                           Refusal{"byte3", "byte3=1", 15}),
                         [](const auto& info) { return std::string(info.param.name); });

// A transfer that the modem ends early leaves a byte or two in THR and the
// shift register; they go out after the modem's report, and no more.
TEST(EarlyEnd, TheBytesInTheUartReachTheWire) {
    TempDir dir;
    RunResult r = run_program(kGev, {"/q", "/b=115200"},
                              {{"GEV_CLOCK", "virtual"},
                               {"GEV_COM2", "modem:erase=1:target=code:fault=bad-checksum@100"},
                               {"GEV_TRACE", dir.file("trace")}},
                              "", dir.path);
    EXPECT_EQ(r.code, 24) << r.out << r.err;
    std::vector<WireLine> wire = wire_of(dir.read("trace"));
    size_t last_rx = 0;
    for (size_t i = 0; i < wire.size(); ++i)
        if (wire[i].way == "rx") last_rx = i;
    ASSERT_GT(last_rx, 0u);
    EXPECT_EQ(wire[last_rx].byte, 24) << "the modem's report";
    size_t after = wire.size() - 1 - last_rx;
    EXPECT_GE(after, 1u) << "THR and the shift register held bytes when the program ended";
    EXPECT_LE(after, 2u) << "only what the UART held: the queue stays queued";
}

}  // namespace
