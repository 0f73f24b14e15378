# IPv4 and IPv6 socket utilities of the event-delivery client.
list(APPEND EDC_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/ipc_sockets)
list(APPEND EDC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/ipc_sockets/ipc_oqa_addr.c
  ${CMAKE_CURRENT_SOURCE_DIR}/ipc_sockets/ipc_oqa_socket.c
)
