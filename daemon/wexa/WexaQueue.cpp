/*
 * Runs engine work on a queue thread and gives callers one entry point, invokeWEXA, for engine
 * operations. Work blocks wait in a list guarded by its_WEXAQ_CV, and startQueue takes them off
 * and runs them without holding that lock. Engine calls are bracketed by a begin and end of
 * sequence; ending one may yield actions, which are run before the objects condemned meanwhile are
 * deleted. Whether a sequence is open, and which objects are condemned, is kept per thread. An
 * RC_OH_NO from an operation other than a work item, or from ending a sequence, puts the queue in
 * the failed state.
 */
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
// Filled by deleteMe and emptied by runDeleteList on the same thread, so it needs no lock.
thread_local std::vector<WorkOwner*> tDeleteList;

// The prefix takes 8 characters and the largest 32-bit selector, 2147483647, another 10; the
// terminating null makes 19.
constexpr int kActionDetailSize = 19;  // "Action: %d", at most 18 characters

// Returns the block to gpUpdCtl. This is separate from dropping the queue's reference with decRef,
// which has to come first because the block may not be touched afterwards.
void giveBack(WorkBlock* work) {
  if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
}

}  // namespace

WexaQueue::WexaQueue(WexaHost& host) : host_(host) {}

// The list is swapped out under the lock and released after it, so decRef and giveBack run without
// the lock held.
WexaQueue::~WexaQueue() {
  std::deque<WorkBlock*> left;
  its_WEXAQ_CV.lock();
  left.swap(its_WEXAQ);
  its_WEXAQ_CV.unlock();
  for (WorkBlock* w : left) {
    w->decRef(false);
    giveBack(w);
  }
  // The globals are cleared here because bridge_ is destroyed right after this body, which would
  // leave gpWEXA dangling. A gpWEXA that points to another bridge is left alone.
  if (gpWEXA == bridge_.get()) {
    gWEXAQ.store(false);
    gpWEXA = nullptr;
  }
}

// Speaks for the calling thread only; a sequence open on another thread does not show here.
bool WexaQueue::inSequence() const { return tInSequence; }

// Builds the bridge on the first call and returns the same one later. The queue keeps ownership;
// gpWEXA is a plain pointer to it.
WexaBridge* WexaQueue::createBridge() {
  if (bridge_ == nullptr)
    bridge_ = bridgeFactory_ ? bridgeFactory_(host_) : std::make_unique<WexaBridge>(host_);
  gpWEXA = bridge_.get();
  return bridge_.get();
}

void WexaQueue::badAnswer(const char* detail) { host_.badEngineAnswer(detail); }

// The failed state is stored before the report and the fatal stop, so code reached from those
// calls already sees it.
void WexaQueue::activate(unsigned state) {
  if (state == static_cast<unsigned>(kStateFailed)) {
    state_.store(kStateFailed);
    host_.reportQueueState(state);
    host_.fatalStop(10, "engine queue failed");
    return;
  }
  // Blocks added while the queue was held gave no signal, and enqueue stays quiet as long as the
  // list is not empty. Without this signal a thread already waiting could sleep on with work in
  // the list.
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
  // The queue takes over the block: with the queue disabled it is given back at once, so the
  // caller must not use it after this call. Null is ignored.
  if (work == nullptr) return;
  if (!enabled()) {
    giveBack(work);
    return;
  }
  // This reference stands for the block's place in the list. dequeue, the queue thread or the
  // destructor drops it when the block leaves.
  work->upRef(locked);
  its_WEXAQ_CV.lock();
  work->setCurrentTime();
  // Only the step from empty to filled needs a signal, since the thread works the list down to
  // empty before it waits. Signalling before push_back is fine: the waiter cannot go on until the
  // lock is released.
  if (its_WEXAQ.empty() && !queueHeld()) its_WEXAQ_CV.signal();
  // Counts tree definitions still to be worked; runOperation takes one off when it serves a
  // DEFINE_TREE in mode 0.
  if (work->getReason() == DEFINE_TREE) ++its_TreeDefinesOnQueue;
  its_WEXAQ.push_back(work);
  its_WEXAQ_CV.unlock();
}

// The result tells whether the list held anything before the call, not whether this block was
// found. It is also true when the call was refused for a disabled queue, a null block or an
// invalid deck.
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
  // Drops the queue's reference but does not give the block back, unlike removeWorkItems: the
  // caller still has it in hand.
  if (found) work->decRef(false);
  return any;
}

// Takes out each block whose callback resource is the owner, keeping the order of the rest. Blocks
// are collected under the lock and given back after it.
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

