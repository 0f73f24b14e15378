/*
 * Ends the process on behalf of the peer code, in one of three ways: fatal error, exit without
 * restart, or exit to rejoin the group. Each way first tries an installed hook, and the fatal and
 * rejoin ways share the same one. A hook may return, and then control goes back to the caller,
 * which must be ready to carry on.
 */
#include "morvane/peer/PeerFatal.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "morvane/shell/CoreSeam.h"
#include "morvane/shell/ZENOR_die.h"
#include "moxa_base/CTraceManager.h"

namespace {
std::atomic<PeerFatalExit> gFatal{nullptr};
std::atomic<PeerExitNoRestart> gNoRestart{nullptr};
constexpr std::uint32_t kTpNoRestart = 1700;
constexpr std::uint32_t kTpRejoin = 1701;
}  // namespace

void setPeerFatalExit(PeerFatalExit fatal) { gFatal.store(fatal); }
void setPeerExitNoRestart(PeerExitNoRestart exitNoRestart) { gNoRestart.store(exitNoRestart); }

void peerFatal(int code, unsigned line, const char* file, const char* msg) {
  // The hook is loaded once, so the pointer tested is the pointer called even if another thread
  // changes it.
  if (PeerFatalExit fatal = gFatal.load()) {
    fatal(code, line, file, msg);
    return;
  }
  ZENOR_die(code, line, file, msg);
}

void peerExitNoRestart(unsigned line, const char* file, const char* msg) {
  if (PeerExitNoRestart hook = gNoRestart.load()) {
    hook(line, file, msg);
    return;
  }
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 0, kTpNoRestart, "exit without restart: %s (%s:%u)",
                         msg != nullptr ? msg : kDieNoMessage, file != nullptr ? file : kDieNoMessage, line);
  if (MorvaneDaemon* daemon = pRMDaemon; daemon != nullptr) {
    // _exit does not flush stdio buffers, so output is flushed before leaving.
    std::fflush(nullptr);
    daemon->exitNoRestart(255);
  }
  std::fflush(nullptr);
  _exit(255);
}

void peerExitToRejoin(unsigned line, const char* file, const char* msg) {
  if (PeerFatalExit fatal = gFatal.load()) {
    fatal(kPeerExitRejoin, line, file, msg);
    return;
  }
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 0, kTpRejoin, "exit to rejoin: %s (%s:%u)",
                         msg != nullptr ? msg : kDieNoMessage, file != nullptr ? file : kDieNoMessage, line);
  ZenorCoreView* core = gpZenorCore.load();
  // A joined node says goodbye to its group before it exits; without a core or provider this step
  // is skipped.
  if (core != nullptr && core->isJoined()) {
    if (Provider* provider = core->getProvider(); provider != nullptr) provider->goodbyeGroup();
  }
  std::fflush(nullptr);
  _exit(kPeerExitRejoin);
}
