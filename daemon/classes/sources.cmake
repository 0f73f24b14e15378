# Class information, resource lists and the small value records of the
# object model (move states, state replication, subscriptions, simulation).
set(_classes ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MORVANE_SOURCES
  ${_classes}/ClassInfo.cpp
  ${_classes}/ResList.cpp
  ${_classes}/MoveState.cpp
  ${_classes}/StateRecords.cpp
  ${_classes}/TarnMessages.cpp
)
list(APPEND MORVANE_INCLUDE_DIRS ${_classes})
list(APPEND MORVANE_DEPS qn_tarn)
