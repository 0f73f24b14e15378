#include "morvane/shell/CoreSeam.h"
#include "morvane/core/MorvaneMain.h"
#include "morvane/core/MorvaneRmcp.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/core/ZENOR.h"
#include "morvane/peer/PeerInstall.h"
#include "morvane/peer/ZENORPeer.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "morvane/rsrc/RsrcInstall.h"
#include "morvane/control/ActiveVersion.h"
#include "morvane/update/DaemonUpdates.h"
#include "morvane/wexa/CoreWexaHost.h"
#include "moxa_gscl/GSCorosyncBus.h"
#include "moxa_rmf/RMRegistryStore.h"
#include "morvane/wexa/WexaQueue.h"

#if defined(__SANITIZE_THREAD__)
#define MORVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MORVANE_TSAN 1
#endif
#endif

#ifdef MORVANE_TSAN
// The daemon ends on purpose while its threads still run (a stop or a fatal
// exit ends the process from one thread); those threads are not leaks.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

namespace {
// The init thread's core object: made once and kept for the process's life.
ZenorCoreView* makeCore(void* rmcp) {
  // The constructor opens the Tarn session through the installed opener.
  installTarnSessionOpener();
  auto* core = new ZENOR(static_cast<MorvaneRmcp*>(rmcp));
  gpZENOR.store(core);
  postStatus();
  core->initConfig();
  return core;
}
}  // namespace

int main() {
  // The control point opens the node's registry tree, which holds the
  // replicated configuration.
  moxa_rmf2v::RMInstallRegistry();
  installWexaBridge();
  // The daemon's resource classes: made with the core object's class
  // control points, and served through the node's Tarn server.
  morvane_rsrc::installRsrcClasses();
  // The peer group runs on corosync; where it cannot be reached the daemon
  // ends to rejoin (exit code 75; a daemon outside the group would take
  // decisions for the domain on its own), and moxad starts it again after
  // its back-off until corosync is back.
  // Its configuration is replicated through the update controller on the
  // group, and the engine runs on the group's master only.
  installPeerGroup(moxa_gscl::GSCorosyncBus::factory(), [](const PeerGroupParts& parts) {
    CorePeerAdapter::Hooks hooks = daemonUpdatesHook()(parts);
    hooks.masterChanged = &engineFollowsMastership;
    // The requests of the peer path (groups and managed resources) leave
    // through this protocol.
    morvane_rsrc::ResourceGroupRcp::setRequestSender(&ZENORPeer::forwardRequest, parts.peer);
    return hooks;
  });
  // The control class's active version has one writer.
  setActiveVersionWriter([](std::uint32_t active, std::uint32_t inRegistry) {
    return replicateAVN(daemonUpdController(), active, inRegistry, nullptr);
  });
  setZenorCoreFactory(&makeCore);
  return morvaneMain();
}
