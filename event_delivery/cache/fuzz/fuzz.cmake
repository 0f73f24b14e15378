# Fuzz target of the buffer-file reader: built with clang when libFuzzer's
# runtime is there, and run briefly (a fixed seed and corpus) as a test.
if(CMAKE_C_COMPILER_ID MATCHES "Clang" AND NOT QN_SANITIZE STREQUAL "tsan")
  include(CheckCSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer")
  check_c_source_compiles(
    "#include <stddef.h>\n#include <stdint.h>\nint LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { (void)d; (void)n; return 0; }"
    EDC_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(EDC_HAVE_LIBFUZZER)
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
  else()
    message(STATUS "libFuzzer runtime missing (Debian package libclang-rt-14-dev): edc_cache_fuzz is not built")
  endif()
endif()
