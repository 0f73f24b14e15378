#include "morvane/wexa/WexaQueue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>

#include "morvane/classes/MoveState.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/wexa/WexaAttrChanges.h"
#include "morvane/wexa/WexaLocks.h"
#include "morvane/wexa/WexaResets.h"
#include "morvane/wexa/WexaTreeCommands.h"
#include "morvane/wexa/ActionResults.h"

namespace {

// The thread's open sequence and the objects it condemned during its
// current engine call.
thread_local bool tInSequence = false;
thread_local std::vector<WorkOwner*> tDeleteList;

constexpr int kActionDetailSize = 19;  // "Action: %d", at most 18 characters

void giveBack(WorkBlock* work) {
  if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
}

}  // namespace

WexaQueue::WexaQueue(WexaHost& host) : host_(host) {}

WexaQueue::~WexaQueue() {
  std::deque<WorkBlock*> left;
  its_WEXAQ_CV.lock();
  left.swap(its_WEXAQ);
  its_WEXAQ_CV.unlock();
  for (WorkBlock* w : left) {
    w->decRef(false);
    giveBack(w);
  }
  if (gpWEXA == bridge_.get()) {
    gWEXAQ.store(false);
    gpWEXA = nullptr;
  }
}

bool WexaQueue::inSequence() const { return tInSequence; }

WexaBridge* WexaQueue::createBridge() {
  if (bridge_ == nullptr)
    bridge_ = bridgeFactory_ ? bridgeFactory_(host_) : std::make_unique<WexaBridge>(host_);
  gpWEXA = bridge_.get();
  return bridge_.get();
}

void WexaQueue::badAnswer(const char* detail) { host_.badEngineAnswer(detail); }

void WexaQueue::activate(unsigned state) {
  if (state == static_cast<unsigned>(kStateFailed)) {
    state_.store(kStateFailed);
    host_.reportQueueState(state);
    host_.fatalStop(10, "engine queue failed");
    return;
  }
  if (state == static_cast<unsigned>(kStateActive) && queueHeld()) {
    state_.store(kStateActive);
    its_WEXAQ_CV.lock();
    its_WEXAQ_CV.signal();
    its_WEXAQ_CV.unlock();
  }
  state_.store(static_cast<int>(state));
  host_.reportQueueState(state);
}

// ---- the list ------------------------------------------------------------------

void WexaQueue::enqueue(WorkBlock* work, bool locked) {
  if (work == nullptr) return;
  if (!enabled()) {
    giveBack(work);
    return;
  }
  work->upRef(locked);
  its_WEXAQ_CV.lock();
  work->setCurrentTime();
  if (its_WEXAQ.empty() && !queueHeld()) its_WEXAQ_CV.signal();
  if (work->getReason() == DEFINE_TREE) ++its_TreeDefinesOnQueue;
  its_WEXAQ.push_back(work);
  its_WEXAQ_CV.unlock();
}

bool WexaQueue::dequeue(WorkBlock* work) {
  if (!enabled() || work == nullptr || !validDeck()) return true;
  bool found = false, any = false;
  its_WEXAQ_CV.lock();
  any = !its_WEXAQ.empty();
  auto it = std::find(its_WEXAQ.begin(), its_WEXAQ.end(), work);
  if (it != its_WEXAQ.end()) {
    its_WEXAQ.erase(it);
    found = true;
  }
  its_WEXAQ_CV.unlock();
  if (found) work->decRef(false);
  return any;
}

void WexaQueue::removeWorkItems(WorkOwner* owner) {
  std::vector<WorkBlock*> dropped;
  its_WEXAQ_CV.lock();
  for (auto it = its_WEXAQ.begin(); it != its_WEXAQ.end();) {
    if ((*it)->hasSameCallbackResource(owner)) {
      dropped.push_back(*it);
      it = its_WEXAQ.erase(it);
    } else {
      ++it;
    }
  }
  its_WEXAQ_CV.unlock();
  // The owner is about to go: its items hold no reference worth dropping.
  for (WorkBlock* w : dropped) giveBack(w);
}

std::size_t WexaQueue::queuedCount() {
  its_WEXAQ_CV.lock();
  std::size_t n = its_WEXAQ.size();
  its_WEXAQ_CV.unlock();
  return n;
}

