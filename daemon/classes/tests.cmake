# Tests of the class information and the value records.
qn_test(qn_morvane_classes_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/class_info_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/value_records_test.cpp
  DEPS qn_morvane
  LABELS unit)
