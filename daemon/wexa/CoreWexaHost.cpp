#include "morvane/wexa/CoreWexaHost.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "morvane/core/ControlClassPort.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/Threads.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/SysLog.h"
#include "morvane/shell/ZENOR_die.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/EnginePublish.h"
#include "morvane/wexa/EngineStart.h"
#include "morvane/wexa/EngineTrace.h"
#include "morvane/wexa/EngineWiring.h"
#include "morvane/wexa/WexaLocks.h"
#include "morvane/wexa/WexaQueue.h"
#include "morvane/wexa/WexaWork.h"
#include "moxa_base/CTraceManager.h"
#include "qn/mutex.h"
#include "qn/root_path.h"

namespace {
constexpr std::uint32_t kTpBridgeLine = 2300;
constexpr std::uint32_t kTpBridgeAudit = 2301;
constexpr std::uint32_t kTpQueueState = 2302;
constexpr int kTmplBadEngineAnswer = 16;
constexpr char kRevision[] = "1.1";
constexpr std::uint32_t kTpEngineMaster = 2303;
// How long the first mastership waits for the new queue thread to be ready.
constexpr auto kQueueStartBound = std::chrono::seconds(10);

qn::Mutex gQueueThreadLock;
// Orders the queue's activation by a new mastership against its
// deactivation by the stop of an old one.
qn::Mutex gMastershipLock;
WEXAQThread* gQueueThread QN_GUARDED_BY(gQueueThreadLock) = nullptr;
std::atomic<bool> gEngineOnMaster{false};

void traceEngine(const char* fmt, int a, int b) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpEngineMaster, fmt, a, b);
}

template <class T>
std::vector<T*> listed(ZENOR* core, Lists which) {
  std::vector<T*> out;
  for (ResBase* o = core->enumerate(true, which, false); o != nullptr;
       o = core->enumerate(false, which, false))
    out.push_back(static_cast<T*>(o));
  return out;
}

// STOP_WEXA's parm3.i when this node stops being master.
constexpr int kStopForMastership = 1;
// START_WEXA's parm3.i when the master's load of the stored configuration
// has ended.
constexpr int kStartAfterLoad = 2;

// The engine's start flags of the core object's work (the core object
// keeps only a copy of "started", which its quorum code reads), and the
// quorum last given to the engine. Guarded by mu: the work runs on the
// queue thread, the cluster-empty observation in a drain, readers anywhere.
struct CoreEngineFlags {
  qn::Mutex mu;
  bool started QN_GUARDED_BY(mu) = false;
  bool stopping QN_GUARDED_BY(mu) = false;
  bool automating QN_GUARDED_BY(mu) = false;
  // A start has been handled once in this process: quorum work waits
  // for it.
  bool everStarted QN_GUARDED_BY(mu) = false;
  bool reportedQuorum QN_GUARDED_BY(mu) = false;
  bool reportedPending QN_GUARDED_BY(mu) = false;
};

CoreEngineFlags& coreFlags() {
  static CoreEngineFlags f;
  return f;
}

std::atomic<AutomationSetting> gAutomationSetting{nullptr};

bool automationOn() {
  AutomationSetting setting = gAutomationSetting.load();
  return setting == nullptr || setting();
}

void resetCoreFlags() {
  CoreEngineFlags& f = coreFlags();
  qn::MutexLock g(f.mu);
  f.started = f.stopping = f.automating = f.everStarted = false;
  f.reportedQuorum = f.reportedPending = false;
}

void setCoreStarted(ZENOR* core, bool started) {
  if (core != nullptr) core->setStarted(started);
}

