# Read by ctest after the tests discovered in this directory: a progress
# reader that does not read makes gev wait its second for room at the end,
# on the real clock.
foreach(name IN LISTS e2e_test_TESTS)
  if(name MATCHES "^ProgressPipe\\.")
    set_tests_properties(${name} PROPERTIES LABELS real-time PROCESSORS 1)
  endif()
endforeach()
