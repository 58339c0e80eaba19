# Read by ctest after the tests discovered in this directory, whose names the
# discovery leaves in <target>_TESTS: every test of the slow binary is slow
# and real-time, starts before every other (a whole download, about 40 s),
# and its time-out is above the download's own deadline (download_test.cpp).
# The stall test measures how soon vmodem reads what gev catches up: it gets a
# core for each of the two (on two cores it runs with nothing beside it).
foreach(name IN LISTS e2e_real_slow_test_TESTS)
  set_tests_properties(${name} PROPERTIES LABELS "slow;real-time" COST 40 TIMEOUT 660)
  if(name MATCHES "^Stall\\.")
    set_tests_properties(${name} PROPERTIES PROCESSORS 2)
  endif()
endforeach()
