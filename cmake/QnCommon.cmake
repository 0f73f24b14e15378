# Shared build settings and helpers for every folder.

set(QN_SANITIZE "" CACHE STRING "Sanitizer build: empty, asan (address+undefined) or tsan (thread)")

# A compiler cache where one is installed: clones at other paths share it,
# since paths below the source folder are hashed relative to it.
find_program(QN_CCACHE ccache)
if(QN_CCACHE)
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${QN_CCACHE})
  endforeach()
endif()

add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety)
endif()

if(QN_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QN_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QN_SANITIZE must be empty, asan or tsan")
endif()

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
  if(A_LAYER)
    if(A_C_ONLY)
      qn_layer(${name} ${A_LAYER} C_ONLY)
    else()
      qn_layer(${name} ${A_LAYER})
    endif()
  endif()
endfunction()

# qn_test(<name> LABELS unit|cluster|slow SOURCES ... DEPS ...)
# A GoogleTest program registered test by test with CTest under the given labels.
function(qn_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# qn_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program, built with `make bench`.
function(qn_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  # A narrowed build (QN_DIRS) may leave out the rooms a benchmark needs.
  foreach(dep IN LISTS A_DEPS)
    if(dep MATCHES "^qn_" AND NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QN_BENCHMARKS ${name})
endfunction()

include(GoogleTest)
include(QnLayers)
