# Tests of the code-set service.
qn_test(edc_codeset_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codeset/tests/kuv_codeset_test.cpp
  DEPS qn_edc)
