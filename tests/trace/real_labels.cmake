# Read by ctest after the tests discovered in this directory: the killed run
# is gev on the real clock, 7 s mostly asleep (see gev_test's PROCESSORS).
foreach(name IN LISTS trace_test_TESTS)
  if(name MATCHES "^KilledRun\\.")
    set_tests_properties(${name} PROPERTIES LABELS real-time PROCESSORS 1 COST 5)
  endif()
endforeach()
