// Termios for a host serial line: raw 8N1 and the speeds of the bit rates.
#include "hostline/tty.h"

namespace host::tty {

namespace {

struct Speed {
    uint32_t rate;
    speed_t code;
};

constexpr Speed kSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// The rates a PC's UART is set to in practice.
constexpr uint32_t kLowest = 300;
constexpr uint32_t kHighest = 115200;

}  // namespace

void make_raw_8n1(termios& t) {
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB | CSIZE);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

speed_t speed_code(uint32_t rate) {
    for (const Speed& s : kSpeeds) {
        if (s.rate == rate) return s.code;
    }
    return B9600;
}

uint32_t rate_of(speed_t code) {
    for (const Speed& s : kSpeeds) {
        if (s.code == code) return s.rate;
    }
    return 0;
}

uint32_t nearest_rate(uint32_t rate) {
    uint32_t best = kLowest;
    for (const Speed& s : kSpeeds) {
        if (s.rate < kLowest || s.rate > kHighest) continue;
        uint32_t d = s.rate > rate ? s.rate - rate : rate - s.rate;
        uint32_t b = best > rate ? best - rate : rate - best;
        if (d < b) best = s.rate;
    }
    return best;
}

}  // namespace host::tty
