# Read by ctest after the tests discovered in this directory, whose names the
# discovery leaves in <target>_TESTS: every test of the slow binary is slow
# and real-time, starts before every other (a whole download, about 40 s),
# and its time-out is above the download's own deadline (download_test.cpp).
# A whole download over a pseudo-terminal keeps half a core busy, the quick
# start's three at once 0.85 of one (measured alone); each asks for three
# quarter cores, so that when one ends the next fits at once and two run side
# by side on two cores, with a few waiting tests beside them. The stall test
# measures how soon vmodem reads what gev catches up: with no more asked of
# the CPU than it has, vmodem is not made late.
foreach(name IN LISTS e2e_real_slow_test_TESTS)
  if(name MATCHES "^CtrlC\\.")
    # An erase error a few seconds in: it waits, like the other real-time tests.
    set_tests_properties(${name} PROPERTIES LABELS "slow;real-time" COST 40 TIMEOUT 660 PROCESSORS 1)
  else()
    set_tests_properties(${name} PROPERTIES LABELS "slow;real-time" COST 40 TIMEOUT 660 PROCESSORS 3)
  endif()
endforeach()
# The device tests that wait out a pulled adapter or a line that never drains
# (11 to 17 s, mostly asleep) start early too, beside the whole downloads.
foreach(name IN LISTS e2e_device_test_TESTS)
  if(name MATCHES "^DeviceRun\\.(AnAdapterPulled|AFullDriverBuffer|ALineThatNeverDrains)")
    set_tests_properties(${name} PROPERTIES COST 10)
  endif()
endforeach()
