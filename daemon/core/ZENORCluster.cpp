// The core object's part in the cluster: peer nodes joining and leaving,
// the quorum counts and states, the start-up delay, the default objects
// of the start-up configuration and the core's own work items and timers.
#include <time.h>

#include <atomic>

#include "morvane/objects/Equivalency.h"
#include "morvane/shell/Group.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"
#include "morvane/core/ZENOR.h"
#include "morvane/core/ControlClassPort.h"
#include "morvane/shell/ZENORError.h"

namespace {
std::atomic<ZENOR::PeerJoin> gPeerJoin{nullptr};
std::atomic<ZENOR::PeerLeave> gPeerLeave{nullptr};
std::atomic<ZENOR::CoreAction> gMasterConfigured{nullptr};
std::atomic<ZENOR::CoreAction> gConfigLoad{nullptr};
std::atomic<ZENOR::CoreAction> gQuorumRead{nullptr};
std::atomic<ZENOR::CoreAction> gPostMigration{nullptr};
std::atomic<ZENOR::CoreAction> gSendAllRequests{nullptr};
std::atomic<ZENOR::CoreAction> gEnteredConfig{nullptr};
std::atomic<ZENOR::CoreAction> gMasterLoaded{nullptr};

// A leave seen before the last quorum change says nothing new.
bool olderThan(const struct timespec* t, const struct timespec& last) {
  if (t == nullptr || (t->tv_sec == 0 && t->tv_nsec == 0)) return false;
  return t->tv_sec < last.tv_sec || (t->tv_sec == last.tv_sec && t->tv_nsec <= last.tv_nsec);
}
}  // namespace

void ZENOR::setPeerActions(PeerJoin join, PeerLeave leave) {
  gPeerJoin.store(join);
  gPeerLeave.store(leave);
}

void ZENOR::setMasterConfiguredAction(CoreAction action) { gMasterConfigured.store(action); }
void ZENOR::setConfigLoadAction(CoreAction action) { gConfigLoad.store(action); }
void ZENOR::setQuorumReadAction(CoreAction action) { gQuorumRead.store(action); }
void ZENOR::setPostMigrationAction(CoreAction action) { gPostMigration.store(action); }
void ZENOR::setSendAllRequestsAction(CoreAction action) { gSendAllRequests.store(action); }
void ZENOR::setEnteredConfigAction(CoreAction action) { gEnteredConfig.store(action); }
void ZENOR::setMasterLoadedAction(CoreAction action) { gMasterLoaded.store(action); }

void ZENOR::postMigrationComplete() {
  setAutomation(1);
  setInMigration(0);
  postStatus();
  if (CoreAction a = gPostMigration.load()) a(this);
}

void ZENOR::Join() {
  its_JoinCount.fetch_add(1);
  if (PeerJoin j = gPeerJoin.load()) j(this);
}

void ZENOR::Leave(int leaveCode) {
  if (PeerLeave l = gPeerLeave.load()) l(this, leaveCode);
}

namespace {
void queueEngine(ZENOR* core, int selector) {
  if (gpUpdCtl == nullptr || gpWEXAQ == nullptr) return;
  gpWEXAQ->enqueue(gpUpdCtl->newResWork(core, selector), false);
}
void queueTimerWork(ZENOR* core, int reason) {
  if (gpUpdCtl == nullptr || gpTimerWorkerThread == nullptr) return;
  gpTimerWorkerThread->scheduleWork(gpUpdCtl->newResWork(core, reason), false);
}
}  // namespace

