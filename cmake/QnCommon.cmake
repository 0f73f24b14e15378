# Shared build settings and helpers for every folder.

set(QN_SANITIZE "" CACHE STRING "Sanitizer build: empty, asan (address+undefined) or tsan (thread)")

# A compiler cache where one is installed: clones at other paths share it,
# since paths below the source folder are hashed relative to it and the
# build folder is left out of the hash (with -g it would be in by default;
# an object taken from the cache then names the folder it was first built
# in as its debug compile folder). Four trees of the project fill the
# default 5 GB, so the cache may grow to 15 GB. The sloppiness lets it
# cache the compiles that use a precompiled header (QN_TEST_PCH): the
# image's time stamp and the macros it was made with are not in the hash,
# its contents are.
find_program(QN_CCACHE ccache)
if(QN_CCACHE)
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=15G CCACHE_SLOPPINESS=pch_defines,time_macros ${QN_CCACHE})
  endforeach()
endif()

# clang writes the time stamps of a precompiled image's headers into it,
# and the image's own header is written at every configure: two trees of
# the same sources made images that differed, so no compile that starts
# from one (QN_TEST_PCH, QN_LIB_PCH) was ever found in the cache by a
# tree configured anew. Without the stamps the image is the same for the
# same sources in the same folder (the build still remakes it when one of
# its headers changes: the build, not the stamps, tracks that).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  foreach(lang C CXX)
    list(APPEND CMAKE_${lang}_COMPILE_OPTIONS_CREATE_PCH -Xclang -fno-pch-timestamp)
  endforeach()
endif()

# Warnings as errors (CI sets it): every compile of the project's own code;
# third-party headers come in as system headers and stay out of it. With
# clang this makes the lock analysis (-Wthread-safety) an error too.
option(QN_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety)
endif()
if(QN_WERROR)
  add_compile_options(-Werror)
endif()

# Debug information of every compile, when set (CI sets -g1: line tables
# are enough for a sanitizer's stack or a core's backtrace, and full
# information doubles the time of a compile and of every link).
set(QN_DEBUG_INFO "" CACHE STRING "Debug information flag of every compile (empty: the build type's own)")
if(QN_DEBUG_INFO)
  add_compile_options(${QN_DEBUG_INFO})
endif()

# The linker of every program and shared library, when set (-fuse-ld=;
# the Makefile, so CI, sets lld): relinking the gcc tree's 144 programs
# took 52 s of processor time with lld on one thread against 94-108 s with
# the default linker. lld runs on one thread: the build already links
# several programs at once, and its threads cost more processor time
# (81 s for the same links) than they save on a busy machine.
set(QN_LINKER "" CACHE STRING "Linker of every program and shared library: lld, gold, bfd (empty: the compiler's own)")
if(QN_LINKER)
  add_link_options(-fuse-ld=${QN_LINKER})
  if(QN_LINKER STREQUAL "lld")
    add_link_options(-Wl,--threads=1)
  endif()
endif()

# Static libraries as thin archives: the archive names its members in the
# tree instead of copying them, and the archiver writes the symbol index
# (s) itself, so the separate ranlib pass goes. That halved the archive
# steps: the gcc tree's 53 took 25.3 s against 49.8 s (one step at a time,
# cold), a library of 6 MB of objects 0.3 s against 0.6 s. The project
# installs no static library, so no archive ever leaves its tree; a thin
# archive is read in place by both linkers and both archivers.
# QN_THIN_ARCHIVES=OFF copies the members.
option(QN_THIN_ARCHIVES "Static libraries are thin archives (members stay in the build tree)" ON)
if(QN_THIN_ARCHIVES)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcs --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qs --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_FINISH "")
  endforeach()
endif()

# Sanitizer builds are optimised a little: -O1 keeps the reports exact
# (frame pointers stay) and runs the tests several times faster than -O0.
set(QN_SANITIZE_OPT "-O1" CACHE STRING "Optimisation of a sanitizer build (empty: the build type's own)")
if(QN_SANITIZE AND QN_SANITIZE_OPT)
  add_compile_options(${QN_SANITIZE_OPT})
