# Tests of the daemon core.
qn_test(qn_morvane_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/zenor_error_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sys_log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/zenor_die_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/morvane_daemon_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/morvane_main_test.cpp
  DEPS qn_morvane
  LABELS unit)
# Under the real subsystem controller.
if(TARGET moxad AND TARGET moxa)
  qn_test(qn_morvane_cluster_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/morvane_cluster_test.cpp
    DEPS qn_moxad_ctl
    LABELS cluster
    TIMEOUT 300)
  add_dependencies(qn_morvane_cluster_tests moxa moxad Quor.Morvaned)
  target_compile_definitions(qn_morvane_cluster_tests PRIVATE
    MOXA_PROGRAM="$<TARGET_FILE:moxa>"
    MOXAD_PROGRAM="$<TARGET_FILE:moxad>"
    MORVANE_PROGRAM="$<TARGET_FILE:Quor.Morvaned>")
endif()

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

# The core object and the control point.
qn_test(qn_morvane_zenor_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/zenor_core_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/zenor_cluster_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/morvane_rmcp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/zenor_unregister_test.cpp
  DEPS qn_morvane
  LABELS unit)
target_compile_definitions(qn_morvane_zenor_tests PRIVATE GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/tests/golden")