void WexaQueue::deleteMe(WorkOwner* obj) {
  if (obj == nullptr) return;
  if (std::find(tDeleteList.begin(), tDeleteList.end(), obj) == tDeleteList.end()) tDeleteList.push_back(obj);
}

void WexaQueue::runDeleteList() {
  std::vector<WorkOwner*> list;
  list.swap(tDeleteList);
  for (WorkOwner* obj : list) removeWorkItems(obj);
  // Destroyed outside the queue's lock: a destructor may hand work to the
  // queue.
  for (WorkOwner* obj : list) delete obj;
}

// ---- the thread ------------------------------------------------------------------

void WexaQueue::startQueue() {
  createBridge();
  gWEXAQ.store(true);
  activate(kStateActive);
  tInSequence = false;
  its_WEXAQ_CV.lock();
  for (;;) {
    while (its_WEXAQ.empty() && !stopping_) {
      sleeping_ = true;
      idle_.signal();
      its_WEXAQ_CV.wait();
      sleeping_ = false;
    }
    if (its_WEXAQ.empty()) break;  // stopping, nothing left
    while (!its_WEXAQ.empty()) {
      WorkBlock* item = its_WEXAQ.front();
      its_WEXAQ.pop_front();
      its_WEXAQ_CV.unlock();
      bool released = false;
      if (enabled()) released = item->doWEXAWork();
      if (!enabled() || !released) item->decRef(false);
      giveBack(item);
      its_WEXAQ_CV.lock();
    }
    its_WEXAQ_CV.unlock();
    ActionList actions;
    if (tInSequence) closeSequence(&actions, RC_OK);
    if (!actions.empty()) processActions(actions);
    runDeleteList();
    its_WEXAQ_CV.lock();
  }
  sleeping_ = false;
  its_WEXAQ_CV.unlock();
}

void WexaQueue::stopQueue() {
  its_WEXAQ_CV.lock();
  stopping_ = true;
  its_WEXAQ_CV.signal();
  its_WEXAQ_CV.unlock();
}

bool WexaQueue::waitIdle(qn::Duration bound) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count();
  struct timespec deadline;
  ixo_getCurrentTime(&deadline, static_cast<long>(ns / 1000000000), static_cast<long>(ns % 1000000000));
  its_WEXAQ_CV.lock();
  while (!(sleeping_ && its_WEXAQ.empty())) {
    if (idle_.timedWait(its_WEXAQ_CV, &deadline) == ETIMEDOUT) break;
  }
  bool idle = sleeping_ && its_WEXAQ.empty();
  its_WEXAQ_CV.unlock();
  return idle;
}

// ---- sequences and actions ---------------------------------------------------

void WexaQueue::closeSequence(ActionList* actions, WEXA_RC operationRc) {
  char* text = nullptr;
  WEXA_RC rc = bridge_->endSequence(actions, &text, nullptr, nullptr);
  tInSequence = false;
  if (rc != RC_OK) {
    if (rc == RC_OH_NO) {
      badAnswer(text);
      activate(kStateFailed);
    } else if (rc == RC_SNO && operationRc != RC_NOGO) {
      badAnswer(text);
    } else {
      host_.log(text != nullptr ? text : "");
    }
  }
  std::free(text);
}

void WexaQueue::processActions(ActionList& actions) {
  for (;;) {
    while (!actions.empty()) {
      Action* a = actions.front();
      actions.pop_front();
      if (runner_) {
        runner_(a);
      } else {
        host_.log("ProcessActions: Action not carried out");
        delete[] a->automation_states;
        delete a;
      }
    }
    if (!tInSequence) return;
    closeSequence(&actions, RC_OK);
    if (actions.empty()) return;
  }
}

namespace {
std::atomic<WexaQueue::AutomationDetailsSink> gDetailsSink{nullptr};
}  // namespace

void WexaQueue::setAutomationDetailsSink(AutomationDetailsSink sink) { gDetailsSink.store(sink); }

