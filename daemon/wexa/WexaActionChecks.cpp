/*
 * Decides whether an action from the automation engine may go ahead, and answers the ones that may
 * not. validate runs the checks that depend on the kind of action first, then those for the
 * target, which lead from a resource to its group and on to the group's root before the checks for
 * online, offline, reset or move. The first check that fails hands the action to the queue through
 * reject and returns false, so an action must not be touched after a false result. Some checks
 * also change state on the way: they clear sent flags and retry counts, cancel timers, fill in the
 * supporters or tell the engine about quorum, session and node state.
 */
#include <memory>

#include "morvane/classes/ClassInfo.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "cu_handle.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/wexa/ActionChecks.h"
#include "morvane/wexa/ActionResults.h"

namespace {

// The resource-based quorum state of an aggregate that does not support it.
constexpr std::uint32_t kNoResourceQuorum = 0xFFFE;

bool supportsResourceQuorum(Resource* res) {
  Resource* agg = res->getAggregate();
  return agg != nullptr && agg->getType() == RSRC_FLOATING && agg->getOpQuorumState() != kNoResourceQuorum;
}

// The copy of a list getPtr hands out, freed with the scope.
std::unique_ptr<ResBasePtrList> copyOf(ResBase* obj, ObjChg_t list) {
  return std::unique_ptr<ResBasePtrList>(obj->getPtr(list, false, false));
}

// The default source of the daemon's standing. The global pointer is loaded once, so the null
// check and the reads below use the same object; without a core the struct keeps its initial
// values.
DaemonStanding coreStanding() {
  DaemonStanding s;
  if (ZENOR* core = gpZENOR.load()) {
    s.inQuorum = core->isInQuorum();
    s.inPendingQuorum = core->isInPendingQuorum();
    s.inSession = core->getInSession();
    s.awaitingDomainVerdict = core->isAwaitingDomainVerdict();
  }
  return s;
}

// Whether the retries counted in `retries` reached `limit`; if so, the count
// starts again and the action is no longer outstanding (`sent`), in one step
// on the flags. `now` gets the flags as they are afterwards.
bool checksRetriesExceeded(Resource* res, std::uint32_t Resource::ActionFlags::*retries,
                           bool Resource::ActionFlags::*sent, std::uint32_t limit,
                           Resource::ActionFlags* now) {
  bool exceeded = false;
  *now = res->updateActionFlags([&](Resource::ActionFlags& a) {
    // With a limit of 3, a count of 2 leaves the flags alone, while a count of 3 gives true and
    // goes back to 0. The refusal thus happens once, and the next action of that kind starts with
    // a fresh count.
    exceeded = a.*retries >= limit;
    if (!exceeded) return;
    a.*retries = 0;
    a.*sent = false;
  });
  return exceeded;
}

}  // namespace

// An empty standing source falls back to coreStanding, so standing_ can be called without a check.
ActionChecks::ActionChecks(WEXAQ& queue, StandingSource standing)
    : queue_(queue), standing_(standing ? std::move(standing) : StandingSource(coreStanding)) {}

// Returns false so that a check can refuse and leave in one statement. Whatever the answer needs
// from the action, such as reject_state, has to be set before this call, because the action may be
// gone afterwards.
bool ActionChecks::reject(Action* act, Action_RC reason) {
  // The queue takes the action over: rejected to the engine and freed.
  queue_.invokeWEXA(WexaArgs<REJECT_ACTION>{reason, act}, 0);
  return false;
}

// True leaves the action with the caller; false means it was handed over, or was null to begin
// with. handle and supporter may be null and are written only on the way through aggregateValid.
bool ActionChecks::validate(Action* act, qn_resource_handle* handle, ResBase** supporter) {
  if (act == nullptr) return false;
  if (act->target == nullptr) {
    // Nothing to act on: answered to the engine (which has no target to
    // write to) and freed.
    return reject(act, INVALID_RESOURCE_RC);
  }
  if (!isActionValid(act)) return false;
  return isTargetValid(act, handle, supporter);
}