// Deletion is put off until the engine call and its actions are done, as these may still use the
// object. The search keeps out duplicates, which would be deleted twice.
void WexaQueue::deleteMe(WorkOwner* obj) {
  if (obj == nullptr) return;
  if (std::find(tDeleteList.begin(), tDeleteList.end(), obj) == tDeleteList.end()) tDeleteList.push_back(obj);
}

void WexaQueue::runDeleteList() {
  std::vector<WorkOwner*> list;
  // Swapped out first, so a destructor that calls deleteMe adds to a fresh list and does not
  // disturb the loops below. The queued blocks of all the objects are removed before the first
  // object is deleted.
  list.swap(tDeleteList);
  for (WorkOwner* obj : list) removeWorkItems(obj);
  // Destroyed outside the queue's lock: a destructor may hand work to the
  // queue.
  for (WorkOwner* obj : list) delete obj;
}

// ---- the thread ------------------------------------------------------------------

void WexaQueue::startQueue() {
  // The bridge has to exist and gWEXAQ be set before the state turns active, since work is run
  // through them from then on.
  createBridge();
  gWEXAQ.store(true);
  activate(kStateActive);
  tInSequence = false;
  its_WEXAQ_CV.lock();
  for (;;) {
    // A loop, because a wait may end without work being there. sleeping_ is set under the lock,
    // and idle_ is signalled each time so that waitIdle can check again.
    while (its_WEXAQ.empty() && !stopping_) {
      sleeping_ = true;
      idle_.signal();
      its_WEXAQ_CV.wait();
      sleeping_ = false;
    }
    // Stopping takes effect only on an empty list, so blocks queued before the stop are still
    // worked off.
    if (its_WEXAQ.empty()) break;  // stopping, nothing left
    while (!its_WEXAQ.empty()) {
      WorkBlock* item = its_WEXAQ.front();
      its_WEXAQ.pop_front();
      its_WEXAQ_CV.unlock();
      bool released = false;
      if (enabled()) released = item->doWEXAWork();
      // doWEXAWork answers true when it has dropped the reference itself; dropping it again would
      // be one too many. If the queue was disabled meanwhile, the work is skipped or its answer
      // ignored, and the reference is dropped here.
      if (!enabled() || !released) item->decRef(false);
      giveBack(item);
      its_WEXAQ_CV.lock();
    }
    its_WEXAQ_CV.unlock();
    ActionList actions;
    // A block may leave a sequence open for the next ones to join. It is closed once the list has
    // run empty, and the actions it yields are run before condemned objects go. These may queue
    // new work, so the list is checked again.
    if (tInSequence) closeSequence(&actions, RC_OK);
    if (!actions.empty()) processActions(actions);
    runDeleteList();
    its_WEXAQ_CV.lock();
  }
  sleeping_ = false;
  its_WEXAQ_CV.unlock();
}

// Only asks for the stop and does not wait for the thread to end.
void WexaQueue::stopQueue() {
  its_WEXAQ_CV.lock();
  stopping_ = true;
  its_WEXAQ_CV.signal();
  its_WEXAQ_CV.unlock();
}

// Idle means that the list is empty and the thread is in its wait. An empty list alone is not
// enough, as the last block may still be running.
bool WexaQueue::waitIdle(qn::Duration bound) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count();
  struct timespec deadline;
  // The bound becomes an absolute deadline, so repeated wake-ups do not extend it: 1.5 seconds are
  // 1500000000 ns, split into 1 second and 500000000 ns from now.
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
  // Filled in by endSequence and freed at the end of this function; it may stay null, which is why
  // the log call replaces it with an empty string.
  char* text = nullptr;
  WEXA_RC rc = bridge_->endSequence(actions, &text, nullptr, nullptr);
  // Cleared whatever the result, so a failed end is not tried again by the next caller on this
  // thread.
  tInSequence = false;
  if (rc != RC_OK) {
    // RC_OH_NO fails the whole queue. RC_SNO is reported as a bad answer unless the operation
    // itself was refused with RC_NOGO; in that case, as with other codes, the text is only logged.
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

// Each action is taken off the list before it runs and then belongs to the runner. Without a
// runner it is freed here together with its state array.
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
    // Running an action may have opened a sequence on this thread. Closing it can add further
    // actions to the same list, hence the outer loop until none are left.
    if (!tInSequence) return;
    closeSequence(&actions, RC_OK);
    if (actions.empty()) return;
  }
}

