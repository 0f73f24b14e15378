# Group services' client and protocol engine, the in-process bus and the
# replicated updater.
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
  PUBLIC_DEPS qn_support
  PRIVATE_DEPS Threads::Threads)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/core_tests.cmake)
  include(tests/core_tests.cmake)
endif()