void startWork(ZENOR* core, WexaQueue& queue, WorkBlock* work) {
  // Mastership may have gone again while the item waited.
  if (!gEngineOnMaster.load()) return;
  if (work->parm3.i == kStartAfterLoad) {
    // The start-up pass ran when this node became master, before the load
    // rebuilt the stored objects (the load builds no engine work of its
    // own): their trees are defined now, in one sequence. Trees defined
    // already are left alone, so a resource that is online stays so. An
    // engine not set up (refused deck) is left as it is.
    const std::vector<Root*> roots = listed<Root>(core, LISTROOT);
    defineTrees(queue, roots);
    traceEngine("stored configuration loaded: %d trees offered to the engine (set up %d)",
                static_cast<int>(roots.size()), engineInitialized() ? 1 : 0);
    return;
  }
  const bool initial = work->parm.b;
  const bool automationOff = work->parm2.b;
  CoreEngineFlags& f = coreFlags();
  {
    qn::MutexLock g(f.mu);
    // An initial start of an engine that already automates changes nothing.
    if (f.started && f.automating && initial) return;
    f.started = true;
    f.automating = !automationOff;
    f.stopping = false;
    f.everStarted = true;
  }
  setCoreStarted(core, true);
  if (!initial || engineInitialized()) {
    // Automation resumes in an engine that is set up already.
    if (engineInitialized()) queue.invokeWEXA(WexaArgs<START_WEXA>{}, 0);
    return;
  }
  StartUpState state;
  state.automate = !automationOff;
  state.operationalFlags = core->getOperationalFlags();
  state.inQuorum = core->isInQuorum();
  state.pendingQuorum = core->isInPendingQuorum();
  state.inSession = core->getInSession();
  {
    qn::MutexLock g(f.mu);
    f.reportedQuorum = state.inQuorum;
    f.reportedPending = state.pendingQuorum;
  }
  engineSessionReported(state.inSession);
  std::vector<Node*> nodes;
  for (Node* n : listed<Node>(core, LISTNODE))
    if (!n->getPseudoNode()) nodes.push_back(n);
  const std::vector<Root*> roots = listed<Root>(core, LISTROOT);
  const WEXA_RC rc = startUpPass(queue, state, nodes, roots);
  if (!queue.validDeck()) {
    // The deck was refused: the engine is not started.
    {
      qn::MutexLock g(f.mu);
      f.started = false;
      f.automating = false;
    }
    setCoreStarted(core, false);
  }
  traceEngine("engine started on the master: start-up pass rc %d, queue state %d", static_cast<int>(rc),
              static_cast<int>(queue.Enabled()));
}

// The objects the engine knew are no longer known to it: they stop
// queueing reports, and every tree is undefined, so that the start-up pass
// of a later mastership defines them all again. Runs on the queue thread,
// where the engine's objects are untouched: none of them can go meanwhile.
std::vector<ResBase*> forgetEngineObjects() {
  std::vector<ResBase*> known;
  gpGlobalTable.lock();
  for (ResBase* o : gpGlobalTable.entries())
    if (o->isTouched() || o->getKind() == ROOT) known.push_back(o);
  gpGlobalTable.unlock();
  for (ResBase* o : known) {
    if (o->getKind() == ROOT) static_cast<Root*>(o)->markUndefinedToEngine();
  }
  for (ResBase* o : known) {
    if (o->getKind() != ROOT && gpGlobalTable.contains(o)) o->inUse(false);
  }
  return known;
}

void stopWork(ZENOR* core, WexaQueue& queue, WorkBlock* work) {
  CoreEngineFlags& f = coreFlags();
  if (work->parm3.i == kStopForMastership) {
    if (gEngineOnMaster.load() || !engineInitialized()) return;
    queue.invokeWEXA(WexaArgs<STOP_WEXA>{false}, 1);
    setEngineInitialized(false);
    {
      qn::MutexLock g(f.mu);
      f.started = false;
      f.stopping = false;
      f.automating = false;
    }
    setCoreStarted(core, false);
    {
      qn::MutexLock g(gMastershipLock);
      // Master again meanwhile: the new mastership's start follows.
      if (gEngineOnMaster.load()) return;
      // The objects the engine knew stop reporting to it first, then no
      // work reaches it any more; a later mastership brings them in again.
      const std::vector<ResBase*> known = forgetEngineObjects();
      queue.activate(0);
      // A report queued between the two was dropped: none is pending.
      for (ResBase* o : known) {
        if (!gpGlobalTable.contains(o)) continue;
        if (o->getKind(true) == RESOURCE) {
          static_cast<Resource*>(o)->stateReportDone();
          static_cast<Resource*>(o)->moveStateReportDone();
        } else if (o->getKind() == NODE) {
          auto* n = static_cast<Node*>(o);
          n->usabilityReportDone(n->getOldOpUsabilityState());
        }
      }
    }
    traceEngine("engine stopped: this node is no longer master (%d %d)", 0, 0);
    return;
  }
  const bool immediate = work->parm.b;
  bool call = false;
  {
    qn::MutexLock g(f.mu);
    if (!immediate) {
      // A normal stop of a started engine: it stops issuing orders and
      // stays stopping until the engine finds the cluster empty.
      if (!f.started) return;
      f.stopping = true;
      call = true;
    } else {
      call = f.started || f.stopping;
      f.stopping = false;
    }
    f.automating = false;
  }
  if (call && engineInitialized()) queue.invokeWEXA(WexaArgs<STOP_WEXA>{immediate}, 0);
}

