// The setting of a managed resource's observed states and what each change
// queues for the rules engine.
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/objects/ObjectCore.h"

// `locked` tells the work queue whether the caller holds this resource's lock, so it must match
// the call site. Without a core the report is dropped.
void Resource::queueReport(int selector, bool locked, std::uint32_t parm) {
  ObjectCore* core = objectCore();
  if (core == nullptr) return;
  workparm_t p{};
  p.ms = parm;
  core->queueWork(this, selector, locked, p);
}

void Resource::attributesModified(long mask) {
  setModified(mask);
  queueReport(MODIFY_ATTRIBUTES, false, 0);
}

// Called from setState with its_Lock held and before the new state is stored, so its_ResState
// still holds the state being left, which is what PriorState records.
void Resource::cancelStateTimeOuts(tarn_opstate_t s) {
  ActionFlags& a = its_Act;
  // The cases build on each other: UNKNOWN includes FAILED_OFFLINE, which
  // includes OFFLINE, which includes STUCK_ONLINE.
  switch (s) {
    case TARN_OPSTATE_UNKNOWN:
      if (PriorState != TARN_OPSTATE_UNKNOWN) PriorState = its_ResState.load();
      a.priorReject = false;
      [[fallthrough]];
    case TARN_OPSTATE_FAILED_OFFLINE: {
      ClassInfo* cls = its_pClass.load();
      // Only for application classes does going offline also forget the online order that was
      // sent; for other classes these two flags stay.
      if (cls != nullptr && cls->isApplication()) {
        a.pendingTO = false;
        a.onlineSent = false;
      }
      a.failedSent = false;
      a.maximumTO = false;
      a.retries = 0;
      cancelMaxTO();
      cancelOnlineTO();
      cancelPendingTO();
    }
      [[fallthrough]];
    case TARN_OPSTATE_OFFLINE:
      a.offlineSent = false;
      a.offlineRetries = 0;
      a.resetRetries = 0;
      cancelOfflineTO();
      [[fallthrough]];
    // Entered directly, these two states end only the reset tracking. The offline time-out keeps
    // running, since the resource is not offline yet.
    case TARN_OPSTATE_STUCK_ONLINE:
    case TARN_OPSTATE_PENDING_OFFLINE:
      a.resetRetries = 0;
      a.resetSent = false;
      cancelResetTO();
      break;
    case TARN_OPSTATE_ONLINE:
      a.pendingTO = false;
      a.onlineSent = false;
      a.retries = 0;
      // Without tarnResponse the maximum time-out goes on running although the resource is online.
      if (a.tarnResponse) {
        a.maximumTO = false;
        cancelMaxTO();
      }
      cancelOnlineTO();
      cancelPendingTO();
      a.failedSent = false;
      break;
    case TARN_OPSTATE_PENDING_ONLINE:
      // Restarting the online time-out belongs to the carrying out of
      // actions, which owns the timers; here the pending one ends.
      cancelPendingTO();
      a.failedSent = false;
      break;
    case TARN_OPSTATE_INELIGIBLE:
      cancelMaxTO();
      cancelOnlineTO();
      cancelPendingTO();
      a.pendingTO = false;
      a.onlineSent = false;
      a.retries = 0;
      a.maximumTO = false;
      break;
    default:
      break;
  }
}

