# Tests of the start-up configuration's event handling.
qn_test(qn_morvane_config_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/node_events_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/node_events_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/startup_responses_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/startup_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/control_class_test.cpp
  DEPS qn_morvane
  LABELS unit)
