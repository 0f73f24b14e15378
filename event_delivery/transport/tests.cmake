# Tests of the transport module.
qn_test(edc_transport_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport/tests/vek_transport_test.cc DEPS qn_edc)
# Transport controller: retries, interruption, activation, receiver thread.
qn_test(edc_tc_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport/tests/ed_tc_test.cc DEPS qn_edc qn_support)
target_include_directories(edc_tc_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/util/tests ${CMAKE_CURRENT_SOURCE_DIR}/cache/tests)
include(${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/tests.cmake)