// Online has to pass the quorum and session checks and then the node checks it shares with offline
// and reset, which need neither quorum nor session. The move and cleanup kinds pass here and are
// judged by their target later.
bool ActionChecks::isActionValid(Action* act) {
  switch (act->requestedAction) {
    case ACT_SEND_ONLINE: {
      if (act->target->getKind(true) != RESOURCE) return reject(act, INVALID_RESOURCE_RC);
      auto* res = static_cast<Resource*>(act->target);
      const DaemonStanding s = standing_();
      // A resource's own quorum lets it start out of the domain's quorum, but
      // not on a side that may have been split off: the resource's quorum
      // state there can be as old as the domain's.
      if (s.awaitingDomainVerdict || (!supportsResourceQuorum(res) && !s.inQuorum)) {
        // While the domain's verdict is awaited, the engine is told "not in quorum, but pending",
        // even if the core still claims quorum: inQuorum true with awaitingDomainVerdict true is
        // sent as false and true.
        const bool inQuorum = s.inQuorum && !s.awaitingDomainVerdict;
        const bool pending = s.inPendingQuorum || s.awaitingDomainVerdict;
        reject(act, NOT_IN_QUORUM_RC);
        reportedQuorum_ = inQuorum;
        reportedPendingQuorum_ = pending;
        queue_.invokeWEXA(WexaArgs<SET_QUORUM>{inQuorum, pending}, 0);
        return false;
      }
      if (!s.inSession) {
        reject(act, LOST_SESSION_RC);
        // s.inSession is false here, so this sends the loss once and stays quiet on later refusals
        // until reportedSession_ is true again. The quorum branch above sends its values at every
        // refusal.
        if (reportedSession_ != s.inSession) {
          reportedSession_ = s.inSession;
          queue_.invokeWEXA(WexaArgs<SET_SESSION>{s.inSession}, 0);
        }
        return false;
      }
      [[fallthrough]];
    }
    case ACT_SEND_OFFLINE:
    case ACT_SEND_RESET: {
      if (act->target->getKind(true) != RESOURCE) return reject(act, INVALID_RESOURCE_RC);
      Node* node = static_cast<Resource*>(act->target)->getNode();
      // Only a resource on a node can be brought online, offline or reset
      // (an aggregate is acted on through its constituents): the engine
      // hears that the daemon does not carry this one out.
      if (node == nullptr) return reject(act, ACTION_NOT_SUPPORTED_RC);
      return nodeValid(act, node);
    }
    case ACT_SEND_PREPARE_MOVE:
    case ACT_SEND_CANCEL_MOVE:
    case ACT_SEND_COMPLETE_MOVE:
    case ACT_SEND_CLEANUP_RESET:
      return true;
    default:
      return reject(act, INVALID_REQUEST_RC);
  }
}

// Reached for the node of a resource as well as for a node that is itself the target. An excluded
// node refuses online only, so resources can still be taken offline or reset there.
bool ActionChecks::nodeValid(Action* act, Node* node) {
  if (!node->isTouched()) return reject(act, NODE_UNTOUCHED_RC);
  if (node->isDeleted()) return reject(act, NODE_GONE_RC);
  if (node->getState() == NODE_DOWN) {
    reject(act, NODE_DOWN_RC);
    // The node's state is sent along with the refusal, so that the engine also learns why other
    // resources on that node cannot be acted on.
    queue_.invokeWEXA(WexaArgs<REPORT_STATE>{node, static_cast<unsigned>(NODE_DOWN)}, 0);
    return false;
  }
  if (node->getExcluded() && act->requestedAction == ACT_SEND_ONLINE) return reject(act, NODE_EXCLUDED_RC);
  return true;
}

// A group is only as usable as its root, so a group that passes its own tests is still refused
// when the root is absent, deleted or deactivating.
bool ActionChecks::groupValid(Action* act, RG* group) {
  if (!group->isTouched()) return reject(act, RG_UNTOUCHED_RC);
  if (group->isDeleted()) return reject(act, RG_GONE_RC);
  Root* root = group->getRoot();
  if (root == nullptr) return reject(act, TREE_UNTOUCHED_RC);
  return treeValid(act, root);
}

bool ActionChecks::treeValid(Action* act, Root* root) {
  if (!root->isDefined()) return reject(act, TREE_UNTOUCHED_RC);
  if (root->isDeleted()) return reject(act, TREE_GONE_RC);
  if (root->isValid() && !root->isDeactivatePending()) return true;
  return reject(act, DEACTIVATING_TREE_RC);
}

