// TestRcp: one simulated "Quor.Test" resource on this node.
//
// Online makes it pending online and, TimeToStart seconds later (on the
// framework's scheduler, qn::clock()), online; offline of an online
// resource makes it pending offline and offline after TimeToStop; reset
// makes it offline at once. ForceOpState and ForceMoveState set the states
// directly; ForceOpState 3 marks the resource failed, which refuses online
// and offline. Aggregates (ResourceType 1 or 2) run the move actions and,
// while their MoveState is monitored, watch their constituents' OpState.
//
// Serialisation: every field of a resource is guarded by its own lock
// (one per resource), which the command threads, the scheduler thread and
// the event callbacks take. A timed step carries the sequence number of
// the scheduling that made it; scheduling a start or stop cancels the
// pending start and stop, and scheduling a move step the pending move
// steps, so a step that was replaced or cancelled (also one already
// running and waiting for the lock) does nothing. State changes are
// published (the control point's event sink) under the resource's lock,
// so watchers see them in the order they happened. Lock order: a
// constituent's lock before its aggregate's; no lock of a resource is held
// while it calls the event registrar.
//
// Destruction waits for timed steps already running and cancels the rest,
// and ends the aggregate's event registration.
//
// Aggregates: one node acts for an aggregate (the group leader); its state
// changes are kept in the class's group (PimdalGroupView), so the next
// owner goes on from them. Online, offline and reset of an aggregate on a
// node that does not lead the class's group (not a member, or another
// member leads) are refused, never answered as done: moxad sends an
// aggregate's command to the manager of the node in its handle, and only
// the leader's change is listed and kept. The refusal names the leader's
// node (TN_E_RUNS_ON_NODE with its number), and moxad sends the command
// there once; with no leader known it is a plain refusal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <moxa_rmf/RMRcp.h>
#include <moxa_rmf/RMSchedule.h>
#include <qn/mutex.h>

#include "pimdal/PimdalSeams.h"

namespace pimdal {

class TestRccp;
class TestRcp;

// Bits of the packed MoveState.
inline constexpr std::uint32_t kMoveStateMask = 0x3ffu;
inline constexpr std::uint32_t kMoveIneligible = 0x4000u;
inline constexpr std::uint32_t kMoveDirty = 0x8000u;

// The aggregate's callback for its constituents' OpState events.
class RMOpEventCallback : public PimdalEventCallback {
 public:
  explicit RMOpEventCallback(TestRcp* rcp) : pItsRcp(rcp) {}
  int handleCallback(const PimdalEvent& event) override;

 private:
  TestRcp* const pItsRcp;
};

// Turns a registration answer into the caller's error (98344) or id.
class RMOpRegResponse {
 public:
  RMOpRegResponse(cu_error_t** error, std::uint64_t* id) : ppItsError(error), pItsId(id) {}
  void processResponse(const PimdalRegResult& result);

 private:
  cu_error_t** ppItsError;
  std::uint64_t* pItsId;
};
class RMOpUnregResponse {
 public:
  explicit RMOpUnregResponse(cu_error_t** error) : ppItsError(error) {}
  void processResponse(const PimdalRegResult& result);

 private:
  cu_error_t** ppItsError;
};

class TestRcp : public moxa_rmf2v::RMAgRcp {
 public:
  TestRcp(const qn_resource_handle* handle, TestRccp* rccp, const qn_resource_handle* aggregate,
          std::uint64_t nodeId, std::uint32_t resourceType, std::uint32_t timeToStart,
          std::uint32_t timeToStop, std::uint32_t writeToSyslog, std::uint32_t moveTime,
          std::uint32_t moveFail, const char* name, std::uint32_t variety);
  ~TestRcp() override;

