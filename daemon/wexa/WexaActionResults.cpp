/*
 * Turns the outcome of an action into variables and log lines of the automation engine.
 * returnAction and rejectAction take over the action and free it on every path, whereas
 * reportAction works on a resource and frees nothing. All of them go through reportProgress, which
 * brings the engine's configuration up to date, finds the engine's resource by name and sets its
 * progress and reason. Errors collect in the bridge's return code, and the callers get the worst
 * one seen.
 */
#include <cstdio>
#include <string>

#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "morvane/wexa/ActionResults.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"
#include "wexae.h"

namespace {

// Shared by all the time-outs, so the text is what tells them apart in the engine.
constexpr long kReasonTimedOut = 2048;

// One outcome as the engine sees it: code goes into the reason variable, progress into the
// progress variable, and text accompanies both.
struct ReasonRow {
  Action_RC rc;
  long code;
  const char* text;
  long progress;
};

// The maximum time-out is the one reported as failed rather than timed out.
constexpr ReasonRow kTimeOuts[] = {
    {ONLINE_TIMED_OUT_RC, kReasonTimedOut, "Online timed out.", kProgressTimedOut},
    {PENDING_TIMED_OUT_RC, kReasonTimedOut, "Pending timed out.", kProgressTimedOut},
    {Tarn_TIMED_OUT_RC, kReasonTimedOut, "Tarn timed out.", kProgressTimedOut},
    {MAXIMUM_TIMED_OUT_RC, kReasonTimedOut, "Maximum time out reached.", kProgressFailed},
    {OFFLINE_TIMED_OUT_RC, kReasonTimedOut, "Offline timed out.", kProgressTimedOut},
    {RESET_TIMED_OUT_RC, kReasonTimedOut, "Reset timed out.", kProgressTimedOut},
    {CLEANUP_TIMED_OUT_RC, kReasonTimedOut, "Cleanup timed out.", kProgressTimedOut},
};

// The codes other than 0 are single bits. The node reasons share 32, so the code alone does not
// separate an excluded node from one that is down. The exhausted retry counts are reported as
// failed, the other refusals as rejected.
constexpr ReasonRow kRejections[] = {
    {ACCEPTED_RC, 1024, "Action Accepted!", kProgressAccepted},
    {NOT_IN_QUORUM_RC, 8, "Lost Quorum", kProgressRejected},
    {LOST_SESSION_RC, 16, "Lost Session", kProgressRejected},
    {NODE_DOWN_RC, 32, "Lost Node", kProgressRejected},
    {NODE_UNTOUCHED_RC, 32, "Lost Node", kProgressRejected},
    {NODE_GONE_RC, 32, "Lost Node", kProgressRejected},
    {NODE_EXCLUDED_RC, 32, "Node Excluded", kProgressRejected},
    {UNREACHABLE_RC, 64, "Resource Tarn unreachable", kProgressRejected},
    {RETRIES_EXCEEDED_RC, 128, "Retries Exceeded", kProgressFailed},
    {NO_ACTION_IN_PROCESS_RC, 256, "Action Not Allowed", kProgressRejected},
    {ACTION_IN_PROCESS_RC, 512, "Action Already In Progress!", kProgressRejected},
    {RM_RETURNED_ERROR_RC, 4096, "RM Returned Error", kProgressRejected},
    {ACTION_NOT_SUPPORTED_RC, 8192, "Action not supported; not controllable", kProgressRejected},
    {INVALID_PER_STATE_RC, 16384, "Action invalid in current state", kProgressRejected},
    {CONSTITUENT_ACTIVE_RC, 32768, "Consituent Active!", kProgressRejected},
    {OFFLINE_RETRIES_EXCEEDED_RC, 0x10000, "Offline Retries Exceeded!", kProgressFailed},
    {RESET_RETRIES_EXCEEDED_RC, 0x20000, "Reset Retries Exceeded!", kProgressFailed},
    {ONLINE_ALREADY_SENT, 0x40000, "Online order already sent!", kProgressRejected},
    {OFFLINE_ALREADY_SENT, 0x80000, "Offline order already sent!", kProgressRejected},
    {RESET_ALREADY_SENT, 0x100000, "Reset order already sent!", kProgressRejected},
    // A concurrent resource's move prepare with no constituent to clean up
    // with: refused, without a reason bit of its own.
    {CONCURRENT_CLEANUP_W_O_SUPPORTER_RC, 0, "Cleanup without supporter", kProgressRejected},
};

// The array size is deduced, so a table can grow without a change here. The first match wins, and
// a reason without a row gives null, for which callers supply their own text and values.
template <std::size_t N>
const ReasonRow* rowOf(const ReasonRow (&table)[N], Action_RC rc) {
  for (const ReasonRow& r : table) {
    if (r.rc == rc) return &r;
  }
  return nullptr;
}

const char* progressWord(long progress) {
  switch (progress) {
    case kProgressRejected:
      return "Rejected";
    case kProgressAccepted:
      return "Accepted";
    case kProgressTimedOut:
      return "Timed out";
    case kProgressFailed:
      return "Failed";
    default:
      return "None";
  }
}

// Copies the text into a std::string because the IString it comes from ends with this function.
std::string nameOf(ResBase* res, bool cleanup) {
  IString n;
  engineName(res, n, nullptr, false, false, cleanup);
  return n.c_str();
}

// Relies on WEXA_RC values growing with severity.
WEXA_RC worse(WEXA_RC a, WEXA_RC b) { return a > b ? a : b; }

}  // namespace