void ZENOR::nodeJoin() {
  if (!isMaster()) return;
  queueEngine(this, REPORT_STATE);
  int members = its_pZENORgrp != nullptr ? its_pZENORgrp->getMemberCt() : 0;
  bool wasInConfigQuorum = its_InConfigQuorum.load();
  int subscribed = Node::getSubscriberCt();
  int total = itsTotalNodeCnt.load();
  bool status = false, enterCluster = false;
  TimeBlock* spent = nullptr;
  its_Lock.lock();
  if (its_InCluster.load() != 0) {
    if (its_QuorumCt.load() <= members) {
      its_InConfigQuorum.store(true);
      status = true;
    }
  } else if (its_InSDT.load()) {
    Worker* w = gpTimerWorkerThread;
    if (its_pSDT != nullptr && w != nullptr && w->testTimer(its_pSDT, true)) {
      if (subscribed == total && members == total) {
        // Every node is here: no need to wait out the delay. Taken off
        // the list while still held, so it cannot fire in between.
        w->cancelTimer(its_pSDT, true);
        spent = its_pSDT;
        its_pSDT = nullptr;
        its_InSDT.store(false);
        enterCluster = true;
      } else {
        // The expiry changes under the worker's lock.
        w->adjustTimer(its_pSDT, kStartupDelaySeconds);
        w->unLockTimer(its_pSDT);
      }
    }
  } else if (its_QuorumCt.load() <= members && gpUpdCtl != nullptr && gpTimerWorkerThread != nullptr) {
    its_InSDT.store(true);
    its_pSDT = gpUpdCtl->newResTime(kStartupDelaySeconds, this);
    its_pSDT->reason = kTimerStartupDelay;
    gpTimerWorkerThread->startTimer(its_pSDT, true);
  }
  bool setQuorum = !wasInConfigQuorum && its_InConfigQuorum.load() && its_Started.load();
  its_Lock.unlock();
  if (spent != nullptr && gpUpdCtl != nullptr) gpUpdCtl->deleteResTime(spent);
  if (enterCluster) queueTimerWork(this, kWorkEnterClusterMaster);
  if (status) postStatus();
  if (setQuorum) queueEngine(this, SET_QUORUM);
}

void ZENOR::tookOverAsMaster() {
  if (!isMaster()) return;
  // A member of a domain in configuration takes over a configuration in
  // force: nothing to gather first, so it loads at once. Waiting out the
  // start-up delay (20 s while a node is missing) left every group without
  // its master's states and requests meanwhile.
  // One that was master before in this process (state 1, entered as master
  // then, a member since) verifies the configuration again as a member that
  // entered does: its rebuild is what publishes the groups as the master's,
  // without it their states stayed blank for good.
  its_Lock.lock();
  if (its_InCluster.load() == 1) its_InCluster.store(2);
  its_Lock.unlock();
  if (its_InCluster.load() == 2 || (its_InCluster.load() == 0 && isInConfig())) {
    queueTimerWork(this, kWorkEnterClusterMaster);
    return;
  }
  nodeJoin();
}

void ZENOR::nodeLeave(const struct timespec* pTime) {
  if (!isMaster()) return;
  bool status = false;
  its_Lock.lock();
  if (!olderThan(pTime, its_LastQuorumUpdate)) {
    its_InQuorum.store(false);
    its_InPendingQuorum.store(true);
    status = true;
  }
  if (its_InSDT.load() && its_pSDT != nullptr && gpTimerWorkerThread != nullptr)
    gpTimerWorkerThread->adjustTimer(its_pSDT, kStartupDelaySeconds);
  bool setQuorum = its_Started.load() || its_InPendingQuorum.load();
  its_Lock.unlock();
  if (status) postStatus();
  if (setQuorum) queueEngine(this, SET_QUORUM);
  // The domain's verdict ends the pending quorum.
  if (status) queueTimerWork(this, kWorkReadQuorum);
}

void ZENOR::setInConfigQuorum(bool v) {
  const int members = its_pZENORgrp != nullptr ? its_pZENORgrp->getMemberCt() : 0;
  its_Lock.lock();
  const bool was = its_InConfigQuorum.exchange(v);
  const bool master = isMaster();
  // A master left with fewer than half of the domain's nodes in its group is
  // on the smaller side of a split (or its peers' daemons are gone): the
  // domain cannot give such a side quorum, but its moxad sees the cut only
  // seconds later. Until the domain's verdict the engine must not go on
  // deciding with the quorum it had; the members' leaves may reach it
  // before that verdict. (A tie, half of the nodes, is the domain's to
  // break: its state decides as before.)
  const bool lost = master && was && !v && 2 * members < itsTotalNodeCnt.load();
  if (lost) {
    its_AwaitDomainVerdict.store(true);
    if (its_InQuorum.load()) {
      its_InQuorum.store(false);
      its_InPendingQuorum.store(true);
    }
  }
  // The group whole again: the domain's last state holds once more.
  const bool regained = v && its_AwaitDomainVerdict.exchange(false);
  if (regained && itsOpQuorumState.load() == HAS_QUORUM) {
    its_InQuorum.store(true);
    its_InPendingQuorum.store(false);
  }
  const bool tell = (lost || regained) && (its_Started.load() || its_InPendingQuorum.load());
  its_Lock.unlock();
  if (lost || regained) postStatus();
  if (tell) queueEngine(this, SET_QUORUM);
}