// The plain kind picks out nodes, groups and roots; the rest must show RESOURCE with getKind(true)
// before the cast to Resource.
bool ActionChecks::isTargetValid(Action* act, qn_resource_handle* handle, ResBase** supporter) {
  ResBase* target = act->target;
  switch (target->getKind()) {
    case NODE:
      return nodeValid(act, static_cast<Node*>(target));
    case RESGROUP:
      return groupValid(act, static_cast<RG*>(target));
    case ROOT:
      return treeValid(act, static_cast<Root*>(target));
    default:
      break;
  }
  if (target->getKind(true) != RESOURCE) return reject(act, INVALID_RESOURCE_RC);
  return resourceValid(act, static_cast<Resource*>(target), handle, supporter);
}

bool ActionChecks::resourceValid(Action* act, Resource* res, qn_resource_handle* handle,
                                 ResBase** supporter) {
  if (!res->isTouched()) return reject(act, RESOURCE_UNTOUCHED_RC);
  if (res->isDeleted() || res->isDeletePending()) return reject(act, RESOURCE_GONE_RC);
  ClassInfo* cls = res->getClassInfo();
  // A resource without class information passes this test, but aggregateValid refuses it, since a
  // move needs a class with a move state.
  if (cls != nullptr && !cls->isControllable()) return reject(act, ACTION_NOT_SUPPORTED_RC);
  // Before the group: a resource in manual mode is refused as such.
  if (res->isManualMode()) return reject(act, MANUAL_MODE_RC);
  const ActType kind = act->requestedAction;
  // Move prepare and cleanup reset skip the group, so a group or root that is deleted or
  // deactivating does not stop them.
  if (kind != ACT_SEND_PREPARE_MOVE && kind != ACT_SEND_CLEANUP_RESET) {
    if (RG* group = res->getRG()) {
      if (!groupValid(act, group)) return false;
    }
  }
  // Keeps the low seven bits, which the comparisons with the TARN_OPSTATE values rely on: 0x82
  // becomes 0x02.
  const int state = static_cast<int>(res->getResState()) & 0x7F;
  switch (kind) {
    case ACT_SEND_ONLINE:
      return onlineValid(act, res, state);
    case ACT_SEND_OFFLINE:
      return offlineValid(act, res, state);
    case ACT_SEND_RESET:
      return resetValid(act, res);
    case ACT_SEND_PREPARE_MOVE:
    case ACT_SEND_CLEANUP_RESET:
      return aggregateValid(act, res, state, handle, supporter);
    case ACT_SEND_CANCEL_MOVE:
    case ACT_SEND_COMPLETE_MOVE:
      return reject(act, ACTION_NOT_SUPPORTED_RC);
    default:
      return reject(act, INVALID_REQUEST_RC);
  }
}