void WexaQueue::processAutomationActions(ActionList& actions) {
  constexpr std::int32_t kMaxStates = 12;
  while (!actions.empty()) {
    Action* a = actions.front();
    actions.pop_front();
    if (a->requestedAction != ACT_UPDATE_AUTOMATION_DETAILS) {
      host_.log("ProcessAutomationActions: Action not handled");
    } else {
      Lists list = LISTMGDRSRC;
      bool known = true;
      switch (a->parm.i) {
        case 1:
        case 2:
        case 4:
          list = LISTMGDRSRC;
          break;
        case 8:
          list = LISTRG;
          break;
        case 16:
          list = LISTEQU;
          break;
        default:
          known = false;
          break;
      }
      ObjectCore* core = objectCore();
      ResBase* obj = known && core != nullptr ? core->findRsrcByRH(list, &a->targetHndl, true) : nullptr;
      if (obj != nullptr) {
        AutomationDetailsSink sink = gDetailsSink.load();
        if (a->automation_state_length < kMaxStates && sink != nullptr)
          sink(obj, a->automation_states, a->automation_state_length, a->actConstituent);
        obj->decRef(false);
      }
    }
    delete[] a->automation_states;
    delete a;
  }
}

// ---- dispatch --------------------------------------------------------------------

int WexaQueue::invokeWEXA(wexa_calls_t selector, unsigned mode, ...) {
  if (!enabled() || !validDeck() || bridge_ == nullptr) {
    if (selector == REJECT_ACTION || selector == RETURN_ACTION) {
      // The action was handed over: freed even though no engine hears of it.
      va_list args;
      va_start(args, mode);
      (void)va_arg(args, int);
      freeAction(static_cast<Action*>(va_arg(args, void*)));
      va_end(args);
    }
    return RC_NOGO;
  }
  const bool wasOpen = tInSequence;
  bool open = false;
  bool closeNow = false;
  if (mode == 1 && wasOpen) {
    closeNow = true;  // joins, and ends the sequence before answering
  } else if (mode == 1 || (!wasOpen && selector != EXECUTE_WORK_ITEM)) {
    open = true;
    closeNow = mode != 2;
  }
  char detail[kActionDetailSize];
  std::snprintf(detail, sizeof detail, "Action: %d", static_cast<int>(selector));
  if (open) {
    WEXA_RC rc = bridge_->beginSequence();
    if (rc != RC_OK && rc != RC_NOGO) {
      badAnswer(detail);
      activate(kStateFailed);
      return rc;
    }
    if (mode != 1) tInSequence = true;
  }
  ActionList actions;
  va_list args;
  va_start(args, mode);
  WEXA_RC rc = runOperation(selector, mode, args, &actions, closeNow);
  va_end(args);
  if (rc == RC_OH_NO && selector != EXECUTE_WORK_ITEM) {
    badAnswer(detail);
    activate(kStateFailed);
  } else if (rc == RC_SNO && selector != EXECUTE_WORK_ITEM) {
    // Bad data in the engine's picture: logged with its place, skipped.
    char* text = bridge_->getRc();
    badAnswer(text);
    std::free(text);
  } else if (rc == RC_NOGO) {
    std::free(bridge_->getRc());
  }
  if (closeNow && (open || wasOpen || tInSequence)) closeSequence(&actions, rc);
  if (!actions.empty()) processActions(actions);
  runDeleteList();
  return rc;
}

