// Two copies of a receive queue between a handler (put) and the foreground
// (get), compiled with interrupt points like the program's code: one sound,
// one with a planted race.
#pragma once

#include <cstdint>

namespace planted {

void reset();
// Sound: the handler alone writes the head, the foreground alone the tail.
void sound_put(uint8_t byte);
bool sound_get(uint8_t* byte);
// Racy: both sides read-modify-write a shared count.
void racy_put(uint8_t byte);
bool racy_get(uint8_t* byte);

}  // namespace planted
