#include "morvane/wexa/EngineWiring.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"
#include "morvane/tarnapi/ActionResponses.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/wexa/ActionChecks.h"
#include "morvane/wexa/WexaActions.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaNotifications.h"
#include "morvane/wexa/WexaObserver.h"
#include "morvane/wexa/WexaOrders.h"
#include "morvane/wexa/WexaQueue.h"
#include "qn/clock.h"
#include "qn/mutex.h"

namespace {

qn::Mutex gSinkLock;
DrainReplicationSink gReplicationSink QN_GUARDED_BY(gSinkLock);

// The daemon's bridge: the observations of each drain go to its observer,
// which starts every drain with empty sets. What the observer finds
// disconnected is disconnected for the drain's later orders too.
class DaemonBridge final : public WexaBridge {
 public:
  explicit DaemonBridge(WexaHost& host) : WexaBridge(host), observer_(*this) {
    OrderDrain& drain = orders();
    drain.setObservationHandler([this](AgentOrder* order) {
      const std::size_t before = observer_.disconnectedResources().size();
      const bool confirm = observer_.processObservation(order);
      const std::vector<ResBase*>& gone = observer_.disconnectedResources();
      for (std::size_t i = before; i < gone.size(); ++i) orders().markDisconnected(gone[i]);
      return confirm;
    });
    drain.setConstituentRelHandler([this](ResBase* obj, ResBase* constituent, bool create) {
      observer_.handleCleanupConstituentRel(obj, constituent, create);
    });
    qn::MutexLock g(gSinkLock);
    if (gReplicationSink) drain.setReplicationSink(gReplicationSink);
  }

 protected:
  bool getActions(ActionList* actions) override {
    observer_.beginDrain();
    return WexaBridge::getActions(actions);
  }

 private:
  WexaObserver observer_;
};

// The checks and the carrying out of one queue's actions.
struct Handling {
  Handling(WexaQueue& q, WexaHost& host) : queue(q), checks(q), actions(q, host, checks) {}
  WexaQueue& queue;
  ActionChecks checks;
  WexaActions actions;
};

std::atomic<Handling*> gHandling{nullptr};
// What the engine was last told of the session (the start-up pass tells it
// the core object's, which starts in session).
std::atomic<bool> gReportedSession{true};

// The running suspensions of nodes that left, each holding one reference
// on its node until it ends (by itself, by SUSPEND_NODE work with false, or
// when the node is deleted). Kept here rather than on the node: the
// suspension is the engine's, and only the engine's work looks at it.
class NodeSuspensions {
 public:
  // Starts (or starts again) the node's suspension for `seconds`.
  void arm(Node* node, std::uint32_t seconds) {
    const qn::MonoTime due = qn::clock().now() + std::chrono::seconds(seconds);
    node->upRef(false, true);
    bool replaced = false;
    {
      qn::MutexLock g(mu_);
      auto [it, inserted] = due_.try_emplace(node, due);
      if (!inserted) it->second = due;
      replaced = !inserted;
    }
    if (replaced) node->decRef(false);
  }
  // True when a suspension of the node was running.
  bool end(Node* node) {
    {
      qn::MutexLock g(mu_);
      if (due_.erase(node) == 0) return false;
    }
    node->decRef(false);
    return true;
  }
  bool running(Node* node) {
    qn::MutexLock g(mu_);
    return due_.count(node) != 0;
  }
  // The nodes whose suspension is due, taken out; each still holds the
  // suspension's reference, which the caller drops.
  std::vector<Node*> takeDue() {
    const qn::MonoTime now = qn::clock().now();
    std::vector<Node*> due;
    qn::MutexLock g(mu_);
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  }
  std::vector<Node*> takeAll() {
    std::vector<Node*> all;
    qn::MutexLock g(mu_);
    for (const auto& e : due_) all.push_back(e.first);
    due_.clear();
    return all;
  }

