# Sources that compile on their own in a unity build (QN_UNITY): each
# defines a name at file scope that a neighbour in its target defines too,
# or relies on a macro or a using-directive that must not leak into the
# sources after it. Paths are relative to the top of the tree.
set(QN_UNITY_EXCLUDE
  Tessaly/src/ApplicationHealthRuns.cpp
  Tessaly/src/ApplicationMonitoring.cpp
  daemon/config/ControlClassSettings.cpp
  daemon/config/StartupResponses.cpp
  daemon/core/ZENORRelations.cpp
  daemon/objects/tests/defaults_test.cpp
  daemon/objects/tests/definition_test.cpp
  daemon/objects/tests/resource_work_test.cpp
  daemon/objects/tests/unreg_test.cpp
  daemon/rsrc/RsrcResourceGroupRcp.cpp
  daemon/shell/tests/morvane_daemon_test.cpp
  daemon/shell/tests/threads_test.cpp
  daemon/tarnapi/ActionResponses.cpp
  daemon/tarnapi/RsrcCallbacks.cpp
  daemon/tarnapi/SlctCallback.cpp
  daemon/tarnapi/SlctCallbacks.cpp
  daemon/tarnapi/TarnOps.cpp
  daemon/tarnapi/tests/slct_callbacks_test.cpp
  daemon/tarnapi/tests/slct_reg_test.cpp
  event_delivery/ipc_sockets/ipc_oqa_socket.c
  event_delivery/transport/socket/edc_ipc_accept.c
  event_delivery/transport/socket/vek_socket_receive.c
  event_delivery/transport/socket/vek_socket_target.c
  platform/base/src/CDaemon.cpp
  platform/brinel/tests/evt_stream_test.cpp
  platform/cli/src/DomainCommand.cpp
  platform/cli/src/EventsCommand.cpp
  platform/cli/src/RsrcCommand.cpp
  platform/cu/src/cu_stackdump.cpp
  platform/cu/tests/cu_catalog_test.cpp
  platform/gscl/src/GSController.cpp
  platform/registry/tests/reg_crash_test.cpp
  platform/registry/tests/reg_verupd_test.cpp
  platform/rmf/src/rm_rcp.cpp
  platform/rmf/tests/rmf_access_test.cpp
  platform/rmf/tests/rmf_event_sink_test.cpp
  platform/rmf/tests/rmf_lifetime_test.cpp
  platform/wexae/src/wexae_requests.cpp
)
