# Read by ctest after the tests discovered in this directory: the recordings
# over vmodem run on the real clock (see gev_test's REAL_TIME).
foreach(name IN LISTS replay_test_TESTS)
  if(name MATCHES "RealRecording")
    set_tests_properties(${name} PROPERTIES LABELS real-time COST 10)
  endif()
endforeach()
