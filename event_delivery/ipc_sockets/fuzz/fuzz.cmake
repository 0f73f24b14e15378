# The frame reader's fuzz target, in a fuzz tree (QN_FUZZ, which requires
# clang and libFuzzer's runtime). The reader's source is compiled into the
# target with coverage instrumentation; the rest of the library is linked
# as it is. A short fixed run over the seed corpus is a unit test.
if(NOT QN_FUZZ)
  return()
endif()
add_executable(edc_frame_fuzz
  ${CMAKE_CURRENT_SOURCE_DIR}/ipc_sockets/fuzz/eipc_frame_fuzz.c
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/socket/eipc.c)
target_compile_options(edc_frame_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(edc_frame_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(edc_frame_fuzz PRIVATE qn_edc)
set(_edc_fuzz_out ${CMAKE_CURRENT_BINARY_DIR}/edc_frame_fuzz_corpus)
file(MAKE_DIRECTORY ${_edc_fuzz_out})
# New inputs go to the build folder, never into the seed corpus. The reader
# reports every corrupt frame on stderr as the format says; the run keeps
# that noise out of the test log (run the target by hand to see it).
add_test(NAME edc_frame_fuzz_run
  COMMAND edc_frame_fuzz -runs=20000 -seed=1 -max_len=512 -close_fd_mask=2
          ${_edc_fuzz_out} ${CMAKE_CURRENT_SOURCE_DIR}/ipc_sockets/fuzz/corpus)
set_tests_properties(edc_frame_fuzz_run PROPERTIES LABELS unit TIMEOUT 120)
