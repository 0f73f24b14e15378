# Daemon core: program shell, errors, system log and fatal exit.
list(APPEND MORVANE_SOURCES
)
list(APPEND MORVANE_INCLUDE_DIRS ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MORVANE_DEPS qn_publisher_stub)

# ---- Work items, timers, pools and worker threads (maintained with them) ----
list(APPEND MORVANE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/WorkTrace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WorkBlock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TimeBlock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IntervalHitter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DebugMem.cpp
)
# ---- end of work items, timers, pools and worker threads ----
