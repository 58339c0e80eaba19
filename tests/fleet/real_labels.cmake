# Read by ctest after the tests discovered in this directory: gev-fleet over
# vmodem on the real clock waits on it (under a tenth of a core,
# measured alone): real-time, a quarter core each (see gev_test); the
# watched directory takes 21 s and starts early. A table of real-clock
# cases is instantiated as RealLine/...
foreach(name IN LISTS fleet_test_TESTS)
  if(name MATCHES "^RealLine[./]" OR name MATCHES "RealRecord")
    set_tests_properties(${name} PROPERTIES LABELS real-time PROCESSORS 1)
  endif()
  if(name MATCHES "^RealLine\\.WatchedDirectory")
    set_tests_properties(${name} PROPERTIES COST 20)
  endif()
endforeach()