bool ActionChecks::onlineValid(Action* act, Resource* res, int state) {
  if (inProgress_(res, false)) return reject(act, ACTION_IN_PROCESS_RC);
  Resource::ActionFlags f = res->getActionFlags();
  // Two ways to run out: the maximum time-out has struck with no response, or the count has
  // reached the limit. Unlike offline and reset, the count is only read here. The timers are
  // cancelled after the refusal so that none of them is left pending for an online that was given
  // up.
  if ((f.maximumTO && !f.tarnResponse) || f.retries >= retryCount_) {
    reject(act, RETRIES_EXCEEDED_RC);
    res->cancelMaxTO();
    res->cancelOnlineTO();
    res->cancelPendingTO();
    res->cancelOfflineTO();
    res->cancelResetTO();
    return false;
  }
  if (f.onlineSent) return reject(act, ONLINE_ALREADY_SENT);
  if (state == TARN_OPSTATE_UNKNOWN || state == TARN_OPSTATE_INELIGIBLE ||
      state == TARN_OPSTATE_PENDING_OFFLINE) {
    // Goes back to the engine with the refusal as the target's current state, so it has to be
    // stored before reject hands the action over.
    act->reject_state = state;
    return reject(act, INVALID_PER_STATE_RC);
  }
  if (state == TARN_OPSTATE_ONLINE || state == TARN_OPSTATE_PENDING_ONLINE ||
      state == TARN_OPSTATE_STUCK_ONLINE) {
    return reject(act, NOOP_RC);
  }
  // For a constituent of a floating resource, the other constituents matter too: an online is
  // refused while one of them is active or has an online outstanding.
  Resource* agg = res->getAggregate();
  if (agg == nullptr || agg->getType() != RSRC_FLOATING) return true;
  auto members = copyOf(agg, MBRS);
  if (!members) return true;
  for (ResBase* m : *members) {
    if (m == nullptr || m->getKind(true) != RESOURCE) continue;
    auto* c = static_cast<Resource*>(m);
    const int cs = static_cast<int>(c->getState(true)) & 0x7F;
    const bool inactive =
        cs == TARN_OPSTATE_FAILED_OFFLINE || cs == TARN_OPSTATE_OFFLINE || cs == TARN_OPSTATE_INELIGIBLE;
    const bool reporting = c->getReport();
    bool onlineOver = false;
    // The test and the clearing of onlineSent happen in one update of the flags, and cf holds the
    // result. An online that has just been found over therefore does not count as outstanding in
    // the test below.
    const Resource::ActionFlags cf = c->updateActionFlags([&](Resource::ActionFlags& a) {
      // That constituent's online is over.
      onlineOver = reporting && inactive && a.onlineSent;
      if (onlineOver) a.onlineSent = false;
    });
    if (onlineOver) {
      c->cancelPendingTO();
      c->cancelOnlineTO();
      c->cancelMaxTO();
    }
    Node* n = c->getNode();
    // A constituent on a node that is not up is passed over, since its last known state may no
    // longer hold; one without a node counts if it reports.
    const bool reports = c->getReport() && (n == nullptr || n->getState() == NODE_UP);
    if (reports && (cs == TARN_OPSTATE_PENDING_ONLINE || cs == TARN_OPSTATE_ONLINE || cf.onlineSent)) {
      reject(act, CONSTITUENT_ACTIVE_RC);
      c->setReportedState(TARN_OPSTATE_OFFLINE, 0, TARN_OPSTATE_OFFLINE);
      queue_.invokeWEXA(WexaArgs<RESET_AUTOMATION_STATE>{res, 0u}, 0);
      return false;
    }
  }
  return true;
}

bool ActionChecks::offlineValid(Action* act, Resource* res, int state) {
  if (inProgress_(res, false)) return reject(act, ACTION_IN_PROCESS_RC);
  Resource::ActionFlags f;
  // f holds the flags after the update, so offlineSent below is current; the limit is tested first
  // because reaching it also clears that flag.
  if (checksRetriesExceeded(res, &Resource::ActionFlags::offlineRetries, &Resource::ActionFlags::offlineSent,
                            retryCount_, &f)) {
    reject(act, OFFLINE_RETRIES_EXCEEDED_RC);
    res->cancelOfflineTO();
    return false;
  }
  if (f.offlineSent) return reject(act, OFFLINE_ALREADY_SENT);
  if (state == TARN_OPSTATE_FAILED_OFFLINE) {
    act->reject_state = state;
    return reject(act, INVALID_PER_STATE_RC);
  }
  return true;
}

bool ActionChecks::resetValid(Action* act, Resource* res) {
  if (inProgress_(res, true)) return reject(act, ACTION_IN_PROCESS_RC);
  Resource::ActionFlags f;
  if (checksRetriesExceeded(res, &Resource::ActionFlags::resetRetries, &Resource::ActionFlags::resetSent,
                            retryCount_, &f)) {
    reject(act, RESET_RETRIES_EXCEEDED_RC);
    res->cancelResetTO();
    return false;
  }
  if (f.resetSent) return reject(act, RESET_ALREADY_SENT);
  return true;
}

