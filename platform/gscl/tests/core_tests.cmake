qn_test(qn_gscl_tests
  SOURCES
    tests/gs_wire_test.cpp
    tests/gs_admitted_nodes_test.cpp
    tests/gs_engine_test.cpp
    tests/rm_agverupd_test.cpp
  DEPS qn_gscl)
target_include_directories(qn_gscl_tests PRIVATE src tests)
