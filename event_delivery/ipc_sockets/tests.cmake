# Tests of the IPv4 and IPv6 socket utilities.
qn_test(edc_ipc_oqa_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ipc_sockets/tests/ipc_oqa_test.cc DEPS qn_edc)
include(${CMAKE_CURRENT_SOURCE_DIR}/ipc_sockets/fuzz/fuzz.cmake)
