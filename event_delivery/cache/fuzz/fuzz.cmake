# Fuzz target of the buffer-file reader, in a fuzz tree (QN_FUZZ, which
# requires clang and libFuzzer's runtime), run briefly (a fixed seed and
# corpus) as a test.
if(NOT QN_FUZZ)
  return()
endif()
# The buffer's own sources are built again with coverage; the rest of
# the library comes from qn_edc.
add_executable(edc_cache_fuzz
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/fuzz/ed_cache_fuzz.c
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/ed_cache.c
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/ed_cache_read.c
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/ed_cache_util.c
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/ed_sysfile.c)
target_compile_options(edc_cache_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(edc_cache_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(edc_cache_fuzz PRIVATE qn_edc)
set(EDC_CACHE_FUZZ_WORK ${CMAKE_CURRENT_BINARY_DIR}/edc_cache_fuzz_corpus)
file(MAKE_DIRECTORY ${EDC_CACHE_FUZZ_WORK})
add_test(NAME edc_cache_fuzz
  COMMAND edc_cache_fuzz -runs=2000 -seed=1 -max_len=20000
          ${EDC_CACHE_FUZZ_WORK} ${CMAKE_CURRENT_SOURCE_DIR}/cache/fuzz/corpus)
set_tests_properties(edc_cache_fuzz PROPERTIES LABELS unit TIMEOUT 300)
