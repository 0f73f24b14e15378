# Peer group, update controller and migration (least form until built).
list(APPEND MORVANE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/PeerStubs.cpp)
list(APPEND MORVANE_INCLUDE_DIRS ${CMAKE_CURRENT_LIST_DIR})
