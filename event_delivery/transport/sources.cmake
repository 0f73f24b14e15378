# Transport definitions, the file and console transports and the transport
# controller of the event-delivery client.
list(APPEND EDC_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/transport)
list(APPEND EDC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/vek_transport.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/vek_file_transport.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/vek_console_transport.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/ed_tc.c
)
include(${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/sources.cmake)