endif()
if(QN_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QN_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # gcc names a ThreadSanitizer build with __SANITIZE_THREAD__, clang (14)
  # only through __has_feature(thread_sanitizer): a source that asks the
  # former sees the clang tree for what it is too.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_definitions(__SANITIZE_THREAD__=1)
  endif()
elseif(NOT QN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QN_SANITIZE must be empty, asan or tsan")
endif()

# Fuzz targets (fuzz/, clang): the whole tree is compiled with libFuzzer's
# coverage instrumentation, so the libraries a target links are explored
# too; only the targets link libFuzzer's main (qn_fuzz). With
# QN_SANITIZE=asan one tree is the ASan+UBSan test build and the fuzz build.
option(QN_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(QN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QN_FUZZ needs clang (CMAKE_C_COMPILER=clang CMAKE_CXX_COMPILER=clang++)")
  endif()
  if(QN_SANITIZE STREQUAL "tsan")
    message(FATAL_ERROR "QN_FUZZ does not go with QN_SANITIZE=tsan")
  endif()
  # libFuzzer's runtime is a hard dependency of a fuzz tree: without it no
  # target would link, and a fuzz run that builds nothing must not pass.
  include(CheckCSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_c_source_compiles("
    #include <stddef.h>
    #include <stdint.h>
    int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { (void)d; (void)n; return 0; }"
    QN_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT QN_HAVE_LIBFUZZER)
    message(FATAL_ERROR "QN_FUZZ needs libFuzzer's runtime (Debian package libclang-rt-14-dev; `make deps`)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT QN_SANITIZE)
    # Without a sanitizer runtime (which carries the coverage hooks), every
    # program links the coverage runtime itself.
    add_link_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

# How CTest sees a GoogleTest program: "case" registers every test case as
# its own entry (its own process; best for finding one case), "program"
# registers each program once, running all its cases in one process (far
# fewer process starts, which dominate a sanitizer run of short cases).
# Tests labelled cluster or slow are always registered case by case: they
# start daemons and namespaces and need a case's own process and timeout.
set(QN_TEST_ENTRIES "case" CACHE STRING "CTest entries of a unit test program: case or program")
set_property(CACHE QN_TEST_ENTRIES PROPERTY STRINGS case program)
if(NOT QN_TEST_ENTRIES MATCHES "^(case|program)$")
  message(FATAL_ERROR "QN_TEST_ENTRIES must be case or program")
endif()

# Unity builds: a library's or test program's sources compile in batches of
# QN_UNITY_BATCH, each batch one translation unit. Most of a test source's
# compile is the test framework's headers and the code they emit, once per
# translation unit; batching pays that once per batch. A source that cannot
# share a unit with its neighbours (names that clash at file scope) is
# listed in cmake/QnUnityExclude.cmake and compiles on its own. The
# Makefile (so CI) builds this way; a tree configured by hand compiles
# source by source unless it asks (-DQN_UNITY=ON), so a change rebuilds
# only its own file and a header a source forgot to include still fails.
option(QN_UNITY "Compile each library's and test program's sources in batches" OFF)
set(QN_UNITY_BATCH 8 CACHE STRING "Sources per translation unit of a unity build")
include(QnUnityExclude)
function(_qn_unity name)
  if(NOT QN_UNITY)
    return()
  endif()
  # gcc warns of a class with a member of a file-local type whenever the
  # class is not in the main file, which in a batch is every source.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  # The batches are written here rather than by CMake's own unity build,
  # whose batch files include each source by its absolute path: a clone in
  # another folder then never finds its compiles in the compiler cache.
  # These include each source by its path relative to the batch file, so
  # every clone with its build folder at the same place inside it writes the
  # same batches and shares the cache (with CCACHE_BASEDIR).
  get_target_property(sources ${name} SOURCES)
  get_target_property(bindir ${name} BINARY_DIR)
  set(unity_dir ${bindir}/CMakeFiles/${name}.dir/Unity)
  set(kept)
  set(batched_CXX)
  set(batched_C)
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    # As in CMake's own unity build, a source with flags of its own, or
    # one generated by the build, compiles on its own.
    set(own FALSE)
    foreach(prop GENERATED COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                 SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${abs} ${prop})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    set(lang "")
    if(src MATCHES "\\$<" OR own)
      set(lang "")
    elseif(abs MATCHES "\\.(cpp|cc|cxx)$")
      set(lang CXX)
    elseif(abs MATCHES "\\.c$")
      set(lang C)
    endif()
    if(lang)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      if(rel IN_LIST QN_UNITY_EXCLUDE)
        set(lang "")
      endif()
    endif()
    if(lang)
      list(APPEND batched_${lang} ${abs})
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(batches_CXX)
  set(batches_C)
  foreach(lang CXX C)
    if(lang STREQUAL "CXX")
      set(ext cxx)
    else()
      set(ext c)
    endif()
    set(index 0)
    set(count 0)
    set(content "")
    list(LENGTH batched_${lang} total)
    set(seen 0)
    foreach(abs IN LISTS batched_${lang})
      file(RELATIVE_PATH rel ${unity_dir} ${abs})
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR count "${count} + 1")
      math(EXPR seen "${seen} + 1")
      if(count EQUAL QN_UNITY_BATCH OR seen EQUAL total)
        set(batch ${unity_dir}/unity_${index}_${ext}.${ext})
        # Written only when it changes, so a new configure rebuilds nothing.
        file(CONFIGURE OUTPUT ${batch} CONTENT "/* generated by the build (QN_UNITY) */\n${content}" @ONLY)
        list(PREPEND batches_${lang} ${batch})
        math(EXPR index "${index} + 1")
        set(count 0)
        set(content "")
      endif()
    endforeach()
  endforeach()
  # The objects in the order CMake's own unity build gives them (the last
  # batch first, C++ before C, then the sources that compile on their own):
  # the order of the objects is the order of static constructors and of the
  # test cases a test program registers, and some programs' cases pass only
  # in the order they were written in.
  set_property(TARGET ${name} PROPERTY SOURCES ${batches_CXX} ${batches_C} ${kept})
endfunction()

# Precompiled standard headers for the libraries (QN_LIB_PCH; the
# Makefile's LIB_PCH=ON turns it on in the clang trees, CI does not yet:
# see the Makefile): the standard headers
# most of the project's C++ sources include are compiled once per tree, in
# qn_lib_pch, and every library's C++ units start from that image. In the
# ASan+UBSan tree, building qn_morvane_wexa_tests and what it links cold,
# one step at a time, its 53 library units took 359 s so (and 4.7 s to
# make the image) against 469 s; twelve units measured on their own, 11%
# less (161.4 s against 181.9 s, each twice, on either core). The image
# holds standard headers only: no project header, so a change to one
# rebuilds what includes it and nothing else. Every library
# compiles with the flags of qn_lib_pch (the tree's, position-independent
# code), which the compiler requires of a shared image; the definitions a
# library adds do not touch those headers. The gcc tree leaves it off and
# still fails on a source that forgot a standard include.
option(QN_LIB_PCH "Libraries share one precompiled image of the standard headers" OFF)
function(_qn_lib_pch name)
  if(NOT QN_LIB_PCH)
    return()
  endif()
  get_target_property(type ${name} TYPE)
  if(NOT type MATCHES "^(STATIC|SHARED|MODULE)_LIBRARY$")
    return()
  endif()
  if(NOT TARGET qn_lib_pch)
    add_library(qn_lib_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/qn_lib_pch.cpp ${PROJECT_SOURCE_DIR}/cmake/qn_lib_pch.c)
    set_property(TARGET qn_lib_pch PROPERTY QN_NOT_PROD TRUE)
    set(headers)
    foreach(h algorithm atomic chrono condition_variable cstdint cstdio cstdlib cstring deque functional
              list map memory mutex optional set string string_view thread vector)
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:<${h}$<ANGLE-R>>")
    endforeach()
    # The C image (a library with C sources needs one to share) holds the
    # compiler's own stddef.h alone: it reads none of the C library's
    # headers, so a source's own _GNU_SOURCE still comes first.
    target_precompile_headers(qn_lib_pch PRIVATE ${headers} "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  endif()
  target_precompile_headers(${name} REUSE_FROM qn_lib_pch)
endfunction()

# qn_library(<name> [SHARED|STATIC] SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A library whose public headers live in the folder's include/.
# LAYER <n> places it in the link order (cmake/QnLayers.cmake); C_ONLY marks a
# plain C library, which may link only other plain C libraries.
function(qn_library name)
  cmake_parse_arguments(A "SHARED;STATIC;C_ONLY" "LAYER" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
  elseif(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
  else()
    add_library(${name} INTERFACE)
  endif()
  if(A_SOURCES)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_DEPS})
  endif()
  if(A_SOURCES)
    _qn_unity(${name})
    if(NOT A_C_ONLY)
      _qn_lib_pch(${name})
    endif()
  endif()
  if(A_LAYER)
    if(A_C_ONLY)
      qn_layer(${name} ${A_LAYER} C_ONLY)
    else()
      qn_layer(${name} ${A_LAYER})
    endif()
  endif()
endfunction()

# The compile settings every test program has (and qn_test_pch, whose
# precompiled image they share).
function(_qn_test_flags name)
  _qn_unity(${name})
  # Helpers every test program may use (qn_test/case_name.h).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/include)
  # A test program's own sources are mostly the test framework's macros:
  # optimising them costs half of the build's time and buys nothing. The
  # libraries under test keep the tree's optimisation.
  if(QN_TEST_OPT)
    target_compile_options(${name} PRIVATE ${QN_TEST_OPT})
  endif()
  # In a fuzz tree only the fuzz targets are explored; the coverage counters
  # and comparison hooks in a test program's own code would only slow its
  # compile (a quarter to a third of a test unit's processor time in the
  # ASan+UBSan tree) and its run. The libraries it links keep them.
  if(QN_FUZZ)
    target_compile_options(${name} PRIVATE
      -fno-sanitize-coverage=inline-8bit-counters,indirect-calls,trace-cmp,pc-table)
  endif()
endfunction()

# qn_test(<name> LABELS unit|cluster|slow SOURCES ... DEPS ... [ISOLATED]
#         [PROCESSORS n])
# A GoogleTest program registered with CTest under the given labels: test
# by test, or as one entry (QN_TEST_ENTRIES=program). ISOLATED keeps a
# program whose cases need a process each registered test by test always.
# PROCESSORS is what one case keeps busy (a domain of three machines with
# their corosyncs and daemons): ctest -j counts it. The Makefile runs the
# cluster tests apart from all others, a fixed number of domains at a time
# (CLUSTER_JOBS), so that a domain whose groups must form within the cases'
# bounds is not starved of processor time by unit tests.
# QN_CLUSTER_TESTS=OFF leaves the cluster test programs out of the tree's
# default build and its tests (`cmake --build --target tests-cluster` still
# builds them): CI runs the cluster cases in its ASan+UBSan tree only, where
# they prove what they would prove in the plain tree and memory faults too,
# so the plain tree neither compiles nor runs them a second time.
option(QN_CLUSTER_TESTS "Build and register the cluster test programs" ON)
function(qn_test name)
  cmake_parse_arguments(A "ISOLATED" "TIMEOUT;PROCESSORS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 1)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(left_out FALSE)
  if("cluster" IN_LIST A_LABELS AND NOT QN_CLUSTER_TESTS)
    set(left_out TRUE)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
  set_property(TARGET ${name} PROPERTY QN_NOT_PROD TRUE)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # tests-<label> builds the programs of one label (and what they run), so
  # a tree that runs only the unit tests builds nothing else.
  foreach(label IN LISTS A_LABELS)
    if(NOT TARGET tests-${label})
      add_custom_target(tests-${label})
    endif()
    add_dependencies(tests-${label} ${name})
  endforeach()
  _qn_test_flags(${name})
  _qn_test_pch(${name})
  if(left_out)
    return()
  endif()
  if(QN_TEST_ENTRIES STREQUAL "program" AND NOT A_ISOLATED AND NOT "cluster" IN_LIST A_LABELS
     AND NOT "slow" IN_LIST A_LABELS)
    # One entry for the whole program: its time limit is that of its cases
    # together, bounded by QN_TEST_PROGRAM_TIMEOUT.
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${QN_TEST_PROGRAM_TIMEOUT}
      PROCESSORS ${A_PROCESSORS})
  else()
    # A slow case is slow by its nature: it reports no case times, so the
    # Makefile's limit on a case's time (GTEST_OUTPUT) leaves it out.
    set(env "")
    if("slow" IN_LIST A_LABELS)
      set(env ENVIRONMENT "GTEST_OUTPUT=")
    endif()
    gtest_discover_tests(${name}
      PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} PROCESSORS ${A_PROCESSORS} ${env}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
# Precompiled test headers (QN_TEST_PCH; the Makefile, so CI, turns it
# on in the clang tree): the test framework's header and the standard
# headers most tests include are compiled once per tree, in qn_test_pch,
# and every test program's C++ units start from that image instead of
# parsing them again. With clang a test unit took 10-20% less processor
# time so; with gcc none (its 96 MB image costs more to load than the
# parse it saves), so the gcc trees leave it off. Every test program
# compiles with the same flags as qn_test_pch (the tree's, then
# QN_TEST_OPT), which the compiler requires of a shared image; the
# definitions a program adds do not touch those headers. A tree
# configured by hand leaves it off, so a test that forgot an include
# still fails there.
option(QN_TEST_PCH "Test programs share one precompiled image of the test framework's headers" OFF)
function(_qn_test_pch name)
  if(NOT QN_TEST_PCH)
    return()
  endif()
  if(NOT TARGET qn_test_pch)
    add_executable(qn_test_pch ${PROJECT_SOURCE_DIR}/cmake/qn_test_pch.cpp ${PROJECT_SOURCE_DIR}/cmake/qn_test_pch.c)
    set_property(TARGET qn_test_pch PROPERTY QN_NOT_PROD TRUE)
    target_link_libraries(qn_test_pch PRIVATE GTest::gtest Threads::Threads)
    _qn_test_flags(qn_test_pch)
    target_precompile_headers(qn_test_pch PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<atomic$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<chrono$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<filesystem$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<fstream$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<functional$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<map$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<memory$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<mutex$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<string$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<thread$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<vector$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:C>:<stdlib.h$<ANGLE-R>>")
  endif()
  target_precompile_headers(${name} REUSE_FROM qn_test_pch)
endfunction()
set(QN_TEST_OPT "-O0" CACHE STRING "Optimisation of the test programs' own sources (empty: the tree's own)")
set(QN_TEST_PROGRAM_TIMEOUT 900 CACHE STRING "Time limit (s) of a unit test program registered as one entry")

# qn_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program, built with `make bench`.
# A sanitizer tree leaves them out by default: their figures mean nothing
# there, and the plain tree already compiles them.
if(QN_SANITIZE)
  set(_qn_bench_default OFF)
else()
  set(_qn_bench_default ON)
endif()
option(QN_BENCH "Build the benchmarks" ${_qn_bench_default})
# bench/ is left out as a whole when QN_BENCH is off; a benchmark whose
# library is not in the build is a configure error.
function(qn_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  foreach(dep IN LISTS A_DEPS)
    if(dep MATCHES "^qn_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "${name} needs ${dep}, which is not a library of this build (is its room in QN_DIRS?)")
    endif()
  endforeach()
  add_executable(${name} ${A_SOURCES})
  set_property(TARGET ${name} PROPERTY QN_NOT_PROD TRUE)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QN_BENCHMARKS ${name})
endfunction()

include(GoogleTest)
include(QnLayers)

# A unit-labelled check that runs on built targets rather than a test
# program of its own (e.g. a symbol check of a program and a plug-in): the
# targets join tests-unit, so a tree that builds only the unit tests has
# them too.
function(qn_unit_check_needs)
  if(NOT TARGET tests-unit)
    add_custom_target(tests-unit)
  endif()
  add_dependencies(tests-unit ${ARGN})
endfunction()

# prod: every target a user installs (libraries, daemons, commands,
# plug-ins, message catalogues, Java classes), none of the test programs and
# what only they use, the benchmarks or the fuzz targets. CI's gcc tree
# builds this alone: it is the gcc warnings gate on the shipped code, while
# the test programs build and run in the sanitizer trees. A target counts
# as a test's when qn_test or qn_bench made it (QN_NOT_PROD) or when every
# source it has lies in a tests/, fuzz/ or bench/ folder (the helpers, test
# publishers and plug-ins the test programs start, the fuzz targets); the list is taken from
# the whole tree once every folder is read (qn_add_prod_target, last in
# the top-level CMakeLists), so a target added anywhere joins by itself.
function(_qn_prod_collect dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
    get_target_property(not_prod ${t} QN_NOT_PROD)
    if(type STREQUAL "INTERFACE_LIBRARY" OR excluded OR not_prod OR t MATCHES "^tests-")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(src_dir ${t} SOURCE_DIR)
    set(only_tests FALSE)
    if(sources)
      set(only_tests TRUE)
      foreach(src IN LISTS sources)
        get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${src_dir})
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
        if(NOT rel MATCHES "(^|/)(tests|fuzz|bench)/")
          set(only_tests FALSE)
        endif()
      endforeach()
    endif()
    if(NOT only_tests)
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _qn_prod_collect(${sub} sub_found)
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
function(qn_add_prod_target)
  _qn_prod_collect(${PROJECT_SOURCE_DIR} targets)
  add_custom_target(prod)
  add_dependencies(prod ${targets})
endfunction()
