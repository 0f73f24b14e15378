# Secure transport of the event-delivery client: loads the SSL library
# libvtl7ssl.so (platform/vtlssl) at run time; its header gives the
# library's attribute numbers.
list(APPEND EDC_INCLUDE_DIRS
  ${CMAKE_CURRENT_SOURCE_DIR}/ssl
  ${PROJECT_SOURCE_DIR}/platform/vtlssl/include)
list(APPEND EDC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/ssl/ed_vtl_loader.c
  ${CMAKE_CURRENT_SOURCE_DIR}/ssl/ed_vtl_ciphers.c
  ${CMAKE_CURRENT_SOURCE_DIR}/ssl/ed_vtl.c
)
