# codeset module of the event-delivery client.
list(APPEND EDC_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/codeset)
list(APPEND EDC_SOURCES
)
