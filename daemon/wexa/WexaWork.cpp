#include "morvane/wexa/WexaWork.h"

#include <atomic>
#include <cstdio>

#include "morvane/classes/MoveState.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/wexa/ActionRc.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaRc.h"
#include "wexae_action.h"

namespace {

std::atomic<bool> sWEXAInitialized{false};

int invoke(const WexaCall& call) { return gpWEXAQ != nullptr ? gpWEXAQ->invokeWEXA(call, 0) : RC_NOGO; }

// The answer of a handler: a marked object goes once its work has run.
bool finish(ResBase* obj) { return obj->isDeleted() && obj->deleteMe(false); }

// MODIFY_ATTRIBUTES of a mirrored object: the mask of now (changes made
// while the item waited are in it), passed on only when the engine holds
// the object and cleared only then, so that a definition later finds what
// is still to pass on. A group's companion resource, which the engine
// never holds, passes its changes on as its group's.
void attributeWork(ResBase* obj) {
  const long mask = obj->getModified();
  if (mask == 0 || gpWEXAQ == nullptr) return;
  ResBase* target = obj;
  RG* group = nullptr;
  if (!obj->isTouched()) {
    auto* r = obj->getKind() == RESOURCE ? static_cast<Resource*>(obj) : nullptr;
    group = r != nullptr ? r->RsrcToRG() : nullptr;
    if (group == nullptr || !group->isTouched() || !group->upRef(false, true)) return;
    target = group;
  }
  gpWEXAQ->invokeWEXA(WexaArgs<MODIFY_ATTRIBUTES>{target, mask}, 0);
  obj->setModified(0);
  if (group != nullptr) group->decRef(false);
}

bool resourceWork(Resource* r, WorkBlock* work) {
  switch (work->getReason()) {
    case REPORT_STATE: {
      // The report carries the state of now: changes made while it waited
      // were coalesced into it.
      r->stateReportDone();
      if (!r->isTouched()) break;
      const tarn_opstate_t s = r->getResState();
      if (s == r->getReportedState() && s == r->getEngineState()) break;
      // Recorded only once the engine took it, so that a refused report
      // is repeated by the next one.
      if (invoke(WexaArgs<REPORT_STATE>{r, static_cast<unsigned>(s)}) == RC_OK) r->reportedToEngine(s);
      break;
    }
    case REPORT_MOVESTATE: {
      r->moveStateReportDone();
      if (!r->isTouched()) break;
      zenor_movestate_t ms = r->getFullMoveState();
      if (ms == r->getReportedMoveState()) break;
      if (gpWEXAQ != nullptr &&
          gpWEXAQ->invokeWEXA(WexaArgs<REPORT_MOVESTATE>{r, ms.toInt(), ms.Target()}, 0) == RC_OK)
        r->moveStateReportedToEngine(ms);
      break;
    }
    case REPORT_RSRC_HEALTH_STATE:
      if (r->isTouched()) invoke(WexaArgs<REPORT_RSRC_HEALTH_STATE>{r, r->getHealthState()});
      break;
    case REPORT_RSRC_OPQUORUM_STATE:
      if (r->isTouched()) invoke(WexaArgs<REPORT_RSRC_OPQUORUM_STATE>{r, r->getOpQuorumState()});
      break;
    case REPORT_ACTION:
      // A time-out's result; the offline one is the offline's, every other
      // the online's.
      if (gpWEXAQ != nullptr) {
        const int rc = work->parm.i;
        gpWEXAQ->invokeWEXA(
            WexaArgs<REPORT_ACTION>{static_cast<Action_RC>(rc), r,
                                    rc == OFFLINE_TIMED_OUT_RC ? ACT_SEND_OFFLINE : ACT_SEND_ONLINE},
            0);
      }
      break;
    case FLIP_DIRTY_BIT:
      // The operation code whose dirty bit flips.
      if (r->isTouched()) invoke(WexaArgs<FLIP_DIRTY_BIT>{r, work->parm.ms});
      break;
    case RESET_AUTOMATION_STATE:
      if (r->isTouched()) invoke(WexaArgs<RESET_AUTOMATION_STATE>{r, work->parm.ms});
      break;
    default:
      break;
  }
  return finish(r);
}

bool nodeWork(Node* n, WorkBlock* work) {
  switch (work->getReason()) {
    case START_WEXA:
      // The start-up pass: the node joins the pass's sequence, and a node
      // excluded before the engine started is excluded in it.
      if (gpWEXAQ == nullptr) break;
      gpWEXAQ->invokeWEXA(WexaArgs<DEFINE_NODE>{n}, static_cast<unsigned>(work->parm3.i));
      if (n->getExcluded() && n->isTouched() &&
          gpWEXAQ->invokeWEXA(WexaArgs<EXCLUDE_NODE>{n}, static_cast<unsigned>(work->parm3.i)) == RC_OK)
        n->setReportedExcluded(true);
      break;
    case DEFINE_NODE:
      if (sWEXAInitialized.load() && !n->isTouched() && gpWEXAQ != nullptr)
        gpWEXAQ->invokeWEXA(WexaArgs<DEFINE_NODE>{n}, 0);
      break;
    case EXCLUDE_NODE:
    case INCLUDE_NODE: {
      // The node's exclusion follows the item whatever the engine knows;
      // the engine hears a change, or every time the producer asks.
      const bool excluded = work->parm.b;
      n->setExcluded(excluded, false);
      if (!n->isTouched() || gpWEXAQ == nullptr) break;
      if (!work->parm3.b && excluded == n->getReportedExcluded()) break;
      const int rc = excluded ? gpWEXAQ->invokeWEXA(WexaArgs<EXCLUDE_NODE>{n}, 0)
                              : gpWEXAQ->invokeWEXA(WexaArgs<INCLUDE_NODE>{n, false}, 0);
      // Recorded only once the engine took it, so that the next exclusion
      // work tells the engine again.
      if (rc == RC_OK) n->setReportedExcluded(excluded);
      break;
    }
    case MODIFY_ATTRIBUTES:
      attributeWork(n);
      break;
    case REPORT_STATE:
      if (n->isTouched()) invoke(WexaArgs<REPORT_STATE>{n, static_cast<unsigned>(n->getState())});
      break;
    case REPORT_NODE_USABILITY_STATE: {
      const std::uint32_t v = n->getOpUsabilityState();
      const bool taken = n->isTouched() && invoke(WexaArgs<REPORT_NODE_USABILITY_STATE>{n, v}) == RC_OK;
      n->usabilityReportDone(taken ? v : n->getOldOpUsabilityState());
      break;
    }
    default:
      break;
  }
  return false;
}

void traceTree(const char* text, const void* base, int marked, int inError) {
  auto* bridge = dynamic_cast<WexaBridge*>(gpWEXA);
  if (bridge == nullptr) return;
  char line[160];
  std::snprintf(line, sizeof line, "%s pRG = %p, its_DeleteMe = %d, getInError = %d", text, base, marked,
                inError);
  bridge->log(line);
}

// The tree's pending flags become the tree operations they call for: an
// invalid tree leaves the engine, a pending deactivation is withdrawn, an
// undefined tree is defined once the engine is set up, a changed one is
// pushed again.
void processTree(Root* root, WorkBlock* work) {
  if (gpWEXAQ == nullptr || root->isLock()) return;
  RG* base = root->getBaseRG(false);
  const bool defined = root->isDefined();
  if (!defined && (base == nullptr || root->isDeleted() || base->getInError())) {
    traceTree("Root::processWork - leave prematurely", base, root->isDeleted() ? 1 : 0,
              base != nullptr && base->getInError() ? 1 : 0);
    return;
  }
  if (!root->isValid()) {
    if (!defined) return;
    gpWEXAQ->invokeWEXA(WexaArgs<DELETE_TREE>{root}, 0);
    root->markUndefinedToEngine();
    return;
  }
  if (root->isDeactivatePending()) {
    gpWEXAQ->invokeWEXA(WexaArgs<CANCEL_TREE>{root}, 0);
    root->setDeactivatePending(false);
  }
  if (!defined) {
    if (root->isDeleted()) {
      root->deleteMe(false);
      return;
    }
    if (!sWEXAInitialized.load()) return;  // left for the start-up pass
    // Locked meanwhile: the definition unlocks it, and its lock's
    // reference goes.
    if (root->markDefinedToEngine()) root->decRef(false);
    const unsigned mode = work != nullptr ? static_cast<unsigned>(work->parm3.i) : 0;
    // A tree the engine refused is not in it: it stays undefined, so that
    // its next report defines it again.
    if (gpWEXAQ->invokeWEXA(WexaArgs<DEFINE_TREE>{root}, mode) == RC_NOGO) root->markUndefinedToEngine();
    return;
  }
  if (root->takeChanged()) gpWEXAQ->invokeWEXA(WexaArgs<CHANGE_TREE>{root}, 0);
}

bool rootWork(Root* root, WorkBlock* work, bool internal) {
  if (internal) {
    // The last tree of the start-up pass closes its sequence.
    if (gpWEXAQ != nullptr) gpWEXAQ->invokeWEXA(WexaArgs<DEFINE_TREE>{nullptr}, 0);
    return false;
  }
  const int reason = work->getReason();
  if (reason == START_WEXA) {
    processTree(root, work);
    return false;
  }
  if (reason == DEFINE_TREE || reason == CHANGE_TREE || reason == DELETE_TREE) processTree(root, work);
  // A condemned tree that the engine no longer holds goes after the drain.
  if (root->isDeleted() && !root->isDefined()) return root->deleteMe(true);
  return false;
}

// Attribute changes and request changes of groups, managed resources and
// equivalencies. True when the item was one of them.
bool changeWork(ResBase* obj, WorkBlock* work) {
  if (gpWEXAQ == nullptr) return false;
  switch (work->getReason()) {
    case MODIFY_ATTRIBUTES:
      attributeWork(obj);
      return true;
    case MODIFY_REQUEST: {
      RequestList changes = obj->takeEngineChanges();
      if (!obj->isTouched() || gpWEXAQ->invokeWEXA(WexaArgs<MODIFY_REQUEST>{obj, &changes}, 0) == RC_NOGO) {
        // Entered when the object is mirrored.
        if (!changes.empty()) obj->keepNewRequests(std::move(changes));
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool wexaWork(ResBase* obj, WorkBlock* work, bool internal) {
  if (obj == nullptr || work == nullptr) return false;
  if (obj->getKind() != NODE && obj->getKind() != ROOT && changeWork(obj, work)) return finish(obj);
  switch (obj->getKind()) {
    case NODE:
      return nodeWork(static_cast<Node*>(obj), work);
    case ROOT:
      return rootWork(static_cast<Root*>(obj), work, internal);
    case RESGROUP:
    case EQUIVALENCY:
      return finish(obj);
    default:
      if (obj->getKind(true) == RESOURCE) return resourceWork(static_cast<Resource*>(obj), work);
      return false;
  }
}

void installWexaWork() { setWexaWorkHandler(wexaWork); }

void setEngineInitialized(bool v) { sWEXAInitialized.store(v); }
bool engineInitialized() { return sWEXAInitialized.load(); }
