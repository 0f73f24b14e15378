# Diagnostics of the event-delivery client.
list(APPEND EDC_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/diag)
list(APPEND EDC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/diag/ed_diag.c
  ${CMAKE_CURRENT_SOURCE_DIR}/diag/ed_hexdump.c
  ${CMAKE_CURRENT_SOURCE_DIR}/diag/ed_trim.c
)