void quorumWork(ZENOR* core, WexaQueue& queue) {
  const bool quorum = core->isInQuorum();
  const bool pending = core->isInPendingQuorum();
  CoreEngineFlags& f = coreFlags();
  {
    qn::MutexLock g(f.mu);
    if (!f.everStarted) return;
    if (quorum == f.reportedQuorum && pending == f.reportedPending) return;
    f.reportedQuorum = quorum;
    f.reportedPending = pending;
  }
  if (engineInitialized()) queue.invokeWEXA(WexaArgs<SET_QUORUM>{quorum, pending}, 0);
}

// The core object's own engine work.
void coreEngineWork(ZENOR* core, WorkBlock* work) {
  auto* queue = dynamic_cast<WexaQueue*>(gpWEXAQ);
  if (queue == nullptr) return;
  switch (work->getReason()) {
    case START_WEXA:
      startWork(core, *queue, work);
      return;
    case STOP_WEXA:
      stopWork(core, *queue, work);
      return;
    case SET_QUORUM:
      quorumWork(core, *queue);
      return;
    // The item owns its copy of the names.
    case SET_PUBLISHER: {
      char* names = static_cast<char*>(work->parm.vp);
      work->parm.vp = nullptr;
      setEnginePublishers(names, core->getWEXAAutomation());
      // The engine keeps the list in the cluster's "flag/publish".
      if (engineInitialized())
        queue->invokeWEXA(WexaArgs<SET_PUBLISHER>{names, core->getWEXAAutomation()}, 0);
      std::free(names);
      return;
    }
    case SET_SESSION:
      engineSessionWork(core);
      return;
    // Before the engine is set up there is nothing to tell: the start-up
    // pass gives it the flags of its time.
    case SET_OPERATIONAL_FLAGS:
      if (engineInitialized()) queue->invokeWEXA(WexaArgs<SET_OPERATIONAL_FLAGS>{work->parm.ms}, 0);
      return;
    case TRIGGER_CLEANUP_FLAG:
      if (engineInitialized()) queue->invokeWEXA(WexaArgs<TRIGGER_CLEANUP_FLAG>{}, 0);
      return;
    default:
      return;
  }
}

bool daemonEngineWork(ResBase* obj, WorkBlock* work, bool internal) {
  if (obj != nullptr && work != nullptr && obj->getKind() == ZENOROBJ) {
    coreEngineWork(static_cast<ZENOR*>(obj), work);
    return false;
  }
  if (obj != nullptr && work != nullptr && obj->getKind() == NODE) {
    // A node's removal and suspension involve its resources and a timer.
    if (work->getReason() == DELETE_NODE) return engineNodeDeleteWork(static_cast<Node*>(obj));
    if (work->getReason() == SUSPEND_NODE) {
      engineNodeSuspendWork(static_cast<Node*>(obj), work->parm.b);
      return false;
    }
  }
  const bool nodeReport =
      obj != nullptr && work != nullptr && obj->getKind() == NODE && work->getReason() == REPORT_STATE;
  const bool answer = wexaWork(obj, work, internal);
  // The node's resources follow its state after the engine heard it.
  if (nodeReport) engineNodeStateWork(static_cast<Node*>(obj));
  return answer;
}

