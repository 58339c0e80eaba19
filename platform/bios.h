// The BIOS as the machine leaves it at start-up: which vectors its handlers
// hold, and the handlers themselves.
#pragma once

#include <cstdint>

#include "platform/pc.h"

namespace emu::bios {

constexpr uint8_t kIrqVectorBase = 0x08;  // IRQ n is INT 08h + n on the PC
constexpr uint8_t kTimerVector = kIrqVectorBase + 0;
constexpr uint8_t kKeyboardVector = kIrqVectorBase + 1;
constexpr uint8_t kUserTickVector = 0x1C;  // called by INT 08h every tick

void timer();      // 08h
void keyboard();   // 09h
void user_tick();  // 1Ch
void install(pc::Handler* vectors);
bool owns(pc::Handler handler);

}  // namespace emu::bios
