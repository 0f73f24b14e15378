# util module of the event-delivery client.
list(APPEND EDC_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/util)
list(APPEND EDC_SOURCES
)
