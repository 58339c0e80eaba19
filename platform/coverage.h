// Coverage builds (the coverage preset) write gcov's counts before _exit,
// which skips the atexit hook that would: the end-to-end tests' child runs
// of gev and vmodem count too.
#pragma once

#ifdef GEV_COVERAGE
extern "C" void __gcov_dump(void);
inline void coverage_flush() {
    __gcov_dump();
}
#else
inline void coverage_flush() {}
#endif