  void validateSetResourceParms(const rm_attribute_value* values, cu_error_t** errors,
                                std::uint32_t count) override;
  void invokeAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                    const qn_structured_data* input) override;
  void startMonitoring(rm_attribute_id_t id, std::uint32_t interval) override;
  void stopMonitoring(rm_attribute_id_t id) override;
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                moxa_rmf2v::RMAttributeValueResponse* response) override;
  void chgResourceApplied(const rm_attribute_value* values, std::uint32_t count,
                          const qn_structured_data* options) override;
  void chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                            const qn_structured_data* options) override;
  void doOnline(const qn_resource_handle* supporters, std::uint32_t supporterCount) override;
  void doOffline() override;
  void doReset() override;

  // keepFlags: the actions' and timed steps' form (only bits 0..9 change,
  // nothing happens when they are the same); without: ForceMoveState's.
  void setMoveState(std::uint32_t state, bool keepFlags);
  std::uint32_t getMoveState() const;
  // The node list of MoveState (made when READY was entered).
  std::vector<std::uint64_t> getMoveNodes() const;
  // Takes over an aggregate in the state its former owner left it in (a
  // start or stop it left pending runs again here).
  void adoptOpState(std::uint32_t opState);
  void setOpQuorumState(std::uint32_t value);
  std::uint32_t getOpQuorumState() const;
  bool isFailed() const;
  std::string getName() const;
  std::string getLocalizedName() const;
  // Timed steps still scheduled (tests and diagnostics).
  int pendingSteps() const;

  // A constituent's event (RMOpEventCallback).
  void constituentEvent(const PimdalEvent& event);

 private:
  enum Step : int { kStart, kStop, kPrepare, kComplete, kCancel, kCleanup, kStepCount };
  struct Pending {
    moxa_rmf2v::RMOperationHandle handle = nullptr;
    std::uint64_t seq = 0;
    void* ticket = nullptr;
  };
  struct Ticket;
  static void runTicket(void* arg);
  friend void stubStartCmd(void*);
  friend void stubStopCmd(void*);
  friend void stubPrepareCmd(void*);
  friend void stubCompleteCmd(void*);
  friend void stubCancelCmd(void*);
  friend void stubCleanupCmd(void*);

  void schedule(Step step, std::uint32_t seconds) QN_REQUIRES(mu_);
  void cancel(Step step) QN_REQUIRES(mu_);
  void runStep(Step step, std::uint64_t seq) QN_EXCLUDES(mu_);
  void StartCmd() QN_REQUIRES(mu_);
  void StopCmd() QN_REQUIRES(mu_);
  void PrepareCmd() QN_REQUIRES(mu_);
  void CompleteCmd() QN_REQUIRES(mu_);
  void CancelCmd() QN_REQUIRES(mu_);
  void CleanupCmd() QN_REQUIRES(mu_);
  void changeOpState(tarn_opstate_t state) QN_REQUIRES(mu_);
  void setMoveStateLocked(std::uint32_t state, bool keepFlags) QN_REQUIRES(mu_);
  void publishDyn(rm_attribute_id_t id) QN_REQUIRES(mu_);
  bool makeDynValue(rm_attribute_id_t id, rm_attribute_value* out) QN_REQUIRES(mu_);
  void logEntry(int index, const char* file, int line) QN_REQUIRES(mu_);
  void logForced(int index, std::uint32_t value, const char* file, int line) QN_REQUIRES(mu_);
  void refuseAction(moxa_rmf2v::RMActionResponse* response, std::int32_t errorId, int msgNum);
  std::uint64_t actionTarget();
  bool isAggregate() const;
  // An aggregate on a node that does not own it (see above).
  bool cannotActHere() const;
  cu_error_t* notOwnerError(const char* fn) const;

  TestRccp* const rccp_;
  const PimdalServices services_;
  mutable qn::Mutex mu_;
  std::condition_variable idle_;  // a timed step ended

  std::uint32_t itsConfigChangedState QN_GUARDED_BY(mu_) = 0;
  std::uint32_t itsTimeToStart QN_GUARDED_BY(mu_);
  std::uint32_t itsTimeToStop QN_GUARDED_BY(mu_);
  std::uint32_t itsWriteToSyslog QN_GUARDED_BY(mu_);
  std::uint32_t itsMoveTime QN_GUARDED_BY(mu_);
  std::uint32_t itsMoveFail QN_GUARDED_BY(mu_);
  std::uint32_t itsOpQuorumState QN_GUARDED_BY(mu_) = 0;
  std::string pItsName;           // set by the constructor only
  std::string pItsLocalizedName;  // set by the constructor only
  Pending pending_[kStepCount] QN_GUARDED_BY(mu_);
  std::uint64_t nextSeq_ QN_GUARDED_BY(mu_) = 1;
  int inFlight_ QN_GUARDED_BY(mu_) = 0;  // steps scheduled and not yet ended or removed
  bool isIneligible QN_GUARDED_BY(mu_) = false;
  bool isDirty QN_GUARDED_BY(mu_) = false;
  bool isFailed_ QN_GUARDED_BY(mu_) = false;
  std::uint32_t itsMovePacked QN_GUARDED_BY(mu_) = 0;
  std::vector<std::uint64_t> itsMoveNodes QN_GUARDED_BY(mu_);
  std::map<std::uint64_t, std::uint32_t> onlinenodes QN_GUARDED_BY(mu_);

  // The aggregate's registration; changed by the monitoring calls only,
  // which the framework serialises per resource (regMu_ keeps it safe).
  qn::Mutex regMu_;
  std::shared_ptr<RMOpEventCallback> pItsEventCb QN_GUARDED_BY(regMu_);
  std::uint64_t itsRegistrationId QN_GUARDED_BY(regMu_) = 0;
  bool registered_ QN_GUARDED_BY(regMu_) = false;
};

void stubStartCmd(void* ticket);
void stubStopCmd(void* ticket);
void stubPrepareCmd(void* ticket);
void stubCompleteCmd(void* ticket);
void stubCancelCmd(void* ticket);
void stubCleanupCmd(void* ticket);

}  // namespace pimdal