namespace {
// One sink for the whole process, shared by all queues; atomic so that it can be set while a queue
// thread reads it.
std::atomic<WexaQueue::AutomationDetailsSink> gDetailsSink{nullptr};
}  // namespace

void WexaQueue::setAutomationDetailsSink(AutomationDetailsSink sink) { gDetailsSink.store(sink); }

// Empties the list and frees each action together with its state array, including those it does
// not handle or whose object is not found.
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
      // parm.i picks the list to search: 1, 2 and 4 share one, 8 and 16 have their own. A value
      // such as 3 matches no case, so no lookup is made.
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
        // A length of 11 still reaches the sink, 12 does not. The sink was read once into a local,
        // so the null test and the call see the same value.
        if (a->automation_state_length < kMaxStates && sink != nullptr)
          sink(obj, a->automation_states, a->automation_state_length, a->actConstituent);
        // Comes after the sink has run, so the object is not let go while the sink works on it.
        obj->decRef(false);
      }
    }
    delete[] a->automation_states;
    delete a;
  }
}

// ---- dispatch --------------------------------------------------------------------

int WexaQueue::invokeWEXA(const WexaCall& call, unsigned mode) {
  // Mode 0 joins an open sequence or brackets the call with its own. Mode 1 ends the sequence
  // before answering, whether it joined or opened it. Mode 2 leaves a newly opened one open for
  // later calls on this thread.
  const wexa_calls_t selector = selectorOf(call);
  if (!enabled() || !validDeck() || bridge_ == nullptr) {
    // The action was handed over: freed even though no engine hears of it.
    if (const auto* reject = std::get_if<WexaArgs<REJECT_ACTION>>(&call)) freeAction(reject->action);
    if (const auto* ret = std::get_if<WexaArgs<RETURN_ACTION>>(&call)) freeAction(ret->action);
    return RC_NOGO;
  }
  const bool wasOpen = tInSequence;
  bool open = false;
  bool closeNow = false;
  // Outside a sequence a work item in mode 0 or 2 opens none and takes its actions directly from
  // executeWorkitem. For example, DEFINE_NODE in mode 0 with nothing open gives open = true and
  // closeNow = true; inside a sequence both stay false.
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
    // RC_NOGO from the begin is tolerated and the operation still runs; other codes fail the queue
    // before anything was done.
    if (rc != RC_OK && rc != RC_NOGO) {
      badAnswer(detail);
      activate(kStateFailed);
      return rc;
    }
    // With mode 1 the flag stays false during the operation. The sequence is still ended below,
    // because open and closeNow are both true.
    if (mode != 1) tInSequence = true;
  }
  ActionList actions;
  WEXA_RC rc = runOperation(call, mode, &actions, closeNow);
  if (rc == RC_OH_NO && selector != EXECUTE_WORK_ITEM) {
    badAnswer(detail);
    activate(kStateFailed);
  } else if (rc == RC_SNO && selector != EXECUTE_WORK_ITEM) {
    // Bad data in the engine's picture: logged with its place, skipped.
    char* text = bridge_->getRc();
    badAnswer(text);
    std::free(text);
  } else if (rc == RC_NOGO) {
    // The text is taken only to free it: a refusal is an ordinary answer, left to the caller to
    // judge by the code.
    std::free(bridge_->getRc());
  }
  // runOperation may have set closeNow itself, so this covers a sequence that an earlier mode 2
  // call left open. The operation's code goes along to decide how an RC_SNO from the end is
  // reported.
  if (closeNow && (open || wasOpen || tInSequence)) closeSequence(&actions, rc);
  if (!actions.empty()) processActions(actions);
  runDeleteList();
  return rc;
}

namespace {

// The tree of a tree command's root, or null.
ResBase* baseOf(Root* root) { return root != nullptr ? root->getBaseRG(false) : nullptr; }

}  // namespace