// The state array belongs to the action and goes with it; the target is left alone, as it outlives
// the action.
void freeAction(Action* act) {
  if (act == nullptr) return;
  delete[] act->automation_states;
  delete act;
}

void reportProgress(WexaBridge& bridge, ResBase* res, long reason, const char* reasonText, long progress) {
  if (res == nullptr) {
    bridge.setRc(RC_SNO, "10250", "ReportProgress: ReportProgress called with action with null resource!");
    return;
  }
  // The bridge may already carry an error from an earlier step. Only a rise during Sync_Config
  // stops the report, so an old error does not suppress it.
  const WEXA_RC before = bridge.rc();
  bridge.Sync_Config();
  if (bridge.rc() > before) {
    bridge.log("ReportProgress: Bad RC from Sync_Config", static_cast<long>(bridge.rc()));
    bridge.setRc(RC_OH_NO, "10260");
    return;
  }
  const ResKind kind = whatIs(res);
  // Floating and concurrent resources are reported under the moveorder variables, others under
  // order. For a concurrent resource the name is also asked for in its cleanup form.
  const bool aggregate = kind == FLOATING_RESOURCE || kind == CONCURRENT_RESOURCE;
  const std::string name = nameOf(res, kind == CONCURRENT_RESOURCE);
  IxoResource* r = IXOfindResource(bridge.engine(), name.c_str());
  if (r == nullptr) {
    bridge.setRc(RC_NOGO, "10274", "ReportProgress: resource does not exist", name.c_str());
    bridge.log("ReportProgress: Unable to find WEXA resource for ZENOR resource", name.c_str());
    return;
  }
  IXOResourceSetVar(r, aggregate ? "moveorder/automation/progress" : "order/automation/progress", progress,
                    reasonText);
  IXOResourceSetVar(r,
                    aggregate ? "moveorder/automation/progress/reason" : "order/automation/progress/reason",
                    reason, reasonText);
  bridge.log("ReportProgress: Progress", progressWord(progress));
  bridge.log("ReportProgress: Reason", reasonText != nullptr ? reasonText : "None");
}

WEXA_RC reportAction(WexaBridge& bridge, Action_RC reason, ResBase* res, ActType /*action*/) {
  if (res == nullptr) {
    bridge.setRc(RC_NOGO, "10658", "ReportAction: no resource specified");
    bridge.log("ReportAction: Called with action with null target!");
    return bridge.rc();
  }
  const std::string name = nameOf(res, whatIs(res) == CONCURRENT_RESOURCE);
  bridge.log("ReportAction: Resource", name.c_str());
  // A selection is not a time-out, so it leaves before the table is searched. Loop protection is
  // suspended even if the resource is then not found, and a missing resource is not treated as an
  // error.
  if (reason == SELECTED_CONSTITUENT_TO_DRIVE_CLEANUP) {
    bridge.log("ReportAction: Selected constituent to drive cleanup: ", name.c_str());
    IXOsetSuspendResetLoopProtection(bridge.engine(), 1);
    if (IxoResource* r = IXOfindResource(bridge.engine(), nameOf(res, false).c_str())) {
      IXOResourceSetVar(r, "flag/active_cleanup", 1, "Selected");
    }
    return bridge.rc();
  }
  const ReasonRow* row = rowOf(kTimeOuts, reason);
  char unknown[64];
  // Built in advance so that text can point at it; the buffer has to live until reportProgress
  // returns. A reason of 0x2a gives "Unknown reason code 0x2a reported!", sent with code and
  // progress 0.
  std::snprintf(unknown, sizeof unknown, "Unknown reason code 0x%x reported!", static_cast<unsigned>(reason));
  const char* text = row != nullptr ? row->text : unknown;
  bridge.log("ReportAction", text);
  reportProgress(bridge, res, row != nullptr ? row->code : 0, text, row != nullptr ? row->progress : 0);
  return bridge.rc();
}

