# Tests of the Tarn client layer (with a Tarn double that answers late,
# never, with errors, or before the requester waits).
qn_test(qn_morvane_tarnapi_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/frame_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/callbacks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ops_test.cpp
  DEPS qn_morvane
  LABELS unit)
