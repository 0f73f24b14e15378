# Filters, pre-filters and classic regular expressions of the event-delivery client.
list(APPEND EDC_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/filter)
list(APPEND EDC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/filter/oqa_regexp.c
  ${CMAKE_CURRENT_SOURCE_DIR}/filter/ed_agent_filter.c
  ${CMAKE_CURRENT_SOURCE_DIR}/filter/ed_prefilter.c
)
