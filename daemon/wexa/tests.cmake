# Tests of the rules-engine queue's least form.
qn_test(qn_morvane_wexa_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/wexaq_stub_test.cpp
  DEPS qn_morvane
  LABELS unit)
