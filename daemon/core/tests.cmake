# Tests of the daemon core.

# ---- Work items, timers, pools and worker threads (maintained with them) ----
qn_test(qn_morvane_work_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/allocation_list_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/work_block_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/worker_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/threads_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/debug_util_test.cpp
  DEPS qn_morvane
  LABELS unit)
# ---- end of work items, timers, pools and worker threads ----
