# Tests of the filter module.
qn_test(edc_regexp_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/filter/tests/oqa_regexp_test.cc DEPS qn_edc)
qn_test(edc_filter_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/filter/tests/ed_agent_filter_test.cc DEPS qn_edc)
