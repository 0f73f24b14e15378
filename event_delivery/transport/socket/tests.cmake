# Tests of the socket transport, the server targets and the IPC framing.
# (Included from transport/tests.cmake.)
qn_test(edc_eipc_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/tests/eipc_frame_test.cc
  DEPS qn_edc qn_support)
qn_test(edc_socket_target_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/tests/vek_socket_target_test.cc
  DEPS qn_edc qn_support)
qn_test(edc_socket_transport_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/tests/vek_socket_transport_test.cc
  DEPS qn_edc qn_eventd qn_support)
# rpcbind, raw ICMP and host names of our own: each test process enters a
# private network namespace (root only; skipped otherwise).
qn_test(edc_socket_ns_test LABELS cluster
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/tests/vek_socket_ns_test.cc
  DEPS qn_edc qn_eventd qn_support)
target_include_directories(edc_socket_ns_test PRIVATE /usr/include/tirpc)
# The receive side end to end on loopback.
qn_test(edc_socket_receive_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/tests/vek_socket_receive_test.cc
  DEPS qn_edc qn_support)
# The SSL transport against the event-server stand-in over TLS.
qn_test(edc_socket_ssl_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/tests/vek_socket_ssl_test.cc
  DEPS qn_edc qn_eventd qn_support vtlssl_test_pki)
add_dependencies(edc_socket_ssl_test vtl7ssl)
target_compile_definitions(edc_socket_ssl_test PRIVATE VTL7SSL_PATH="$<TARGET_FILE:vtl7ssl>")
# The receive side's pool, event splitting, port ranges and senders.
qn_test(edc_ipc_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/tests/edc_ipc_test.cc
  DEPS qn_edc)
