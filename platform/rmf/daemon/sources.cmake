# The daemon bases of the resource-manager framework (RMDaemon, RMDaemonGbl),
# the domain definition reader and the framework's trace component. Included
# by platform/rmf/CMakeLists.txt, which compiles RMF_DAEMON_SOURCES into
# qn_rmf with RMF_DAEMON_INCLUDE_DIRS as public include folders.
#
# The daemons speak moxad's control channel, whose header-only codec lives
# with moxad (platform/moxad/include/moxad/ControlChannel.h).
#
# Link needs of these sources: qn_base, qn_tr, qn_cu, qn_support.

list(APPEND RMF_DAEMON_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/DomainDefinition.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RMFrameworkTrace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RMDaemon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RMDaemonGbl.cpp
)
list(APPEND RMF_DAEMON_INCLUDE_DIRS
  ${CMAKE_CURRENT_LIST_DIR}/include
  ${CMAKE_CURRENT_LIST_DIR}/../../moxad/include
)
list(APPEND RMF_DAEMON_DEPS qn_base qn_tr qn_cu qn_support)

# The tests are registered by tests/tests.cmake once qn_rmf exists
# (include it after the qn_library(qn_rmf ...) call).
set(RMF_DAEMON_TESTS_CMAKE ${CMAKE_CURRENT_LIST_DIR}/tests/tests.cmake)
