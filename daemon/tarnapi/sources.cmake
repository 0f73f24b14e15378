# The recovery daemon's Tarn client layer: the request frame, responses,
# event callbacks and the synchronous operations on other resource managers.
set(_tarnapi ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MORVANE_SOURCES
  ${_tarnapi}/TarnPort.cpp
  ${_tarnapi}/ConditionBundle.cpp
  ${_tarnapi}/CompCB.cpp
  ${_tarnapi}/ZenorTarnCore.cpp
  ${_tarnapi}/TarnResponses.cpp
  ${_tarnapi}/ActionResponses.cpp
  ${_tarnapi}/RsrcCallbacks.cpp
  ${_tarnapi}/SlctCallback.cpp
  ${_tarnapi}/SlctRegistration.cpp
  ${_tarnapi}/SlctCallbacks.cpp
  ${_tarnapi}/SlctDaemonModel.cpp
  ${_tarnapi}/TarnOps.cpp
)
list(APPEND MORVANE_INCLUDE_DIRS ${_tarnapi})
list(APPEND MORVANE_DEPS qn_tarn qn_wexae)
