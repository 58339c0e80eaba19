// The program's entry: one download from start to end.
#pragma once

int gev_main(int argc, char** argv);

// The break handler: drains the keyboard and lets the program go on.
int break_handler();
