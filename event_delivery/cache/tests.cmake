# Tests of the event buffer and cache controller.
qn_test(edc_cache_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/cache/tests/ed_cache_test.cc
  DEPS qn_edc)
# Crash tests fork; they live in a program of their own with no threads.
qn_test(edc_cache_crash_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cache/tests/ed_cache_crash_test.cc
  DEPS qn_edc)
# Power loss: a fake of the C library's sync calls drops what was not synced.
qn_test(edc_cache_power_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cache/tests/ed_cache_power_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/cache/tests/ed_power_loss_fake.cc
  DEPS qn_edc ${CMAKE_DL_LIBS})
qn_test(edc_cc_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cache/tests/ed_cc_test.cc
  DEPS qn_edc qn_support)
target_include_directories(edc_cc_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/util/tests ${CMAKE_CURRENT_SOURCE_DIR}/cache/tests)
qn_test(edc_flush_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cache/tests/vek_flush_test.cc
  DEPS qn_edc qn_support)
target_include_directories(edc_flush_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/util/tests ${CMAKE_CURRENT_SOURCE_DIR}/cache/tests)
qn_test(edc_cc_eventd_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cache/tests/ed_cc_eventd_test.cc
  DEPS qn_edc qn_eventd qn_support)
target_include_directories(edc_cc_eventd_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/util/tests ${CMAKE_CURRENT_SOURCE_DIR}/cache/tests)
include(${CMAKE_CURRENT_SOURCE_DIR}/cache/fuzz/fuzz.cmake)
