# Read by ctest after the tests discovered here (their names are known only
# then): all are labelled serial_sim; gev's and vmodem's runs through the model
# are on the real clock and mostly wait (real-time). gev's whole download
# through the model takes about as long as over a pseudo-terminal, so it is
# slow as well, starts with the other whole downloads and asks for as much of
# the CPU (0.6 of a core measured alone; see e2e_real/slow_labels.cmake).
foreach(name IN LISTS serial_sim_test_TESTS)
  set_tests_properties(${name} PROPERTIES LABELS serial_sim)
endforeach()
foreach(name IN LISTS serial_sim_gev_test_TESTS)
  if(name MATCHES "Downloads")
    set_tests_properties(${name} PROPERTIES LABELS "serial_sim;slow;real-time" TIMEOUT 660 COST 40
                         PROCESSORS 2)
  else()
    set_tests_properties(${name} PROPERTIES LABELS "serial_sim;real-time" PROCESSORS 1)
  endif()
endforeach()
