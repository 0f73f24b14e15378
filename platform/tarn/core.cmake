# Tarn core: the client classes and C interface (qn_tarn), the resource
# manager's link (qn_tarn_rm) and moxad's server (qn_tarn_server).

qn_library(qn_tarn
  SOURCES src/TarnWire.cpp src/Answer.cpp src/ClientSession.cpp src/QUIVClasses.cpp
          src/tn_capi.cpp
  PUBLIC_DEPS qn_values qn_support qn_rmf
  PRIVATE_DEPS qn_cu Threads::Threads)
target_include_directories(qn_tarn PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)

qn_test(qn_tarn_unit_tests
  SOURCES tests/tarn_wire_test.cpp
  DEPS qn_tarn qn_cu
  LABELS unit)
target_include_directories(qn_tarn_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)

if(TARGET qn_tarn_events AND TARGET qn_tarn_peerlink)
  qn_library(qn_tarn_server
    SOURCES src/TarnServer.cpp
    PUBLIC_DEPS qn_support qn_tarn_peerlink
    PRIVATE_DEPS qn_tarn qn_tarn_events qn_cu Threads::Threads)
  target_include_directories(qn_tarn_server PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

qn_library(qn_tarn_rm
  SOURCES src/ResourceManagerLink.cpp
  PUBLIC_DEPS qn_rmf
  PRIVATE_DEPS qn_tarn qn_cu Threads::Threads)
target_include_directories(qn_tarn_rm PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)

if(TARGET qn_tarn_server)
  qn_test(qn_tarn_session_tests
    SOURCES tests/tarn_session_test.cpp
    DEPS qn_tarn qn_tarn_rm qn_tarn_server qn_rmf qn_cu
    LABELS unit)
  target_include_directories(qn_tarn_session_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
