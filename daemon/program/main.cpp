#include "morvane/shell/CoreSeam.h"
#include "morvane/core/MorvaneMain.h"
#include "morvane/core/MorvaneRmcp.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/core/ZENOR.h"
#include "morvane/peer/PeerInstall.h"
#include "moxa_gscl/GSCorosyncBus.h"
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
  installWexaBridge();
  // The peer group runs on corosync; where it cannot be reached the daemon
  // ends with 255 and is not restarted (a daemon outside the group would
  // take decisions for the domain on its own).
  installPeerGroup(moxa_gscl::GSCorosyncBus::factory());
  setZenorCoreFactory(&makeCore);
  return morvaneMain();
}