WEXA_RC returnAction(WexaBridge& bridge, Action_RC rc, Action* act) {
  if (act == nullptr) {
    bridge.setRc(RC_SNO, "10583", "ReturnAction: Called with null action!");
    return bridge.rc();
  }
  if (act->target == nullptr) {
    bridge.setRc(RC_SNO, "10590", "ReturnAction: Called with action with null target!");
    freeAction(act);
    return bridge.rc();
  }
  ResBase* target = act->target;
  bridge.log("ReturnAction: Called for resource", target->getNameConst());
  char built[128];
  std::snprintf(built, sizeof built, "Return code 0x%x from action '%s'", static_cast<unsigned>(rc),
                ActTypeName(act->requestedAction));
  bridge.log("ReturnAction", built);
  // These codes come from the carried out request, so the tables are not used: accepted goes out
  // with reason 0, a recoverable error as a time-out, and the rest as rejected with reason 4 and
  // the return code in the text.
  if (rc == ACCEPTED_RC) {
    reportProgress(bridge, target, 0, built, kProgressAccepted);
  } else if (rc == RM_RETURNED_RECOVERABLE_ERROR_RC) {
    bridge.log("ReturnAction", "Action timed out.");
    reportProgress(bridge, target, kReasonTimedOut, "Action timed out.", kProgressTimedOut);
  } else {
    reportProgress(bridge, target, 4, built, kProgressRejected);
  }
  // Read after reportProgress so that an error raised there is part of the result.
  WEXA_RC result = bridge.rc();
  if (act->reject_state != kActionNoRejectState) {
    result = worse(result, bridge.reportState(target, static_cast<unsigned>(act->reject_state)));
  }
  freeAction(act);
  return result;
}

WEXA_RC rejectAction(WexaBridge& bridge, Action_RC reason, Action* act) {
  if (act == nullptr) {
    bridge.setRc(RC_SNO, "10358", "RejectAction: Called with null action!");
    return bridge.rc();
  }
  // These reasons are logged and the action is freed, with no progress written. The switch has to
  // come before the null test below: validate uses INVALID_RESOURCE_RC for an action without a
  // target, which would otherwise raise RC_SNO.
  switch (reason) {
    case INVALID_REQUEST_RC:
      bridge.log("RejectAction: Called with INVALID_REQUEST code!");
      freeAction(act);
      return bridge.rc();
    case INVALID_RESOURCE_RC:
      bridge.log("RejectAction: Called with INVALID_RESOURCE code!");
      freeAction(act);
      return bridge.rc();
    case RG_UNTOUCHED_RC:
      bridge.log("RejectAction: called with RG_UNTOUCHED code!");
      freeAction(act);
      return bridge.rc();
    case RG_GONE_RC:
    case RESOURCE_GONE_RC:
      bridge.log("RejectAction: called with RESOURCE_GONE code!");
      freeAction(act);
      return bridge.rc();
    default:
      break;
  }
  if (act->target == nullptr) {
    bridge.setRc(RC_SNO, "10394", "RejectAction: called with action with null target!");
    freeAction(act);
    return bridge.rc();
  }
  ResBase* target = act->target;
  const ReasonRow* row = rowOf(kRejections, reason);
  char unknown[64];
  std::snprintf(unknown, sizeof unknown, "Unknown reason: %x", static_cast<unsigned>(reason));
  if (row == nullptr) bridge.log("RejectAction: Unknown reason", static_cast<long>(reason));
  const char* text = row != nullptr ? row->text : unknown;
  WEXA_RC result = RC_OK;
  if (reason == NOT_IN_QUORUM_RC) {
    // Pending is passed as true whatever the daemon's standing is; isActionValid queues SET_QUORUM
    // with the actual values after its refusal.
    result = worse(result, bridge.setQuorum(false, true));
  } else if ((reason == NODE_DOWN_RC || reason == NODE_UNTOUCHED_RC || reason == NODE_GONE_RC) &&
             whatIs(target) == FIXED_RESOURCE) {
    // The kind test above makes the cast valid. The node's present state is sent because a refusal
    // for a lost node suggests that the engine's picture of it is out of date.
    if (Node* node = static_cast<Resource*>(target)->getNode()) {
      result = worse(result, bridge.reportState(node, node->getState()));
    }
  }
  bridge.log("RejectAction: Rejected:", text);
  // A reason without a row is still reported as rejected, with code 0, so the order does not stay
  // unanswered.
  reportProgress(bridge, target, row != nullptr ? row->code : 0, text,
                 row != nullptr ? row->progress : kProgressRejected);
  result = worse(result, bridge.rc());
  // Set by the checks that refuse because of the target's state, so that the engine can correct
  // its own view. It is read before freeAction, which ends the action.
  if (act->reject_state != kActionNoRejectState) {
    result = worse(result, bridge.reportState(target, static_cast<unsigned>(act->reject_state)));
  }
  freeAction(act);
  return result;
}
