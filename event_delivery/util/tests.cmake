# Tests of the base utilities.
qn_test(edc_util_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/util/tests/ed_slist_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/util/tests/ed_threads_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/util/tests/ed_mem_test.cpp
  DEPS qn_edc qn_support)
