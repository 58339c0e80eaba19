// For tests only: the program sets the link's process-wide data once, at
// start, and never resets it; each test wants a fresh start.
#pragma once

// Countdowns, rings, positions, flags, the drop count and the saved vectors
// back to their start values; the link and the keyboard read as never opened.
// Touches no hardware: call it with the link closed and the keyboard unlocked.
void serial_reset_for_tests();

// Its parts, one per source file.
void reset_ticks_for_tests();
void reset_link_for_tests();
void reset_queues_for_tests();