 private:
  qn::Mutex mu_;
  std::map<Node*, qn::MonoTime> due_ QN_GUARDED_BY(mu_);
};

NodeSuspensions& nodeSuspensions() {
  static NodeSuspensions suspensions;
  return suspensions;
}

// Runs the time-out pass at each timer pass of the timer worker: one timer
// record, started again by its own expiry.
class TimeOutPass final : public WorkOwner {
 public:
  void start() {
    qn::MutexLock g(mu_);
    if (running_ || gpTimerWorkerThread == nullptr) return;
    running_ = true;
    worker_ = gpTimerWorkerThread;
    arm();
  }
  void stop() {
    qn::MutexLock g(mu_);
    if (!running_) return;
    running_ = false;
    // A worker already gone (the core object ended it) holds no timer.
    if (worker_ == gpTimerWorkerThread && worker_ != nullptr) worker_->cancelTimer(&timer_, false);
    worker_ = nullptr;
  }
  bool running() {
    qn::MutexLock g(mu_);
    return running_;
  }

  void doTime(TimeBlock* /*timer*/) override {
    // Held for the pass: a stop waits for it, and the handling it uses is
    // not freed under it.
    qn::MutexLock g(mu_);
    if (!running_) return;
    if (Handling* h = gHandling.load()) h->actions.expire();
    expireNodeSuspensions();
    arm();
  }
  void doWork(WorkBlock* /*work*/) override {}
  bool doWEXAWork(WorkBlock* /*work*/, bool /*flag*/) override { return false; }
  // Lives as long as the process: no references to count.
  bool upRef(bool /*locked*/, bool /*flag*/) override { return true; }
  bool decRef(bool /*locked*/) override { return false; }
  bool isMarkedForDeletion() const override { return false; }

 private:
  void arm() QN_REQUIRES(mu_) {
    timer_.init(1, this);
    worker_->startTimer(&timer_, false);
  }

  qn::Mutex mu_;
  bool running_ QN_GUARDED_BY(mu_) = false;
  Worker* worker_ QN_GUARDED_BY(mu_) = nullptr;
  TimeBlock timer_;
};

TimeOutPass& timeOutPass() {
  static TimeOutPass pass;
  return pass;
}

}  // namespace

namespace {
// Frees the handling; `touchQueue` false when its queue may be gone already.
void dropHandling(bool touchQueue) {
  Handling* handling = gHandling.exchange(nullptr);
  if (handling == nullptr) return;
  if (actionAnswerSink() == &handling->actions) setActionAnswerSink(nullptr);
  if (resourceTimeOuts() == &handling->actions) setResourceTimeOuts(nullptr);
  // What still runs holds references on resources, which outlive the
  // queue; with the queue gone they may be gone too.
  if (touchQueue) handling->actions.stopAllTimeOuts();
  if (touchQueue) handling->queue.setActionRunner(nullptr);
  delete handling;
}
}  // namespace

void setDrainReplicationSink(DrainReplicationSink sink) {
  qn::MutexLock g(gSinkLock);
  gReplicationSink = std::move(sink);
}

void wireEngineQueue(WexaQueue& queue, WexaHost& host) {
  stopActionTimeOuts();
  // A handling left from an earlier queue: that queue went with its core
  // object without being unwired.
  dropHandling(false);
  queue.setBridgeFactory(
      [](WexaHost& h) -> std::unique_ptr<WexaBridge> { return std::make_unique<DaemonBridge>(h); });
  auto* handling = new Handling(queue, host);
  queue.setActionRunner([handling](Action* act) { handling->actions.run(act); });
  gHandling.store(handling);
  setActionAnswerSink(&handling->actions);
  // The resources' cancel*TO reach the running time-outs through it: an
  // online that got there stops its maximum time-out.
  setResourceTimeOuts(&handling->actions);
  gReportedSession.store(true);
  setTarnSessionLostHandler(&engineSessionLost);
}

void unwireEngineQueue() {
  stopActionTimeOuts();
  stopNodeSuspensions();
  dropHandling(true);
}

WexaActions* daemonActions() {
  Handling* h = gHandling.load();
  return h != nullptr ? &h->actions : nullptr;
}

