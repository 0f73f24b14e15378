# Group services' client and protocol engine, the in-process bus and the
# replicated updater.
# A build that does not list platform/registry still gets it.
if(NOT TARGET qn_registry)
  add_subdirectory(${CMAKE_SOURCE_DIR}/platform/registry ${CMAKE_BINARY_DIR}/platform/registry-pulled)
endif()

qn_library(qn_gscl
  SOURCES
    src/GSWire.cpp
    src/GSNames.cpp
    src/GSControllerImpl.cpp
    src/GSController.cpp
    src/GSGroupEngine.cpp
    src/GSProvider.cpp
    src/GSSubscriber.cpp
    src/GSHostMembership.cpp
    src/GSLocalHub.cpp
    src/RMAgVerUpd.cpp
  PUBLIC_DEPS qn_support qn_registry
  PRIVATE_DEPS Threads::Threads)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/core_tests.cmake)
  include(tests/core_tests.cmake)
endif()
