// Session and node changes, resource by resource.
#include "morvane/wexa/WexaNotifications.h"

#include <atomic>

#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/WEXAQ.h"
#include "wexae_action.h"

namespace {

std::atomic<ActionsInFlight*> gActionsKeeper{nullptr};

void freeTakenAction(Action* action) {
  delete[] action->automation_states;
  delete action;
}

class QueueNotificationEngine : public NotificationEngine {
 public:
  void returnAction(Action* action, int result) override {
    WEXAQ* q = gpWEXAQ;
    // RETURN_ACTION takes the action whatever it answers; a queue that is
    // not running never reaches it, and the action is freed here.
    if (q == nullptr || !q->enabled()) {
      freeTakenAction(action);
      return;
    }
    q->invokeWEXA(WexaArgs<RETURN_ACTION>{static_cast<Action_RC>(result), action}, 0);
  }
  void reportState(Resource* resource, tarn_opstate_t state) override {
    if (WEXAQ* q = gpWEXAQ) q->invokeWEXA(WexaArgs<REPORT_STATE>{resource, static_cast<unsigned>(state)}, 0);
  }
};

void notifySessionFailure(Resource* r, NotificationEngine& engine) {
  Action* actions[2] = {nullptr, nullptr};
  r->lock();
  if (ActionsInFlight* keeper = gActionsKeeper.load()) keeper->take(r, &actions[0], &actions[1]);
  const bool touched = r->isTouched();
  r->unlock();
  // No answer will come for them: the engine learns they were lost, the
  // online (or offline) first.
  for (Action* a : actions) {
    if (a == nullptr) continue;
    if (touched)
      engine.returnAction(a, kLostSessionRc);
    else
      freeTakenAction(a);
  }
  r->cancelMaxTO();
  r->cancelOnlineTO();
  r->cancelPendingTO();
  if (r->isDeleted()) {
    r->deleteMe(false);
    return;
  }
  if (r->getType() == RSRC_FIXED) r->setReport(false);
}

}  // namespace

void setActionsInFlight(ActionsInFlight* keeper) { gActionsKeeper.store(keeper); }

NotificationEngine& queueNotificationEngine() {
  static QueueNotificationEngine engine;
  return engine;
}

void notifyResource(Resource* r, notify_event_t cause, NotificationEngine& engine) {
  switch (cause) {
    case NODE_FAILURE:
    case NODE_UNDEFINED:
      if (r->getType() == RSRC_FIXED) r->setReport(false);
      return;
    case SESSION_FAILURE:
      notifySessionFailure(r, engine);
      return;
    case SESSION_GAINED:
    case NODE_JOINED: {
      tarn_opstate_t state = TARN_OPSTATE_UNKNOWN;
      if (r->resumeReporting(&state)) engine.reportState(r, state);
      return;
    }
  }
}

void notifyResources(Node* node, notify_event_t cause, NotificationEngine& engine) {
  if (node == nullptr) return;
  // A copy of the list, taken under the node's lock: the walk below makes
  // engine calls and must not hold it, and the list may change meanwhile.
  // Objects deleted on this thread stay until the sequence has ended.
  ResBasePtrList* copy = node->getPtr(RESOURCES, false, false);
  if (copy == nullptr) return;
  for (ResBase* obj : *copy) {
    if (obj == nullptr || !ResBase::isInitialized(obj)) continue;
    if (auto* r = dynamic_cast<Resource*>(obj)) notifyResource(r, cause, engine);
  }
  delete copy;
}
