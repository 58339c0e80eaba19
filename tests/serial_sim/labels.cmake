# Read by ctest after the tests discovered here (their names are known only
# then): all are labelled serial_sim; gev's whole download through the model
# takes about as long as over a pseudo-terminal, so it is slow as well.
foreach(name IN LISTS serial_sim_test_TESTS)
  set_tests_properties(${name} PROPERTIES LABELS serial_sim)
endforeach()
foreach(name IN LISTS serial_sim_gev_test_TESTS)
  if(name MATCHES "Downloads")
    set_tests_properties(${name} PROPERTIES LABELS "serial_sim;slow" TIMEOUT 660)
  else()
    set_tests_properties(${name} PROPERTIES LABELS serial_sim)
  endif()
endforeach()
