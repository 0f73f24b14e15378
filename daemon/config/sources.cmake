# The start-up configuration's event handling: the peer-node and
# peer-domain registrations and what their events do to the core object.
set(_config ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MORVANE_SOURCES
  ${_config}/NodeEvents.cpp
  ${_config}/EventCallbacks.cpp
  ${_config}/StartupResponses.cpp
  ${_config}/ZENORStartup.cpp
  ${_config}/ControlClassSettings.cpp
)
list(APPEND MORVANE_INCLUDE_DIRS ${_config})