WEXA_RC WexaQueue::runOperation(wexa_calls_t selector, unsigned mode, va_list args, ActionList* actions,
                                bool& closeNow) {
  WexaBridge& b = *bridge_;
  switch (selector) {
    case START_WEXA:
      return b.startWEXA();
    case STOP_WEXA:
      return b.stopWEXA(va_arg(args, int) != 0);
    case INITIALIZE_CLUSTER:
      return b.initializeCluster();
    case EXECUTE_WORK_ITEM: {
      const void* buffer = va_arg(args, const void*);
      long length = va_arg(args, long);
      WEXA_RC rc = b.executeWorkitem(buffer, length, tInSequence ? nullptr : actions, nullptr, nullptr);
      host_.setLogicDeckLoaded();
      return rc;
    }
    case SET_QUORUM: {
      int quorum = va_arg(args, int);
      int pending = va_arg(args, int);
      return b.setQuorum(quorum != 0, pending != 0);
    }
    case SET_SESSION:
      return b.setSession(va_arg(args, int) != 0);
    case SET_PUBLISHER: {
      const char* names = static_cast<const char*>(va_arg(args, const void*));
      const bool automation = va_arg(args, int) != 0;
      return b.setPublishers(names, automation);
    }
    case DEFINE_NODE:
      return b.defineNode(static_cast<Node*>(va_arg(args, void*)));
    case DELETE_NODE:
      return b.deleteNode(static_cast<Node*>(va_arg(args, void*)));
    case DEFINE_TREE: {
      auto* root = static_cast<Root*>(va_arg(args, void*));
      if (mode == 0) {
        its_WEXAQ_CV.lock();
        if (its_TreeDefinesOnQueue > 0) --its_TreeDefinesOnQueue;
        its_WEXAQ_CV.unlock();
      }
      if (root == nullptr) {
        // The last tree of a start-up: it closes what mode 2 left open.
        closeNow = true;
        return RC_OK;
      }
      // A refused tree is not in the engine (whoever marked it defined
      // before the call): its next report defines it again.
      const WEXA_RC rc = b.defineTree(root);
      if (rc == RC_NOGO) root->markUndefinedToEngine();
      return rc;
    }
    case CHANGE_TREE:
      return b.changeTree(static_cast<Root*>(va_arg(args, void*)));
    case DELETE_TREE:
      return b.deleteTree(static_cast<Root*>(va_arg(args, void*)));
    case LOCK_TREES:
    case UNLOCK_TREES: {
      auto* trees = static_cast<TreeList*>(va_arg(args, void*));
      const bool force = selector == LOCK_TREES && va_arg(args, int) != 0;
      if (queueHeld()) return RC_OK;
      if (trees == nullptr) break;
      return selector == LOCK_TREES ? lockTrees(b, *trees, force) : unlockTrees(b, *trees);
    }
    case LOCK_TREE:
    case UNLOCK_TREE: {
      auto* root = static_cast<Root*>(va_arg(args, void*));
      if (root == nullptr) return RC_NOGO;
      return selector == LOCK_TREE ? lockTree(b, root) : unlockTree(b, root);
    }
    // Tree commands: (Root*); RESET_TREE (Root*, Node*).
    case DEACTIVATE_TREE:
    case CANCEL_TREE:
    case TEST_TREE:
    case RESET_TREE: {
      auto* root = static_cast<Root*>(va_arg(args, void*));
      ResBase* base = root != nullptr ? root->getBaseRG(false) : nullptr;
      if (base == nullptr) return RC_NOGO;
      if (selector == DEACTIVATE_TREE) return deactivateResource(b, base);
      if (selector == CANCEL_TREE) return cancelResource(b, base);
      if (selector == TEST_TREE) return testResource(b, base);
      return resetResource(b, base, static_cast<Node*>(va_arg(args, void*)));
    }
    // Node commands: (Node*); INCLUDE_NODE (Node*, int excluded).
    case EXCLUDE_IF:
    case EXCLUDE_NODE:
    case INCLUDE_NODE: {
      auto* node = static_cast<Node*>(va_arg(args, void*));
      const bool excluded = selector == INCLUDE_NODE && va_arg(args, int) != 0;
      if (node == nullptr) return RC_NOGO;
      if (selector == EXCLUDE_IF) return excludeIfEmpty(b, node);
      return selector == EXCLUDE_NODE || excluded ? excludeNode(b, node) : includeNode(b, node);
    }
    // (equivalency, std::list<ResBase*>* removed members, taken).
    case EQV_MBRSRMVD: {
      auto* eqv = static_cast<ResBase*>(va_arg(args, void*));
      auto* members = static_cast<std::list<ResBase*>*>(va_arg(args, void*));
      return initiateFailover(b, eqv, members);
    }
    // (ResBase*, long mask); (ResBase*, RequestList* changes, consumed).
    case MODIFY_ATTRIBUTES: {
      auto* obj = static_cast<ResBase*>(va_arg(args, void*));
      const long mask = va_arg(args, long);
      return WexaAttrChanges::modifyAttr(b, obj, mask, nullptr);
    }
    case MODIFY_REQUEST: {
      auto* obj = static_cast<ResBase*>(va_arg(args, void*));
      auto* changes = static_cast<RequestList*>(va_arg(args, void*));
      return WexaAttrChanges::modifyAttr(b, obj, kAttrRequests, changes);
    }
    case SET_OPERATIONAL_FLAGS:
      return b.setOperationalFlags(va_arg(args, unsigned));
    case REPORT_NODE_USABILITY_STATE: {
      auto* obj = static_cast<ResBase*>(va_arg(args, void*));
      unsigned state = va_arg(args, unsigned);
      if (obj == nullptr || obj->getKind() != NODE) return RC_OK;  // only nodes have one
      return b.reportNodeUsabilityState(static_cast<Node*>(obj), state);
    }
    case REPORT_STATE: {
      auto* obj = static_cast<ResBase*>(va_arg(args, void*));
      unsigned state = va_arg(args, unsigned);
      if (obj == nullptr) return RC_NOGO;
      if (obj->getKind() == NODE) return b.reportState(static_cast<Node*>(obj), state);
      return b.reportState(obj, state);
    }
    case REPORT_MOVESTATE: {
      auto* obj = static_cast<ResBase*>(va_arg(args, void*));
      unsigned packed = va_arg(args, unsigned);
      auto* target = static_cast<const qn_resource_handle*>(va_arg(args, const void*));
      if (obj == nullptr) return RC_NOGO;
      zenor_movestate_t ms;
      ms.set(packed, target);
      return b.reportMoveState(obj, ms, true);
    }
    case REPORT_RSRC_HEALTH_STATE: {
      auto* obj = static_cast<ResBase*>(va_arg(args, void*));
      unsigned health = va_arg(args, unsigned);
      return obj != nullptr ? b.setResHealthState(obj, health) : RC_NOGO;
    }
    case REPORT_RSRC_OPQUORUM_STATE: {
      auto* obj = static_cast<ResBase*>(va_arg(args, void*));
      unsigned quorum = va_arg(args, unsigned);
      return obj != nullptr ? b.setResOpQuorum(obj, quorum) : RC_NOGO;
    }
    // Resets and suspension: (node, int suspended); (resource, unsigned
    // operation code); (resource, unsigned flag); none.
    case SUSPEND_NODE: {
      auto* obj = static_cast<ResBase*>(va_arg(args, void*));
      const bool suspended = va_arg(args, int) != 0;
      if (obj == nullptr || obj->getKind() != NODE) return RC_NOGO;
      return setSuspended(b, static_cast<Node*>(obj), suspended);
    }
    case FLIP_DIRTY_BIT: {
      auto* obj = static_cast<ResBase*>(va_arg(args, void*));
      const unsigned code = va_arg(args, unsigned);
      return obj != nullptr ? flipDirtyBit(b, obj, nullptr, code, nullptr) : RC_NOGO;
    }
    case RESET_AUTOMATION_STATE: {
      auto* obj = static_cast<ResBase*>(va_arg(args, void*));
      const unsigned flag = va_arg(args, unsigned);
      return obj != nullptr ? resetAutomationState(b, obj, flag, nullptr) : RC_NOGO;
    }
    case TRIGGER_CLEANUP_FLAG:
      return triggerCleanupFlags(b, cleanupList());
    case REJECT_ACTION: {
      auto reason = static_cast<Action_RC>(va_arg(args, int));
      return rejectAction(b, reason, static_cast<Action*>(va_arg(args, void*)));
    }
    case RETURN_ACTION: {
      auto rc = static_cast<Action_RC>(va_arg(args, int));
      return returnAction(b, rc, static_cast<Action*>(va_arg(args, void*)));
    }
    case REPORT_ACTION: {
      auto reason = static_cast<Action_RC>(va_arg(args, int));
      auto* obj = static_cast<ResBase*>(va_arg(args, void*));
      return reportAction(b, reason, obj, static_cast<ActType>(va_arg(args, int)));
    }
    default:
      break;
  }
  char line[64];
  std::snprintf(line, sizeof line, "invokeWEXA: Selector %d not served", static_cast<int>(selector));
  host_.log(line);
  return RC_NOGO;
}
