# Read by ctest after the tests discovered in this directory, whose names the
# discovery leaves in <target>_TESTS: every test of the slow binary is slow
# and real-time, starts before every other (a whole download, about 40 s),
# and its time-out is above the download's own deadline (download_test.cpp).
foreach(name IN LISTS e2e_real_slow_test_TESTS)
  set_tests_properties(${name} PROPERTIES LABELS "slow;real-time" COST 40 TIMEOUT 660)
endforeach()