bool ZENOR::holdStartupTimer() {
  Worker* w = gpTimerWorkerThread;
  bool held = false;
  its_Lock.lock();
  if (its_InSDT.load() && its_pSDT != nullptr && w != nullptr && w->testTimer(its_pSDT, true)) {
    w->adjustTimer(its_pSDT, kStartupDelaySeconds);
    held = true;
  }
  its_Lock.unlock();
  return held;
}

void ZENOR::releaseStartupTimer() {
  Worker* w = gpTimerWorkerThread;
  its_Lock.lock();
  if (its_pSDT != nullptr && w != nullptr) w->unLockTimer(its_pSDT);
  its_Lock.unlock();
}

void ZENOR::cancelStartupTimer() {
  Worker* w = gpTimerWorkerThread;
  TimeBlock* spent = nullptr;
  its_Lock.lock();
  if (its_InSDT.load() && its_pSDT != nullptr && w != nullptr && w->testTimer(its_pSDT, true)) {
    w->cancelTimer(its_pSDT, true);
    spent = its_pSDT;
    its_pSDT = nullptr;
    its_InSDT.store(false);
  }
  its_Lock.unlock();
  if (spent != nullptr && gpUpdCtl != nullptr) gpUpdCtl->deleteResTime(spent);
}

void ZENOR::plusTotalNodeCnt() {
  itsTotalNodeCnt.fetch_add(1);
  calculateQuorum();
}

void ZENOR::minusTotalNodeCnt() {
  itsTotalNodeCnt.fetch_sub(1);
  calculateQuorum();
}

void ZENOR::setQuorumCounts() {
  switch (its_QuorumType.load()) {
    case NORMAL_MODE:
    case QUICK_STARTUP_MODE:
      its_QuorumCt.store(itsTotalNodeCnt.load() / 2 + 1);
      its_StartupQuorumCt.store(1);
      break;
    case OLVEX_MODE:
      its_QuorumCt.store(1);
      its_StartupQuorumCt.store(1);
      break;
    default:
      break;
  }
}

void ZENOR::calculateQuorum() {
  int members = its_pZENORgrp != nullptr ? its_pZENORgrp->getMemberCt() : 0;
  its_Lock.lock();
  setQuorumCounts();
  its_InConfigQuorum.store(its_QuorumCt.load() <= members);
  bool enter = isMaster() && its_InConfig.load() && its_InCluster.load() == 0;
  its_Lock.unlock();
  if (enter) queueTimerWork(this, kWorkEnterClusterMaster);
}

bool ZENOR::readQuorumState(std::uint32_t state) {
  if (state == HAS_QUORUM && its_AwaitDomainVerdict.load() && isMaster()) return false;
  applyQuorumState(state);
  return true;
}

void ZENOR::updateQuorumState(std::uint32_t state) {
  // An event is the domain's own verdict, the split included.
  if (state <= NO_QUORUM) its_AwaitDomainVerdict.store(false);
  applyQuorumState(state);
}

void ZENOR::applyQuorumState(std::uint32_t state) {
  bool known = state <= NO_QUORUM;
  its_Lock.lock();
  itsOpQuorumState.store(state);
  if (known) {
    its_InQuorum.store(state == HAS_QUORUM);
    its_InPendingQuorum.store(state == PENDING_QUORUM);
  }
  its_LastQuorumUpdate = qn::clock().wallTimespec();
  its_Lock.unlock();
  if (known) queueEngine(this, SET_QUORUM);
  postStatus();
}

void ZENOR::inConfig() {
  createCmdThread();
  its_Lock.lock();
  if (!its_Joined.load()) {
    its_Lock.unlock();
    return;
  }
  if (!its_InConfig.load()) {
    its_InConfig.store(true);
    its_Lock.unlock();
    postStatus();
    // The members joined before this: the group state value tells them.
    if (CoreAction a = gEnteredConfig.load()) a(this);
    return;
  }
  bool start = !gInConfig.exchange(true);
  its_Lock.unlock();
  // The engine follows mastership (the peer group's membership code); the
  // updates held back until the group is configured go out now.
  if (CoreAction a = gMasterConfigured.load(); start && a != nullptr) a(this);
}