void Resource::setState(tarn_opstate_t state) {
  // Bits outside the mask are dropped first. MIXED, or a value beyond INELIGIBLE, then leaves
  // everything unchanged, time-outs included.
  unsigned s = static_cast<unsigned>(state) & TARN_OPSTATE_MASK;
  if (s == TARN_OPSTATE_MIXED || s > TARN_OPSTATE_INELIGIBLE) return;
  auto st = static_cast<tarn_opstate_t>(s);

  // Other constituents of a floating aggregate whose online attempts end;
  // their time-outs are cancelled once this resource's lock is released.
  Resource* floatingAggr = nullptr;
  bool queue = false;
  its_Lock.lock();
  cancelStateTimeOuts(st);
  // The reference keeps the aggregate alive after its_Lock is released. If upRef fails, the step
  // for the other constituents is left out.
  if (st == TARN_OPSTATE_ONLINE && its_pAggr != nullptr && its_pAggr->getType() == RSRC_FLOATING &&
      its_pAggr->upRef(false, true))
    floatingAggr = its_pAggr;
  its_ResState.store(st);
  Node* node = its_pNode.load();
  // A fixed resource reports only once its node has been touched; without a node it does not
  // report at all.
  bool mayReport = !(getType() == RSRC_FIXED && (node == nullptr || !node->isTouched()));
  if (its_Touched.load() && mayReport && !its_StateWork) {
    if (its_Report) {
      // Nothing is queued only if the state was both reported and taken over by the engine.
      // Reported ONLINE with the engine still at OFFLINE queues ONLINE again. its_StateWork allows
      // one report in the queue at a time, until stateReportDone.
      if (!(ReportedState == st && EngineState == st)) {
        its_StateWork = true;
        queue = true;
      }
    } else {
      // While reporting is held back the last report is forgotten, so a known state set after it
      // resumes differs from ReportedState and is queued.
      ReportedState = TARN_OPSTATE_UNKNOWN;
    }
  }
  its_Lock.unlock();

  // A floating resource is online on one node: the other constituents'
  // online attempts end. Their time-outs are cancelled with no resource lock
  // held, so no constituent lock is ever taken inside another's.
  if (floatingAggr != nullptr) {
    // Each constituent is held by a reference from here until its time-outs are cancelled, so it
    // cannot go away once the copied list is deleted.
    std::vector<Resource*> others;
    if (ResBasePtrList* mbrs = floatingAggr->getPtr(MBRS, false, false)) {
      for (ResBase* m : *mbrs)
        if (m != this && m->getKind(true) == RESOURCE && m->upRef(false, true))
          others.push_back(static_cast<Resource*>(m));
      delete mbrs;
    }
    floatingAggr->decRef(false);
    for (Resource* r : others) {
      r->cancelMaxTO();
      r->cancelOnlineTO();
      r->cancelPendingTO();
      r->decRef(false);
    }
  }
  if (queue) queueReport(REPORT_STATE, false, st);
}

// Reading has a side effect: unless noRecord is true, the returned state counts as reported from
// now on.
tarn_opstate_t Resource::getState(bool noRecord) {
  ObjLockUnlessHeld g(its_Lock, false);
  tarn_opstate_t s = its_ResState.load();
  if (!noRecord) ReportedState = s;
  return s;
}

tarn_opstate_t Resource::getReportedState() {
  ObjLockUnlessHeld g(its_Lock, false);
  return ReportedState;
}

tarn_opstate_t Resource::getEngineState() {
  ObjLockUnlessHeld g(its_Lock, false);
  return EngineState;
}

// Returns true when the engine lags behind, with the state to deliver in *state. EngineState is
// already moved on by then, so the caller must deliver it; on false *state is not written.
bool Resource::resumeReporting(tarn_opstate_t* state) {
  ObjLockUnlessHeld g(its_Lock, false);
  its_Report = true;
  const tarn_opstate_t now = its_ResState.load();
  if (!its_Touched.load() || now == EngineState) return false;
  EngineState = now;
  *state = now;
  return true;
}

void Resource::reportedToEngine(tarn_opstate_t state) {
  ObjLockUnlessHeld g(its_Lock, false);
  ReportedState = state;
  EngineState = state;
}

void Resource::moveStateReportedToEngine(const zenor_movestate_t& ms) {
  ObjLockUnlessHeld g(its_Lock, false);
  ReportedMoveState = ms;
}

// Has to follow every queued state report. Until then setState queues no further one and
// setReportedState leaves the state alone.
void Resource::stateReportDone() {
  ObjLockUnlessHeld g(its_Lock, false);
  its_StateWork = false;
}

void Resource::moveStateReportDone() {
  ObjLockUnlessHeld g(its_Lock, false);
  its_MoveStateWork = false;
}

