# Socket transport (send and receive sides, the receive side's IPC pool),
# server targets, IPC framing and ICMP echo of
# the event-delivery client. Included from transport/sources.cmake.
list(APPEND EDC_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket)
list(APPEND EDC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/eipc.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/eipc_ping.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/vek_socket_target.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/vek_portmap.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/vek_socket_transport.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/vek_socket_receive.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/vek_range.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/edc_pool.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/edc_poll.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/edc_evmsg.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/edc_senders.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/edc_ipc.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/edc_ipc_accept.c
)
# The portmapper lookups use libtirpc; only that unit sees its headers, so
# the C library's own <rpc/...> headers stay in force everywhere else.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/vek_portmap.c
  PROPERTIES INCLUDE_DIRECTORIES /usr/include/tirpc)
