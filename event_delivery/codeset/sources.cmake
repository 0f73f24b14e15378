# Code-set service of the event-delivery client.
list(APPEND EDC_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/codeset)
list(APPEND EDC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/codeset/kuv_codeset.c
  ${CMAKE_CURRENT_SOURCE_DIR}/codeset/kuv_conv.c
  ${CMAKE_CURRENT_SOURCE_DIR}/codeset/kuv_ctype.c
  ${CMAKE_CURRENT_SOURCE_DIR}/codeset/kuv_ebcdic.c
)
