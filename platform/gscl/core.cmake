# Group services' client and protocol engine, the in-process bus and the
# replicated updater.
qn_library(qn_gscl LAYER 50
  SOURCES
    src/GSWire.cpp
    src/GSAdmittedNodes.cpp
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

include(tests/core_tests.cmake)
