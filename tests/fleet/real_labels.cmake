# Read by ctest after the tests discovered in this directory: gev-fleet over
# vmodem on the real clock waits on it (under a tenth of a core,
# measured alone): real-time, a quarter core each (see gev_test); the
# watched directory takes 21 s and starts early. A table of real-clock
# cases is instantiated as RealLine/... The line's PostgreSQL (Line.*) and
# the page in Chromium (Page.*) wait on a server, a browser and real-clock
# units: real-time too, with the cores the server and the browser take.
foreach(name IN LISTS fleet_test_TESTS)
  if(name MATCHES "^RealLine[./]" OR name MATCHES "RealRecord")
    set_tests_properties(${name} PROPERTIES LABELS real-time PROCESSORS 1)
  endif()
  if(name MATCHES "^Line\\.")
    set_tests_properties(${name} PROPERTIES LABELS real-time PROCESSORS 2)
  endif()
  if(name MATCHES "^Page\\.")
    set_tests_properties(${name} PROPERTIES LABELS real-time PROCESSORS 4 COST 30)
  endif()
  if(name MATCHES "^RealLine\\.WatchedDirectory")
    set_tests_properties(${name} PROPERTIES COST 20)
  endif()
endforeach()
