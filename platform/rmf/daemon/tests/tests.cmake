# Tests of the daemon bases; included by platform/rmf/CMakeLists.txt after
# qn_rmf exists (RMF_DAEMON_TESTS_CMAKE, set by ../sources.cmake).
qn_test(qn_rmf_daemon_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rmf_domain_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rmf_daemon_test.cpp
  DEPS qn_rmf)
