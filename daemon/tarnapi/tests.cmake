# Tests of the Tarn client layer (with a Tarn double that answers late,
# never, with errors, or before the requester waits).
qn_test(qn_morvane_tarnapi_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/frame_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/callbacks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ops_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/action_resp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/slct_reg_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/slct_callbacks_test.cpp
  DEPS qn_morvane
  LABELS unit)
# Against the real stand-in: moxad with the test resource manager.
if(TARGET moxad AND TARGET moxa AND TARGET Quor.Pimdald)
  qn_test(qn_morvane_tarnapi_cluster_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tarnapi_cluster_test.cpp
    DEPS qn_morvane
    LABELS cluster
    TIMEOUT 300)
  add_dependencies(qn_morvane_tarnapi_cluster_tests moxa moxad Quor.Pimdald)
  target_compile_definitions(qn_morvane_tarnapi_cluster_tests PRIVATE
    MOXA_PROGRAM="$<TARGET_FILE:moxa>"
    MOXAD_PROGRAM="$<TARGET_FILE:moxad>"
    PIMDALD_PROGRAM="$<TARGET_FILE:Quor.Pimdald>")
endif()
