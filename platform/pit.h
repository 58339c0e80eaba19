// The 8253/8254 timer as the BIOS programs it: channel 0 in mode 3 with the
// largest count, its output on IRQ 0. The program never touches the chip, so
// only the tick it gives is modelled (see tick_time in emu.h).
#pragma once

#include <cstdint>

namespace emu::pit {

constexpr int64_t kInputRate = 1193182;  // Hz: the PC's 14.31818 MHz crystal / 12
constexpr int64_t kBiosCount = 65536;    // the count 0 the BIOS loads: 18.2 ticks a second
constexpr int kIrq = 0;

}  // namespace emu::pit
