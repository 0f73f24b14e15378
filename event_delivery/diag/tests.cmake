# Tests of the diagnostics.
qn_test(edc_diag_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/diag/tests/ed_diag_test.cpp
  DEPS qn_edc)
