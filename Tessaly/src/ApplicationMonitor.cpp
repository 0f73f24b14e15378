// The monitor filter of an application resource: it keeps a late monitor
// result from undoing a request under way. The runs are in
// ApplicationMonitoring.cpp.
#include <moxa_base/CTraceManager.h>

#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/LclCommand.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace {

constexpr std::uint32_t kTpMonitor = kTpClassFirst + 50;

}  // namespace

// The verdict is reached under the lock, but setOpState is called only after this lock scope has
// ended. A result that is not applied is dropped, not kept for later: a following monitor run has
// to bring it again.
void ApplicationRcp::setMonitorOpState(std::uint32_t state) {
  bool apply = false;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    const std::uint32_t old = getOpState();
    if (pTrace != nullptr) {
      pTrace->recordString(kCatInfo, 1, kTpMonitor,
                           "Name: %s monOpState: %u oldOpState: %u itsOpRunning: %d itsMonitorMode: %d",
                           pItsName.c_str(), state, old, itsOpRunning, itsMonitorMode);
    }
    const bool finalState = state == TARN_OPSTATE_OFFLINE || state == TARN_OPSTATE_FAILED_OFFLINE ||
                            state == TARN_OPSTATE_INELIGIBLE;
    // Must come before the equality test: a repeated final state returns there and would leave the
    // stuck operation pending.
    if (finalState) removeOp(pItsStuckOp);
    if (state == old) return;
    // Passes whatever request is running and whatever the mode, and leaves itsMonitorMode as it
    // is.
    if (state == TARN_OPSTATE_FAILED_OFFLINE) {
      apply = true;
    } else if (itsOpRunning == kOpStart) {
      apply = state == TARN_OPSTATE_ONLINE;
    } else if (itsOpRunning == kOpStop) {
      // With a cleanup command set, an OFFLINE result is dropped for as long as the stop is
      // running.
      apply = state == TARN_OPSTATE_OFFLINE && pItsCleanupCommand.empty();
    } else {
      switch (itsMonitorMode) {
        case 0:
          apply = true;
          break;
        case 1:
          // Example: with old OFFLINE, STUCK_ONLINE is dropped and the mode stays 1; a later
          // ONLINE is applied and resets the mode to 0, which lets any changed state pass.
          apply = state == TARN_OPSTATE_ONLINE || state == TARN_OPSTATE_UNKNOWN || old == TARN_OPSTATE_ONLINE;
          if (apply) itsMonitorMode = 0;
          break;
        case 2:
          apply = state == TARN_OPSTATE_STUCK_ONLINE || state == TARN_OPSTATE_OFFLINE ||
                  state == TARN_OPSTATE_FAILED_OFFLINE || state == TARN_OPSTATE_UNKNOWN;
          if (apply) itsMonitorMode = 0;
          break;
        case 3:
          apply = state == TARN_OPSTATE_OFFLINE || old == TARN_OPSTATE_OFFLINE;
          if (apply) {
            itsMonitorMode = 0;
            removeOp(pItsStuckOp);
          }
          break;
        default:
          break;
      }
    }
    if (apply && (state == TARN_OPSTATE_OFFLINE || state == TARN_OPSTATE_FAILED_OFFLINE))
      removeOp(pItsStuckOp);
  }
  if (apply) setOpState(static_cast<tarn_opstate_t>(state));
}

}  // namespace tessaly
