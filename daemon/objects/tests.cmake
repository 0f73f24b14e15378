# Tests of the automation object base, the object table and the trees.
qn_test(qn_morvane_objects_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ref_count_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/link_list_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/registrations_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/trees_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/validity_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/resource_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/node_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/request_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/resource_link_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/resource_work_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/teardown_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/container_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/unreg_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/definition_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/defaults_test.cpp
  DEPS qn_morvane
  LABELS unit)
