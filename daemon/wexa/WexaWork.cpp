#include "morvane/wexa/WexaWork.h"

#include <atomic>

#include "morvane/classes/MoveState.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/wexa/WexaRc.h"

namespace {

std::atomic<bool> sWEXAInitialized{false};

int invoke(wexa_calls_t selector, unsigned mode, ResBase* obj, unsigned value) {
  if (gpWEXAQ == nullptr) return RC_NOGO;
  return gpWEXAQ->invokeWEXA(selector, mode, static_cast<void*>(obj), value);
}

// The answer of a handler: a marked object goes once its work has run.
bool finish(ResBase* obj) { return obj->isDeleted() && obj->deleteMe(false); }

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
      if (invoke(REPORT_STATE, 0, r, static_cast<unsigned>(s)) == RC_OK) r->reportedToEngine(s);
      break;
    }
    case REPORT_MOVESTATE: {
      r->moveStateReportDone();
      if (!r->isTouched()) break;
      zenor_movestate_t ms = r->getFullMoveState();
      if (ms == r->getReportedMoveState()) break;
      if (gpWEXAQ != nullptr && gpWEXAQ->invokeWEXA(REPORT_MOVESTATE, 0, static_cast<void*>(r), ms.toInt(),
                                                    static_cast<const void*>(ms.Target())) == RC_OK)
        r->moveStateReportedToEngine(ms);
      break;
    }
    case REPORT_RSRC_HEALTH_STATE:
      if (r->isTouched()) invoke(REPORT_RSRC_HEALTH_STATE, 0, r, r->getHealthState());
      break;
    case REPORT_RSRC_OPQUORUM_STATE:
      if (r->isTouched()) invoke(REPORT_RSRC_OPQUORUM_STATE, 0, r, r->getOpQuorumState());
      break;
    default:
      break;
  }
  return finish(r);
}

bool nodeWork(Node* n, WorkBlock* work) {
  switch (work->getReason()) {
    case START_WEXA:
      // The start-up pass: the node joins the pass's sequence.
      if (gpWEXAQ != nullptr)
        gpWEXAQ->invokeWEXA(DEFINE_NODE, static_cast<unsigned>(work->parm3.i), static_cast<void*>(n));
      break;
    case DEFINE_NODE:
      if (sWEXAInitialized.load() && !n->isTouched() && gpWEXAQ != nullptr)
        gpWEXAQ->invokeWEXA(DEFINE_NODE, 0, static_cast<void*>(n));
      break;
    case REPORT_STATE:
      if (n->isTouched()) invoke(REPORT_STATE, 0, n, static_cast<unsigned>(n->getState()));
      break;
    case REPORT_NODE_USABILITY_STATE: {
      const std::uint32_t v = n->getOpUsabilityState();
      const bool taken = n->isTouched() && invoke(REPORT_NODE_USABILITY_STATE, 0, n, v) == RC_OK;
      n->usabilityReportDone(taken ? v : n->getOldOpUsabilityState());
      break;
    }
    default:
      break;
  }
  return false;
}

bool rootWork(Root* root, WorkBlock* work, bool internal) {
  if (internal) {
    // The last tree of the start-up pass closes its sequence.
    if (gpWEXAQ != nullptr) gpWEXAQ->invokeWEXA(DEFINE_TREE, 0, static_cast<void*>(nullptr));
    return false;
  }
  const int reason = work->getReason();
  if (reason != START_WEXA && reason != DEFINE_TREE) return false;
  if (root->isLock() || root->isDefined()) return false;
  RG* base = root->getBaseRG(false);
  if (base == nullptr || root->isDeleted() || base->getInError() || !root->isValid()) return false;
  if (!sWEXAInitialized.load()) return false;  // left for the start-up pass
  root->setDefined(true);
  if (gpWEXAQ != nullptr)
    gpWEXAQ->invokeWEXA(DEFINE_TREE, static_cast<unsigned>(work->parm3.i), static_cast<void*>(root));
  return false;
}

}  // namespace

bool wexaWork(ResBase* obj, WorkBlock* work, bool internal) {
  if (obj == nullptr || work == nullptr) return false;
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
