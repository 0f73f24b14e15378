# Tests of the transport module.
qn_test(edc_transport_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport/tests/vek_transport_test.cc DEPS qn_edc)
