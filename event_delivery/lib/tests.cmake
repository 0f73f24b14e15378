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
