# Tests of the lib module.

# Agent configuration, normalising and UTF-8.
qn_test(edc_config_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests/vek_config_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests/vek_normalize_test.cpp
  DEPS qn_edc)

# ---- Client interface, handle record and handle configuration ----
# (maintained by the owner of those files; append below this line)
qn_test(edc_client_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests/vek_api_test.cc DEPS qn_edc)

# State correlation through the Java VM.
if(QN_HAVE_JAVA)
  qn_test(edc_state_correlator_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests/ed_state_correlator_test.cpp
    ${PROJECT_SOURCE_DIR}/platform/java/tests/no_leak_check.cpp
    DEPS qn_edc)
  add_dependencies(edc_state_correlator_test qn_java_codebase qn_java_test_jar)
  target_compile_definitions(edc_state_correlator_test PRIVATE
    QN_TEST_JAR="$<TARGET_PROPERTY:qn_java_test_jar,JAR_FILE>" QN_TEST_CODEBASE="${QN_JAVA_CODEBASE_DIR}")
  target_compile_definitions(edc_client_test PRIVATE QN_EDC_HAVE_JAVA=1)
endif()
