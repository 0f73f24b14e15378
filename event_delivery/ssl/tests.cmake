# Tests of the secure transport. The cipher and loading tests need no SSL
# library; the connection tests load the one built in platform/vtlssl.
qn_test(edc_ssl_cipher_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ssl/tests/ed_vtl_cipher_test.cpp
  DEPS qn_edc vtlssl_test_pki)
add_library(edc_vtl_partial SHARED ${CMAKE_CURRENT_SOURCE_DIR}/ssl/tests/vtl_partial.c)
qn_layer(edc_vtl_partial 40 C_ONLY)
qn_test(edc_ssl_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ssl/tests/ed_vtl_loader_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ssl/tests/ed_vtl_test.cpp
  DEPS qn_edc vtlssl_test_pki)
add_dependencies(edc_ssl_test vtl7ssl edc_vtl_partial)
target_compile_definitions(edc_ssl_test PRIVATE
  VTL7SSL_PATH="$<TARGET_FILE:vtl7ssl>"
  VTL_PARTIAL_PATH="$<TARGET_FILE:edc_vtl_partial>")
