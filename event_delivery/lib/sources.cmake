# lib module of the event-delivery client.
list(APPEND EDC_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/lib)

# Agent configuration, normalising and UTF-8.
list(APPEND EDC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/lib/vek_config.c
  ${CMAKE_CURRENT_SOURCE_DIR}/lib/vek_normalize.c
  ${CMAKE_CURRENT_SOURCE_DIR}/lib/vek_utf8.c
)

# ---- Client interface, handle record and handle configuration ----
# (maintained by the owner of those files; append below this line)
list(APPEND EDC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/lib/vek_handle.c
  ${CMAKE_CURRENT_SOURCE_DIR}/lib/vek_handle_config.c
  ${CMAKE_CURRENT_SOURCE_DIR}/lib/vek_em.c
  ${CMAKE_CURRENT_SOURCE_DIR}/lib/vek_api.c
)
# State correlation runs in the process's Java VM (platform/java); without a
# JDK the refusing stand-ins take its place.
if(QN_HAVE_JAVA)
  list(APPEND EDC_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lib/ed_state_correlator.c)
else()
  list(APPEND EDC_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lib/vek_component_stubs.c)
endif()