void ZENOR::createDefaultObjects() {
  if (itsDefaultEqu.load() != nullptr) return;
  auto* equ = new Equivalency(1, ANY);
  equ->setName(kDefaultEquName);
  equ->setZENORObj(true);
  enqueue(LISTEQU, equ);
  itsDefaultEqu.store(equ);
  qn_resource_handle none = {0, 0, 0, 0, 0};
  auto* rg = new RG(kDefaultRGName, &none, 0, kDefaultRGPriority, TARN_OPSTATE_UNKNOWN);
  equ->setMbrClass(kClassPeerNode);
  equ->chgResinList(CHG_ADD, RG_ALLOWEDNODES, rg, false, false);
  rg->setEquAN(equ);
  its_pDefaultRG.store(rg);
  // The storage group is valid without members; its allowed-node unit
  // goes with the default equivalency's first node.
  rg->decInvalidCnt(1, false);
}

void ZENOR::doWork(WorkBlock* work) {
  if (work == nullptr) return;
  switch (work->getReason()) {
    case kWorkEnterClusterMaster: {
      its_Lock.lock();
      std::uint32_t old = its_InCluster.exchange(1);
      its_Lock.unlock();
      if (old == 0) {
        initRccp();
      } else if (old == 2) {
        its_hasVerifiedConfig.store(false);
      }
      if (old != 1) {
        if (CoreAction load = gConfigLoad.load()) load(this);
      }
      break;
    }
    case kWorkEnterConfig:
      if (isMaster()) {
        inConfig();
        // The load has ended on the master: what it rebuilt goes to the
        // engine, whichever of the two came first.
        if (CoreAction a = gMasterLoaded.load()) a(this);
      }
      break;
    case kWorkReadQuorum:
      if (CoreAction read = gQuorumRead.load()) read(this);
      break;
    case kWorkJoin:
    case kWorkLeave: {
      // The pause goes on the timer list instead of holding the worker.
      int seconds = static_cast<int>(work->parm.ms);
      bool join = work->getReason() == kWorkJoin;
      if (seconds <= 0 || gpUpdCtl == nullptr || gpTimerWorkerThread == nullptr) {
        if (join)
          Join();
        else
          Leave(work->parm2.i);
        break;
      }
      TimeBlock* t = gpUpdCtl->newResTime(seconds, this);
      t->reason = join ? kTimerJoin : kTimerLeave;
      t->parm2 = work->parm2;
      gpTimerWorkerThread->startTimer(t, false);
      break;
    }
    case kWorkPostMigrationComplete:
      if (isMaster()) postMigrationComplete();
      break;
    case kWorkSendAllRequests:
      if (CoreAction a = gSendAllRequests.load(); a != nullptr && isMaster()) a(this);
      break;
    case kWorkSaveStateReplication:
      // Written here, not on the engine queue thread: the write may wait
      // for another update.
      if (ControlClassPort* port = controlClassPort())
        port->saveStateReplication(work->parm.vp);
      else
        freeStateReplicationArray(static_cast<qn_array_t*>(work->parm.vp));
      break;
    case kWorkEnterClusterPeer: {
      // A member that builds its objects from the commits enters the
      // cluster with the stored configuration loaded, as the master does:
      // without the load it would hold only the default objects until the
      // next commit of each class (or until it became master).
      its_Lock.lock();
      std::uint32_t old = its_InCluster.exchange(2);
      its_Lock.unlock();
      if (old == 0) initRccp();
      if (old != 2) {
        if (CoreAction load = gConfigLoad.load()) load(this);
      }
      break;
    }
    default:
      break;
  }
}

void ZENOR::doTime(TimeBlock* timer) {
  if (timer == nullptr) return;
  switch (timer->getReason()) {
    case kTimerStartupDelay: {
      its_Lock.lock();
      its_InSDT.store(false);
      its_pSDT = nullptr;
      std::uint32_t old = its_InCluster.exchange(1);
      its_Lock.unlock();
      // The delay is over: the master enters the cluster with the stored
      // configuration loaded, as when every node came in time.
      if (old == 0) {
        initRccp();
        if (CoreAction load = gConfigLoad.load()) load(this);
      }
      break;
    }
    case kTimerVerify:
      if (isMaster()) {
        itsZENORLock.lock();
        inVerify = false;
        its_pRMCSDT = nullptr;
        itsZENORLock.unlock();
        inConfig();
      }
      break;
    case kTimerConfigStartup:
      itsZENORLock.lock();
      its_pCFGSDT = nullptr;
      itsZENORLock.unlock();
      if (cu_error_t* e = pkgError(0x10001, 7, "ZENOR::doTimer", __LINE__, __FILE__, "", kClassPeerNode))
        cu_rel_error_1(e);
      break;
    case kTimerJoin:
      Join();
      break;
    case kTimerLeave:
      Leave(timer->parm2.i);
      break;
    default:
      break;
  }
}