// The queue thread runs only once a node was master: a node that never is
// keeps its queue in state 0 (work dropped).
bool ensureQueueThread() {
  auto* queue = dynamic_cast<WexaQueue*>(gpWEXAQ);
  if (queue == nullptr) return false;
  bool started = false;
  {
    qn::MutexLock g(gQueueThreadLock);
    if (gQueueThread == nullptr) {
      // The engine publishes from the queue thread's first evaluation on,
      // to the publishers enabled now.
      ZENOR* core = gpZENOR.load();
      const std::string enabled = core != nullptr ? core->getEnablePublishers() : std::string();
      startEnginePublishing(queue, enabled.c_str(), core == nullptr || core->getWEXAAutomation());
      gQueueThread = new WEXAQThread();
      started = true;
    }
  }
  if (started && !queue->waitIdle(kQueueStartBound)) {
    traceEngine("engine queue thread not ready within %d s (%d)", static_cast<int>(kQueueStartBound.count()),
                0);
    return false;
  }
  return true;
}
}  // namespace

void engineFollowsMastership(bool master) {
  ZENOR* core = gpZENOR.load();
  gEngineOnMaster.store(master);
  if (core == nullptr || gpUpdCtl == nullptr || gpWEXAQ == nullptr) return;
  if (master) {
    if (!ensureQueueThread()) return;
    startActionTimeOuts();
  } else {
    qn::MutexLock g(gQueueThreadLock);
    if (gQueueThread == nullptr) return;  // never master: nothing to stop
  }
  qn::MutexLock g(gMastershipLock);
  // A queue the last mastership's stop left inactive takes work again.
  if (master) {
    if (auto* queue = dynamic_cast<WexaQueue*>(gpWEXAQ); queue != nullptr && queue->Enabled() == 0)
      queue->activate(1);
  }
  WorkBlock* w = gpUpdCtl->newResWork(core, master ? START_WEXA : STOP_WEXA);
  if (w == nullptr) return;
  if (master) {
    w->parm.b = true;  // the initial start: the whole start-up pass
    w->parm2.b = !automationOn();
  } else {
    w->parm3.i = kStopForMastership;
  }
  gpWEXAQ->enqueue(w, false);
}

void engineMasterLoaded() {
  ZENOR* core = gpZENOR.load();
  if (core == nullptr || gpUpdCtl == nullptr || gpWEXAQ == nullptr || !gEngineOnMaster.load()) return;
  WorkBlock* w = gpUpdCtl->newResWork(core, START_WEXA);
  if (w == nullptr) return;
  w->parm.b = true;
  w->parm3.i = kStartAfterLoad;
  gpWEXAQ->enqueue(w, false);
}

void setAutomationSetting(AutomationSetting setting) { gAutomationSetting.store(setting); }

bool engineStarted() {
  CoreEngineFlags& f = coreFlags();
  qn::MutexLock g(f.mu);
  return f.started;
}

bool engineStopping() {
  CoreEngineFlags& f = coreFlags();
  qn::MutexLock g(f.mu);
  return f.stopping;
}

bool engineAutomating() {
  CoreEngineFlags& f = coreFlags();
  qn::MutexLock g(f.mu);
  return f.automating;
}

void CoreWexaHost::clusterIsEmpty(unsigned long mode) {
  if (mode > 1) return;
  CoreEngineFlags& f = coreFlags();
  {
    qn::MutexLock g(f.mu);
    f.started = mode == 1;
    f.stopping = false;
  }
  setCoreStarted(gpZENOR.load(), mode == 1);
}

bool engineOnMaster() { return gEngineOnMaster.load(); }

