# Daemon core: program shell, errors, system log and fatal exit.
set(_core ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MORVANE_SOURCES
  ${_core}/DaemonTrace.cpp
  ${_core}/MorvaneDaemon.cpp
  ${_core}/MorvaneMain.cpp
  ${_core}/SysLog.cpp
  ${_core}/SysLogTemplates.cpp
  ${_core}/ZENORError.cpp
  ${_core}/ZENOR_die.cpp
  ${_core}/ZENOR.cpp
  ${_core}/ZENORRegistry.cpp
  ${_core}/ZENORSettings.cpp
  ${_core}/ZENORCluster.cpp
  ${_core}/ZENORRccp.cpp
  ${_core}/ZENORUnregister.cpp
  ${_core}/ZENORRelations.cpp
  ${_core}/MorvaneRmcp.cpp
)
list(APPEND MORVANE_INCLUDE_DIRS ${_core})
# The message catalogue "Quor.Morvane.cat" and the compiled default texts of
# its set 1 (cu_mesgtbl_Morvane_set, 201 rows).
qn_message_catalog(qn_morvane_msgs SOURCE ${_core}/msgs/Morvane.msg CATALOG Quor.Morvane.cat
                   SET 1 TABLE Morvane_set COUNT 201)
list(APPEND MORVANE_DEPS qn_publisher_stub qn_morvane_msgs qn_registry)

# ---- Work items, timers, pools and worker threads (maintained with them) ----
list(APPEND MORVANE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/WorkBlock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TimeBlock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IntervalHitter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DebugMem.cpp
)
# ---- end of work items, timers, pools and worker threads ----
