# Base utilities of the event-delivery client.
list(APPEND EDC_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/util)
list(APPEND EDC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/util/ed_clock.c
  ${CMAKE_CURRENT_SOURCE_DIR}/util/ed_mem.c
  ${CMAKE_CURRENT_SOURCE_DIR}/util/ed_slist.c
  ${CMAKE_CURRENT_SOURCE_DIR}/util/ed_threads.c
  ${CMAKE_CURRENT_SOURCE_DIR}/util/ed_timers.c
)