// Maps each selector to its bridge or helper call. closeNow is passed by reference so that
// DEFINE_TREE can ask for the sequence to be ended.
WEXA_RC WexaQueue::runOperation(const WexaCall& call, unsigned mode, ActionList* actions, bool& closeNow) {
  WexaBridge& b = *bridge_;
  // Each selector reads its own arguments; the switch names every selector,
  // so a new one without its work does not compile.
  const wexa_calls_t selector = selectorOf(call);
  switch (selector) {
    case START_WEXA:
      return b.startWEXA();
    case STOP_WEXA:
      return b.stopWEXA(std::get<WexaArgs<STOP_WEXA>>(call).delayed);
    case INITIALIZE_CLUSTER:
      return b.initializeCluster();
    case EXECUTE_WORK_ITEM: {
      const auto& a = std::get<WexaArgs<EXECUTE_WORK_ITEM>>(call);
      // Inside a sequence the actions come from its end, so none are asked for here; outside one
      // this call is the only place to collect them.
      WEXA_RC rc = b.executeWorkitem(a.buffer, a.length, tInSequence ? nullptr : actions, nullptr, nullptr);
      host_.setLogicDeckLoaded();
      return rc;
    }
    case SET_QUORUM: {
      const auto& a = std::get<WexaArgs<SET_QUORUM>>(call);
      return b.setQuorum(a.inQuorum, a.pending);
    }
    case SET_SESSION:
      return b.setSession(std::get<WexaArgs<SET_SESSION>>(call).inSession);
    case SET_PUBLISHER: {
      const auto& a = std::get<WexaArgs<SET_PUBLISHER>>(call);
      return b.setPublishers(a.names, a.automationMode);
    }
    case DEFINE_NODE:
      return b.defineNode(std::get<WexaArgs<DEFINE_NODE>>(call).node);
    case DELETE_NODE:
      return b.deleteNode(std::get<WexaArgs<DELETE_NODE>>(call).node);
    case DEFINE_TREE: {
      Root* root = std::get<WexaArgs<DEFINE_TREE>>(call).root;
      // Only mode 0 takes one off the count that enqueue raised. The test for zero keeps a direct
      // call, which was never counted, from driving it below zero.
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
      return b.changeTree(std::get<WexaArgs<CHANGE_TREE>>(call).root);
    case DELETE_TREE:
      return b.deleteTree(std::get<WexaArgs<DELETE_TREE>>(call).root);
    case LOCK_TREES: {
      const auto& a = std::get<WexaArgs<LOCK_TREES>>(call);
      // While the queue is held, locking and unlocking tree lists answers RC_OK without reaching
      // the engine, even for a null list. Otherwise a null list ends in the refusal at the bottom.
      if (queueHeld()) return RC_OK;
      if (a.trees == nullptr) break;
      return lockTrees(b, *a.trees, a.force);
    }
    case UNLOCK_TREES: {
      TreeList* trees = std::get<WexaArgs<UNLOCK_TREES>>(call).trees;
      if (queueHeld()) return RC_OK;
      if (trees == nullptr) break;
      return unlockTrees(b, *trees);
    }
    case LOCK_TREE: {
      Root* root = std::get<WexaArgs<LOCK_TREE>>(call).root;
      return root != nullptr ? lockTree(b, root) : RC_NOGO;
    }
    case UNLOCK_TREE: {
      Root* root = std::get<WexaArgs<UNLOCK_TREE>>(call).root;
      return root != nullptr ? unlockTree(b, root) : RC_NOGO;
    }
    case DEACTIVATE_TREE: {
      ResBase* base = baseOf(std::get<WexaArgs<DEACTIVATE_TREE>>(call).root);
      return base != nullptr ? deactivateResource(b, base) : RC_NOGO;
    }
    case CANCEL_TREE: {
      ResBase* base = baseOf(std::get<WexaArgs<CANCEL_TREE>>(call).root);
      return base != nullptr ? cancelResource(b, base) : RC_NOGO;
    }
    case TEST_TREE: {
      ResBase* base = baseOf(std::get<WexaArgs<TEST_TREE>>(call).root);
      return base != nullptr ? testResource(b, base) : RC_NOGO;
    }
    case RESET_TREE: {
      const auto& a = std::get<WexaArgs<RESET_TREE>>(call);
      ResBase* base = baseOf(a.root);
      return base != nullptr ? resetResource(b, base, a.node) : RC_NOGO;
    }
    case EXCLUDE_IF: {
      Node* node = std::get<WexaArgs<EXCLUDE_IF>>(call).node;
      return node != nullptr ? excludeIfEmpty(b, node) : RC_NOGO;
    }
    case EXCLUDE_NODE: {
      Node* node = std::get<WexaArgs<EXCLUDE_NODE>>(call).node;
      return node != nullptr ? excludeNode(b, node) : RC_NOGO;
    }
    case INCLUDE_NODE: {
      const auto& a = std::get<WexaArgs<INCLUDE_NODE>>(call);
      if (a.node == nullptr) return RC_NOGO;
      // The flag turns this selector both ways: with excluded set, it does the same as
      // EXCLUDE_NODE.
      return a.excluded ? excludeNode(b, a.node) : includeNode(b, a.node);
    }
    case EQV_MBRSRMVD: {
      const auto& a = std::get<WexaArgs<EQV_MBRSRMVD>>(call);
      return initiateFailover(b, a.equivalency, a.removed);
    }
    case MODIFY_ATTRIBUTES: {
      const auto& a = std::get<WexaArgs<MODIFY_ATTRIBUTES>>(call);
      return WexaAttrChanges::modifyAttr(b, a.obj, a.mask, nullptr);
    }
    case MODIFY_REQUEST: {
      const auto& a = std::get<WexaArgs<MODIFY_REQUEST>>(call);
      // Uses the same routine as MODIFY_ATTRIBUTES, but with the mask fixed to kAttrRequests and
      // the changes passed along.
      return WexaAttrChanges::modifyAttr(b, a.obj, kAttrRequests, a.changes);
    }
    case SET_OPERATIONAL_FLAGS:
      return b.setOperationalFlags(std::get<WexaArgs<SET_OPERATIONAL_FLAGS>>(call).flags);
    case REPORT_NODE_USABILITY_STATE: {
      const auto& a = std::get<WexaArgs<REPORT_NODE_USABILITY_STATE>>(call);
      // Callers may report for any object: a null or an object of another kind counts as done, not
      // as refused.
      if (a.obj == nullptr || a.obj->getKind() != NODE) return RC_OK;  // only nodes have one
      return b.reportNodeUsabilityState(static_cast<Node*>(a.obj), a.state);
    }
    case REPORT_STATE: {
      const auto& a = std::get<WexaArgs<REPORT_STATE>>(call);
      if (a.obj == nullptr) return RC_NOGO;
      // The kind is tested before the cast, which selects the reportState call made for nodes.
      if (a.obj->getKind() == NODE) return b.reportState(static_cast<Node*>(a.obj), a.state);
      return b.reportState(a.obj, a.state);
    }
    case REPORT_MOVESTATE: {
      const auto& a = std::get<WexaArgs<REPORT_MOVESTATE>>(call);
      if (a.obj == nullptr) return RC_NOGO;
      zenor_movestate_t ms;
      ms.set(a.packed, a.target);
      return b.reportMoveState(a.obj, ms, true);
    }
    case REPORT_RSRC_HEALTH_STATE: {
      const auto& a = std::get<WexaArgs<REPORT_RSRC_HEALTH_STATE>>(call);
      return a.obj != nullptr ? b.setResHealthState(a.obj, a.health) : RC_NOGO;
    }
    case REPORT_RSRC_OPQUORUM_STATE: {
      const auto& a = std::get<WexaArgs<REPORT_RSRC_OPQUORUM_STATE>>(call);
      return a.obj != nullptr ? b.setResOpQuorum(a.obj, a.quorum) : RC_NOGO;
    }
    case SUSPEND_NODE: {
      const auto& a = std::get<WexaArgs<SUSPEND_NODE>>(call);
      if (a.node == nullptr || a.node->getKind() != NODE) return RC_NOGO;
      return setSuspended(b, a.node, a.suspended);
    }
    case FLIP_DIRTY_BIT: {
      const auto& a = std::get<WexaArgs<FLIP_DIRTY_BIT>>(call);
      return a.obj != nullptr ? flipDirtyBit(b, a.obj, nullptr, a.code, nullptr) : RC_NOGO;
    }
    case RESET_AUTOMATION_STATE: {
      const auto& a = std::get<WexaArgs<RESET_AUTOMATION_STATE>>(call);
      return a.obj != nullptr ? resetAutomationState(b, a.obj, a.flag, nullptr) : RC_NOGO;
    }
    case TRIGGER_CLEANUP_FLAG:
      return triggerCleanupFlags(b, cleanupList());
    case REJECT_ACTION: {
      const auto& a = std::get<WexaArgs<REJECT_ACTION>>(call);
      return rejectAction(b, a.reason, a.action);
    }
    case RETURN_ACTION: {
      const auto& a = std::get<WexaArgs<RETURN_ACTION>>(call);
      return returnAction(b, a.rc, a.action);
    }
    case REPORT_ACTION: {
      const auto& a = std::get<WexaArgs<REPORT_ACTION>>(call);
      return reportAction(b, a.reason, a.obj, a.kind);
    }
  }
  // Reached by the cases that leave the switch with break, that is, a null tree list. RC_NOGO
  // makes invokeWEXA treat it as a refusal and not as an engine failure.
  char line[64];
  std::snprintf(line, sizeof line, "invokeWEXA: Selector %d not served", static_cast<int>(selector));
  host_.log(line);
  return RC_NOGO;
}
