# Rules-engine bridge (least form until the bridge is built).
list(APPEND MORVANE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/WEXAQ.cpp ${CMAKE_CURRENT_LIST_DIR}/WEXATrees.cpp)
list(APPEND MORVANE_INCLUDE_DIRS ${CMAKE_CURRENT_LIST_DIR})
