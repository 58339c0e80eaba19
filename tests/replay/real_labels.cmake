# Read by ctest after the tests discovered in this directory: the recordings
# over vmodem run on the real clock and wait on it (see gev_test's REAL_TIME);
# the one held by XOFF takes 12 s, so they start early.
foreach(name IN LISTS replay_test_TESTS)
  if(name MATCHES "RealRecording")
    set_tests_properties(${name} PROPERTIES LABELS real-time COST 10 PROCESSORS 1)
  endif()
endforeach()