void Resource::setMoveState(std::uint32_t packed, const qn_resource_handle* target) {
  bool queue = false;
  std::uint32_t newState = 0;
  its_Lock.lock();
  Resource* aggr = its_pAggr;
  std::uint32_t next = packed & kMsStateMask;
  // The resource leaves PREPARING before that was reported. With NONE reported and PREPARING
  // current, a plain return to NONE would equal the reported state and go unnoticed; WAS_PREPARING
  // differs and is queued.
  bool cancelledPrepare = ResMoveState.moveState == QN_MOVESTATE_PREPARING &&
                          next != QN_MOVESTATE_PREPARING && ReportedMoveState != ResMoveState;
  bool cleanupAgain = false;
  if (cancelledPrepare) {
    ResMoveState.set(packed, nullptr);
    cleanupAgain = true;
    if (next == QN_MOVESTATE_NONE)
      ResMoveState.setMoveState(QN_MOVESTATE_WAS_PREPARING);
    else if (next == QN_MOVESTATE_FAILED || next == QN_MOVESTATE_UNKNOWN)
      ResMoveState.setMoveState(QN_MOVESTATE_FAILED_IMMED);
  } else {
    ResMoveState.set(packed, target);
    // A failure straight from a reported NONE becomes FAILED_IMMED, which keeps it apart from a
    // failure after a reported move state.
    if (ReportedMoveState.moveState == QN_MOVESTATE_NONE &&
        (next == QN_MOVESTATE_FAILED || next == QN_MOVESTATE_UNKNOWN))
      ResMoveState.setMoveState(QN_MOVESTATE_FAILED_IMMED);
  }
  qn_movestate_t now = ResMoveState.moveState;
  if (now == QN_MOVESTATE_FAILED_IMMED || now == QN_MOVESTATE_FAILED || now == QN_MOVESTATE_WAS_PREPARING ||
      (now == QN_MOVESTATE_NONE && ReportedMoveState.moveState == QN_MOVESTATE_PREPARING))
    cleanupAgain = true;
  if (its_Touched.load() && ReportedMoveState != ResMoveState) {
    // As with the operational state, one report is in the queue at a time. A change during that
    // time updates ResMoveState but queues nothing.
    if (!its_MoveStateWork) {
      its_MoveStateWork = true;
      queue = true;
      newState = now;
    }
  } else {
    ObjectCore* core = objectCore();
    // With nothing to queue, a daemon that is not the master takes the current value as reported.
    if (core == nullptr || !core->isMaster()) ReportedMoveState = ResMoveState;
  }
  its_Lock.unlock();
  // The aggregate was read under the lock but is called after its release, so its lock is not
  // taken inside this one.
  if (cleanupAgain && aggr != nullptr) aggr->setCleanupSent(false);
  if (queue) queueReport(REPORT_MOVESTATE, false, newState);
}

std::uint32_t Resource::getMoveState() {
  ObjLockUnlessHeld g(its_Lock, false);
  return ResMoveState.toInt();
}

zenor_movestate_t Resource::getFullMoveState() {
  ObjLockUnlessHeld g(its_Lock, false);
  return ResMoveState;
}

zenor_movestate_t Resource::getReportedMoveState() {
  ObjLockUnlessHeld g(its_Lock, false);
  return ReportedMoveState;
}

void Resource::setReportedState(tarn_opstate_t engineState, std::uint32_t packedMoveState,
                                tarn_opstate_t newState) {
  ObjLockUnlessHeld g(its_Lock, false);
  // A report still in the queue wins over the incoming values, for each of the two states
  // separately. The state is stored directly and not through setState, so no time-out is cancelled
  // and nothing is queued; UNKNOWN keeps the present one.
  if (!its_StateWork) {
    EngineState = engineState;
    if (newState != TARN_OPSTATE_UNKNOWN) its_ResState.store(newState);
  }
  if (!its_MoveStateWork && packedMoveState != QN_MOVESTATE_IGNORE_NOW &&
      packedMoveState != ReportedMoveState.moveState)
    ReportedMoveState = zenor_movestate_t(packedMoveState);
}

void Resource::setOpQuorumState(std::uint32_t value, bool store) {
  ObjLockUnlessHeld g(its_Lock, false);
  if (store) ResBasedOpQuorumState = value;
  // The value is queued even if it equals the stored one, or with store false is not stored at
  // all. `true` is passed because the guard above holds the lock.
  if (its_Touched.load() && its_Report) queueReport(REPORT_RSRC_OPQUORUM_STATE, true, value);
}

std::uint32_t Resource::getOpQuorumState() {
  ObjLockUnlessHeld g(its_Lock, false);
  return ResBasedOpQuorumState;
}

void Resource::setHealthState(std::uint32_t value, bool store) {
  {
    ObjLockUnlessHeld g(its_Lock, false);
    if (store) ResHealthState = value;
    if (its_Touched.load() && its_Report) queueReport(REPORT_RSRC_HEALTH_STATE, true, value);
  }
  // An action that reports progress is not stuck: its time-outs start
  // again (the keeper of the time-outs owns them; it takes no resource
  // lock).
  if (value != kHealthInProgress) return;
  // Comes after the lock scope has closed. Without a registered keeper there is nothing to
  // restart.
  if (ResourceTimeOuts* keeper = resourceTimeOuts()) {
    for (RESOURCE_TO kind : {ONLINE_TO, OFFLINE_TO, RESET_TO}) keeper->restart(this, kind);
  }
}

std::uint32_t Resource::getHealthState() {
  ObjLockUnlessHeld g(its_Lock, false);
  return ResHealthState;
}

Resource::ActionFlags Resource::getActionFlags() {
  ObjLockUnlessHeld g(its_Lock, false);
  return its_Act;
}

// Replaces the whole set, retry counters included, so a caller that changes one flag starts from
// the copy getActionFlags returns.
void Resource::setActionFlags(const ActionFlags& f) {
  ObjLockUnlessHeld g(its_Lock, false);
  its_Act = f;
}