void stopEngineQueueThread() {
  stopActionTimeOuts();
  WEXAQThread* thread = nullptr;
  {
    qn::MutexLock g(gQueueThreadLock);
    std::swap(thread, gQueueThread);
  }
  if (thread == nullptr) {
    unwireEngineQueue();
    return;
  }
  if (auto* queue = dynamic_cast<WexaQueue*>(gpWEXAQ)) queue->stopQueue();
  thread->join();
  delete thread;
  stopEnginePublishing();
  unwireEngineQueue();
  gEngineOnMaster.store(false);
  setEngineInitialized(false);
  resetCoreFlags();
}

std::string CoreWexaHost::clusterName() { return gMyClusterName; }

std::uint32_t CoreWexaHost::operationalFlags() {
  ZENOR* core = gpZENOR.load();
  return core != nullptr ? core->getOperationalFlags() : 0;
}

bool CoreWexaHost::codeEnabled(std::uint32_t version) { return ZENOR::codeEnabled(version); }

const ResBase* CoreWexaHost::defaultGroup() {
  ZENOR* core = gpZENOR.load();
  return core != nullptr ? core->getDefaultRG() : nullptr;
}

std::string CoreWexaHost::logicDeckPath() {
  ZENOR* core = gpZENOR.load();
  return qn::rootPath(core != nullptr ? core->getLogicDeck() : std::string(kDefaultDeck));
}

void CoreWexaHost::setLogicDeckLoaded() {
  if (ZENOR* core = gpZENOR.load()) core->setLogicDeckLoaded();
}

std::uint32_t CoreWexaHost::actionTimeOut() {
  ZENOR* core = gpZENOR.load();
  return core != nullptr ? core->getTimeout() : 0;
}

std::uint32_t CoreWexaHost::actionRetryCount() {
  ZENOR* core = gpZENOR.load();
  return core != nullptr ? core->getRetryCount() : 0;
}

namespace {
std::atomic<QueueStateSink> gQueueStateSink{nullptr};
}  // namespace

void setQueueStateSink(QueueStateSink sink) { gQueueStateSink.store(sink); }

void CoreWexaHost::reportQueueState(unsigned state) {
  if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 1, kTpQueueState, state);
  if (QueueStateSink sink = gQueueStateSink.load()) {
    sink(state);
    return;
  }
  if (ControlClassPort* port = controlClassPort()) port->updateClusterStateBits(kClusterStateQueue, state);
}

void CoreWexaHost::setClusterState(std::uint32_t state) {
  if (ControlClassPort* port = controlClassPort()) port->updateClusterStateBits(kClusterStateEngine, state);
}

void CoreWexaHost::log(const char* line) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 2, kTpBridgeLine, "%s", line);
}

void CoreWexaHost::auditlog(const char* line) {
  if (pTrace != nullptr) pTrace->recordString(kCatAudit, 2, kTpBridgeAudit, "%s", line);
}

void CoreWexaHost::badEngineAnswer(const char* detail) {
  const int length = detail != nullptr ? static_cast<int>(std::strlen(detail)) + 1 : 0;
  log_sysmsg(kTmplBadEngineAnswer, __FILE__, __LINE__, kRevision, 1, detail, length, nullptr);
}

void CoreWexaHost::systemLog(int entry) {
  log_sysmsg(entry, __FILE__, __LINE__, kRevision, 1, nullptr, 0, nullptr);
}

void CoreWexaHost::systemLogDetail(int entry, const char* detail) {
  const int length = detail != nullptr ? static_cast<int>(std::strlen(detail)) + 1 : 0;
  log_sysmsg(entry, __FILE__, __LINE__, kRevision, 1, detail, length, nullptr);
}

void CoreWexaHost::fatalStop(int code, const char* text) { ZENOR_die(code, __LINE__, __FILE__, text); }

void installWexaBridge() {
  ZENOR::setMasterLoadedAction([](ZENOR*) { engineMasterLoaded(); });
  installEngineNamer();
  installWexaWork();
  setWexaWorkHandler(&daemonEngineWork);
  registerEngineTrace();
  registerEngineRequests();
  setWexaqFactory([]() -> WEXAQ* {
    static CoreWexaHost host;
    auto* queue = new WexaQueue(host);
    wireEngineQueue(*queue, host);
    return queue;
  });
}
