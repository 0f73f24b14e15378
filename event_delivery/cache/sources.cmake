# Event buffer, cache controller and sender, buffer settings and flushing.
list(APPEND EDC_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/cache)
list(APPEND EDC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/ed_sysfile.c
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/ed_cache.c
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/ed_cache_read.c
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/ed_cache_util.c
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/ed_cc.c
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/vek_buffer_settings.c
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/vek_buffer_file.c
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/vek_flush.c
)