// Nodes form the outer loop, so their order decides: with nodes A, B and constituents listed as on
// B, on A, the one on A is chosen. Failed moves, a health state of SYSTEMGONE and constituents
// that do not report are passed over; null means nobody is able.
Resource* ActionChecks::cleanupDriver(Resource* res) {
  // The resource's cleanup list names who may drive the cleanup, in its
  // order; without one, the first able constituent in node-list order.
  if (!res->getCleanupList().empty()) return res->getNextEligibleCleanupResource(objectCore());
  auto nodes = copyOf(res, NODELIST);
  auto members = copyOf(res, MBRS);
  if (!nodes || !members) return nullptr;
  for (ResBase* e : *nodes) {
    if (e == nullptr || e->getKind() != NODE) continue;
    auto* node = static_cast<Node*>(e);
    if (node->getState() != NODE_UP) continue;
    for (ResBase* m : *members) {
      if (m == nullptr || m->getKind(true) != RESOURCE) continue;
      auto* c = static_cast<Resource*>(m);
      Node* on = c->getNode();
      // The same node, or a copy of it with its handle (a handle of all
      // zeros names no node).
      const qn_resource_handle* h = ResBase::getRsrcHndl(node);
      const bool named = h->header != 0 || h->id1 != 0 || h->id2 != 0 || h->id3 != 0 || h->id4 != 0;
      const bool here =
          on == node || (on != nullptr && named && cu_rsrcs_are_same(ResBase::getRsrcHndl(on), h) != 0);
      if (!here || !c->getReport()) continue;
      const zenor_movestate_t ms = c->getFullMoveState();
      if (ms.moveState == QN_MOVESTATE_FAILED || ms.moveState == QN_MOVESTATE_FAILED_IMMED) continue;
      if (c->getHealthState() == TARN_HEALTHSTATE_SYSTEMGONE) continue;
      return c;
    }
  }
  return nullptr;
}

bool ActionChecks::aggregateValid(Action* act, Resource* res, int state, qn_resource_handle* handle,
                                  ResBase** supporter) {
  ClassInfo* cls = res->getClassInfo();
  if (cls == nullptr || !cls->getHasMoveState()) return reject(act, ACTION_NOT_SUPPORTED_RC);
  const std::uint32_t type = res->getType();
  if (type != RSRC_FLOATING && type != RSRC_CONCURRENT) return reject(act, NOT_AGGREGATE_RES_RC);
  const bool prepare = act->requestedAction == ACT_SEND_PREPARE_MOVE;
  if (prepare && !res->getFullMoveState().readyForMovePrepare()) {
    act->reject_state = state;
    return reject(act, INVALID_PER_STATE_RC);
  }
  // Refusals above this line leave a running cleanup timer alone; the ones below come after it has
  // been cancelled.
  res->cancelCleanupTO();
  if (prepare && type == RSRC_CONCURRENT && act->supporters.empty())
    return reject(act, CONCURRENT_CLEANUP_W_O_SUPPORTER_RC);
  Resource* chosen = prepare ? cleanupDriver(res) : nullptr;
  std::uint32_t taken = 0;
  if (!prepare) {
    // Cleanup reset builds the list anew, so supporters from an earlier pass do not stay in it.
    // With three reporting constituents, one of them on a node that is down, two are listed and
    // numResponses becomes 2.
    act->supporters.clear();
    if (auto members = copyOf(res, MBRS)) {
      for (ResBase* m : *members) {
        if (m == nullptr || m->getKind(true) != RESOURCE) continue;
        auto* c = static_cast<Resource*>(m);
        Node* n = c->getNode();
        if (n == nullptr || !n->isTouched() || n->getState() != NODE_UP || !c->getReport()) continue;
        if (c->getHealthState() == TARN_HEALTHSTATE_SYSTEMGONE) continue;
        act->supporters.push_back(c);
        ++taken;
      }
    }
  }
  if (prepare && chosen != nullptr) {
    // The handle is copied into the caller's storage, while supporter receives a plain pointer to
    // the chosen constituent.
    if (handle != nullptr) *handle = *ResBase::getRsrcHndl(chosen);
    if (supporter != nullptr) *supporter = chosen;
    queue_.invokeWEXA(
        WexaArgs<REPORT_ACTION>{SELECTED_CONSTITUENT_TO_DRIVE_CLEANUP, chosen, static_cast<ActType>(4711)},
        1);
    return true;
  }
  if (!prepare && taken > 0) {
    act->numResponses = taken;
    return true;
  }
  if (supporter != nullptr) *supporter = nullptr;
  // No constituent can carry the cleanup out: the engine hears so now
  // rather than after a timer.
  return reject(act, UNREACHABLE_RC);
}