void startActionTimeOuts() { timeOutPass().start(); }
void stopActionTimeOuts() { timeOutPass().stop(); }
bool actionTimeOutsRunning() { return timeOutPass().running(); }

void engineSessionLost() {
  ZENOR* core = gpZENOR.load();
  if (core != nullptr) core->setInSession(false);
  if (WexaActions* actions = daemonActions()) actions->sessionLost();
  if (core == nullptr || gpUpdCtl == nullptr || gpWEXAQ == nullptr) return;
  if (WorkBlock* w = gpUpdCtl->newResWork(core, SET_SESSION)) gpWEXAQ->enqueue(w, false);
}

void engineSessionRegained() {
  ZENOR* core = gpZENOR.load();
  if (core == nullptr) return;
  core->setInSession(true);
  if (gpUpdCtl == nullptr || gpWEXAQ == nullptr) return;
  if (WorkBlock* w = gpUpdCtl->newResWork(core, SET_SESSION)) gpWEXAQ->enqueue(w, false);
}

void engineSessionWork(ZENOR* core) {
  if (core == nullptr || gpWEXAQ == nullptr) return;
  const bool inSession = core->getInSession();
  if (gReportedSession.exchange(inSession) == inSession) return;
  gpWEXAQ->invokeWEXA(WexaArgs<SET_SESSION>{inSession}, 0);
  const notify_event_t cause = inSession ? SESSION_GAINED : SESSION_FAILURE;
  std::vector<Node*> nodes;
  for (ResBase* o = core->enumerate(true, LISTNODE, false); o != nullptr;
       o = core->enumerate(false, LISTNODE, false))
    nodes.push_back(static_cast<Node*>(o));
  for (Node* n : nodes) notifyResources(n, cause, queueNotificationEngine());
}

void engineSessionReported(bool inSession) { gReportedSession.store(inSession); }

void engineNodeStateWork(Node* node) {
  if (node == nullptr) return;
  notifyResources(node, node->getState() == NODE_UP ? NODE_JOINED : NODE_FAILURE, queueNotificationEngine());
}

bool engineNodeDeleteWork(Node* node) {
  if (node == nullptr) return false;
  if (node->isTouched() && gpWEXAQ != nullptr) gpWEXAQ->invokeWEXA(WexaArgs<DELETE_NODE>{node}, 0);
  // Whether the engine knew the node or not: its fixed resources report no
  // more, and a suspension of it ends with it.
  notifyResources(node, NODE_UNDEFINED, queueNotificationEngine());
  nodeSuspensions().end(node);
  node->setNodeDeletion(true);
  return node->deleteMe(false);
}

void engineNodeSuspendWork(Node* node, bool suspend) {
  if (node == nullptr) return;
  NodeSuspensions& suspensions = nodeSuspensions();
  if (!node->isTouched() && !suspensions.running(node)) return;
  if (gpWEXAQ != nullptr) gpWEXAQ->invokeWEXA(WexaArgs<SUSPEND_NODE>{node, suspend}, 0);
  if (!suspend) {
    suspensions.end(node);
    return;
  }
  ZENOR* core = gpZENOR.load();
  suspensions.arm(node, core != nullptr ? core->getResourceResetTimeout() : 0);
}

bool nodeSuspended(Node* node) { return node != nullptr && nodeSuspensions().running(node); }

int expireNodeSuspensions() {
  const std::vector<Node*> due = nodeSuspensions().takeDue();
  for (Node* node : due) {
    // The suspension ends on the engine queue thread, as node work.
    WorkBlock* w =
        gpUpdCtl != nullptr && gpWEXAQ != nullptr ? gpUpdCtl->newResWork(node, SUSPEND_NODE) : nullptr;
    if (w != nullptr) {
      w->parm.b = false;
      gpWEXAQ->enqueue(w, false);
    }
    node->decRef(false);
  }
  return static_cast<int>(due.size());
}

void stopNodeSuspensions() {
  for (Node* node : nodeSuspensions().takeAll()) node->decRef(false);
}
