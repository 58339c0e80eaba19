# Read by ctest after the tests discovered in this directory, whose names the
# discovery leaves in <target>_TESTS: every test of the slow binary is slow
# and real-time, starts before every other (a whole download, about 40 s),
# and its time-out is above the download's own deadline (real_download_test.cpp).
# A whole download over a pseudo-terminal keeps 0.6 of a core busy (measured
# alone) and asks for half a core, as does the one through the serial-device
# model (it uses 0.6 too, and half a core is what they leave each other when
# both run on two): on two cores both run with the quick start and three
# waiting tests beside them. The quick start's three runs have
# the built-in modem alone on their lines and sleep through most of the
# download (a fiftieth of a core each): like the other real-time tests, they
# ask for one.
foreach(name IN LISTS e2e_real_slow_test_TESTS)
  if(name MATCHES "^RealDownload\\.")
    set_tests_properties(${name} PROPERTIES LABELS "slow;real-time" COST 40 TIMEOUT 660 PROCESSORS 2)
  else()
    set_tests_properties(${name} PROPERTIES LABELS "slow;real-time" COST 40 TIMEOUT 660 PROCESSORS 1)
  endif()
endforeach()
# The device tests that wait out a line that never drains (11 to 17 s, mostly
# asleep) start early too, beside the whole downloads.
foreach(name IN LISTS e2e_device_test_TESTS)
  if(name MATCHES "^DeviceRun\\.(AFullDriverBuffer|ALineThatNeverDrains)")
    set_tests_properties(${name} PROPERTIES COST 10)
  endif()
endforeach()
# The one that waits out the verdict's bound on the real clock (15 s, asleep).
foreach(name IN LISTS e2e_real_test_TESTS)
  if(name MATCHES "FarEndKilledOverAPty\\..*still_there")
    set_tests_properties(${name} PROPERTIES COST 10)
  endif()
endforeach()
