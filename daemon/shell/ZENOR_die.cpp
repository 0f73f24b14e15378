/*
 * Ends the process in a way chosen by the exit code. The reason is traced first, then a joined
 * daemon leaves its peer group, and only then does the switch pick a plain exit, an exit through
 * the daemon object, or an abort.
 */
#include "morvane/shell/ZENOR_die.h"

#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "morvane/shell/CoreSeam.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "moxa_base/CTraceManager.h"

namespace {
bool isOrderlyCode(int code) { return code == 0 || code == 4 || code == 5 || code == 7 || code == 8; }

// _exit skips the stdio flush and the exit handlers, so buffered output is flushed by hand.
[[noreturn]] void endNow(int status) {
  std::fflush(nullptr);
  _exit(status);
}

[[noreturn]] void abortWithCore(int code) {
  std::fflush(nullptr);
  std::fprintf(stderr, "ZENOR_die: fatal exit code %d\n", code);
  std::abort();
}
}  // namespace

void ZENOR_die(int code, unsigned line, const char* file, const char* msg) {
  if (msg == nullptr) msg = kDieNoMessage;
  if (file == nullptr) file = kDieNoMessage;
  std::uint32_t point = isOrderlyCode(code) ? kTpDieOrderly : kTpDieError;
  if (pTrace != nullptr) {
    pTrace->recordString(kCatInfo, 0, point, "ZENOR_die code=%d msg=%s file=%s line=%u", code, msg, file,
                         line);
    pTrace->recordString(kCatAudit, 0, point, "ZENOR_die code=%d msg=%s file=%s line=%u", code, msg, file,
                         line);
  }
  ZenorCoreView* core = gpZenorCore.load();
  // Codes that abort pass here too, so the group is left before the snapshot tool starts.
  if (core != nullptr && core->isJoined()) {
    if (pTrace != nullptr) pTrace->recordId(kCatInfo, 0, kTpDieLeaveGroup);
    if (Provider* provider = core->getProvider(); provider != nullptr) provider->goodbyeGroup();
  }
  MorvaneDaemon* daemon = pRMDaemon;
  switch (code) {
    case 9:
      if (daemon != nullptr) {
        std::fflush(nullptr);
        daemon->exitNoRestart(255);
      }
      endNow(255);
    case 8:
      // Without a daemon object, or if stopExecution returns, the process still ends, with status
      // 0.
      if (daemon != nullptr) daemon->stopExecution(255);
      endNow(0);
    case 0:
    case 4:
    case 5:
    case 7:
      endNow(0);
    case 11:
      endNow(1);
    case 10:
      std::fflush(nullptr);
      // Only a negative result is tested, and either way the abort follows.
      if (std::system(kSnapCommand) < 0) {
        // The snapshot is best effort; the core file follows regardless.
      }
      abortWithCore(code);
    default:
      abortWithCore(code);
  }
}
