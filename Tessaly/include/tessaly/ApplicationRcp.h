// ApplicationRcp: the resource control point of one application. On the
// node that owns the resource it keeps copies of the attributes the command
// runner needs (commands, users, periods, RunCommandsSync, the node lists,
// the command environment) and the move state; the commit step of a change
// keeps those copies current.
//
// Locks: every field below is written and read under the resource's lock
// (lockRcp, recursive); the accessors take it themselves and hand out
// copies, so a caller never holds a reference into the control point.
// Lifetime: made by ApplicationRccp::createRCP, destroyed by the framework.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <moxa_base/SimpleWorker.h>
#include <moxa_rmf/RMRcp.h>
#include <moxa_rmf/RMRcpList_MT.h>
#include <moxa_rmf/RMSchedule.h>

#include <tarn/tn.h>

#include "tessaly/ExecEnv.h"

namespace tessaly {

class ApplicationRccp;
class LclCommand;
class CCommandList_MT;

// Operation codes of runCommand (also the work reasons of the blocks).
enum CommandOp : int {
  kOpNone = 0,
  kOpStart = 1,
  kOpStop = 2,
  kOpReset = 3,
  kOpMovePrepare = 4,
  kOpMoveComplete = 5,
  kOpMoveCancel = 6,
  kOpCleanup = 7,
};
enum SetupGuardMode : int { SETUP_GUARD_COMMAND = 0, SETUP_GUARD_MONITOR = 1, SETUP_GUARD_CLEANUP = 2 };

// Move states (the low ten bits of the packed word) and the flag bits.
enum : std::uint32_t {
  kMoveNone = 0,
  kMovePreparing = 1,
  kMoveFailed = 3,
  kMoveStateKeep = 1000,  // setMoveState with force: keep the state, re-pack the flags
  kMoveStateMask = 0x3ff,
  kMoveHasPrepare = 0x400,
  kMoveHasComplete = 0x800,
  kMoveHasCancel = 0x1000,
  kMoveHasCleanup = 0x2000,
  kMoveIneligible = 0x4000,
  kMoveDirty = 0x8000,
};

// The values a control point is built from (createRCP picks them).
struct ApplicationRcpValues {
  std::uint64_t nodeId = 0;
  qn_resource_handle aggregate{};
  std::uint32_t resourceType = 0;
  std::uint32_t variety = 0;
  std::string name;
  std::string monitorCommand, userName, monitorUserName, healthCommand;
  std::string instanceName, instanceLocation;
  std::string movePrepareCommand, moveCompleteCommand, moveCancelCommand, cleanupCommand;
  std::string processCommandString;
  std::uint32_t monitorPeriod = 5, monitorTimeout = 5, healthPeriod = 10, healthTimeout = 5;
  std::uint32_t cleanupTimeout = 10, runSync = 1, protectionMode = 0, reregistrationPeriod = 0;
  std::vector<std::uint64_t> nodeIds;
  std::vector<std::string> cleanupNodeList;
  bool initializing = false;
};

// What the command runner and the checks read of a resource, copied.
struct ApplicationRcpSnapshot {
  std::string name;
  std::string monitorCommand, userName, monitorUserName, healthCommand, processCommandString;
  std::string movePrepareCommand, moveCompleteCommand, moveCancelCommand, cleanupCommand;
  std::uint16_t monitorPeriod = 0, monitorTimeout = 0, healthPeriod = 0, healthTimeout = 0;
  std::uint16_t reregistrationPeriod = 0;
  std::uint32_t runSync = 0;
  std::vector<std::uint64_t> nodeIds;
  std::vector<std::string> cleanupNodeList;
  ExecEnv env;
  std::uint32_t moveState = 0;
  std::uint32_t healthState = 0;
  std::uint8_t monitorMode = 0;
  bool isIneligible = false;
};

// The HealthState an event of a constituent carries: the first attribute
// "HealthState" (u32) of an event without error; false when there is none.
bool healthStateOfEvent(const tn_event_2_t* event, std::uint32_t* state);

class ApplicationRcp : public moxa_rmf2v::RMAgRcp {
 public:
  ApplicationRcp(const qn_resource_handle* handle, ApplicationRccp* rccp, const ApplicationRcpValues& values);
  ~ApplicationRcp() override;

  // The change check: per value, null or the refusal (ResetState and
  // MonitorCommand are only checked here; they take effect at commit).
  void validateSetResourceParms(const rm_attribute_value* values, cu_error_t** errors,
                                std::uint32_t count) override;
  // The user and command checks of a change, where the resource is local.
  void chgResourceApplied(const rm_attribute_value* values, std::uint32_t count,
                          const qn_structured_data* options) override;
  // Takes the committed values into the control point, under its lock.
  void chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                            const qn_structured_data* options) override;
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                moxa_rmf2v::RMAttributeValueResponse* response) override;

  // Routing: the node a change or action of this resource must run on (0:
  // here). An aggregate's is the group leader; a fixed resource's its own
  // node while that node is a member of the class's group. When the owning
  // node is down the work stays here and `*downNode` (may be null) gets
  // that node's name. Without a version-update object everything runs here.
  std::uint64_t actionTarget(std::string* downNode);
  // A change asked on a node that does not own the resource is redirected
  // to the owner (its checks run where the resource is local).
  void setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response, const rm_attribute_value* values,
                          std::uint32_t count) override;
  // The resource actions: redirected to the owner (see actionTarget), else
  // carried out here; the response is answered and completed, except when
  // redirected.
  void invokeAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                    const qn_structured_data* input) override;
  // The move steps; each answers false (invokeAction answers the action).
  // movePrepare on the local node sets PREPARING and starts the
  // MovePrepareCommand through the command worker (after the command under
  // way, if any); moveComplete and
  // moveCancel set the move state to NONE.
  bool movePrepare(moxa_rmf2v::RMActionResponse* response, bool local);
  bool moveComplete(moxa_rmf2v::RMActionResponse* response, bool local);
  bool moveCancel(moxa_rmf2v::RMActionResponse* response, bool local);

  ApplicationRcpSnapshot snapshot();
  std::string getName();
  std::uint32_t getMoveState();
  std::uint32_t getRunSync();
  std::uint32_t getHealthState();
  // Stores the packed move state and reports MoveState. With `force` and
  // kMoveStateKeep the current state is kept and only the flags re-packed;
  // without `force` an unchanged word is not reported again.
  void setMoveState(std::uint32_t state, const qn_resource_handle* target, bool force);
  // Stores and reports a changed HealthState; 0 also removes the message.
  void setHealthState(std::uint32_t state);
  // Null or empty removes the message; an equal text changes nothing.
  void setHealthMessage(const char* text);
  std::string getHealthMessage();
  // The event action's health update: the severity of `eventText` raises
  // the HealthState (never lowers it); the clearing event sets 256.
  void applyHealthEvent(const char* eventText);
  // An event of the aggregate's registration on its constituents: the
  // HealthState it carries becomes the aggregate's (the constituent that
  // changed last decides).
  void applyConstituentHealthEvent(const tn_event_2_t* event);
  ApplicationRccp* getApplicationRccp() const { return rccp_; }

  // The framework's online, offline and reset: each only queues work for
  // the class's command worker (or answers at once). Work for one resource
  // runs one block at a time, so its start and stop never overlap.
  void doOnline(const qn_resource_handle* supporters, std::uint32_t supporterCount) override;
  void doOffline() override;
  void doReset() override;
  // The Cleanup action's work; always false (the action answers).
  bool cleanup(moxa_rmf2v::RMActionResponse* response, const qn_resource_handle* supporter);
  // Runs the command of `op` (on a worker thread).
  void runCommand(int op, int flags, const qn_resource_handle* supporters, std::uint32_t numSupporters);
  // Ends of asynchronous runs (from LclCommand, or the kill guard).
  void commandComplete(int exitStatus);
  void cleanupComplete(int exitStatus, LclCommand* command);
  // Ends of monitor and health runs; routed here by LclCommand. With a
  // command the run's timing decides (no pending time-out: the run timed
  // out); without one `exitStatus` is a result given directly (a process
  // check, a held-off run, a test) and is taken as it is.
  virtual void monitorComplete(int exitStatus, LclCommand* command);
  virtual void healthComplete(int exitStatus, LclCommand* command);

  // Monitoring of OpState (0) and HealthState (3): the framework's start
  // and stop. Any other id is answered at once.
  void startMonitoring(rm_attribute_id_t id, std::uint32_t interval) override;
  void stopMonitoring(rm_attribute_id_t id) override;
  // One periodic monitor run ("Monitor", the class's monitor scheduler).
  void runMonitor();
  // One health run ("Health", the framework scheduler); only while online
  // and HealthState is monitored.
  void runHealth();
  // Asks for a health run now (HealthState monitored on this node).
  void refreshHealthState();
  // The expiries of a monitor or health run (framework scheduler).
  void monitorTimedOut();
  void healthTimedOut();
  // A waiting monitor run on the caller's thread, for a resource whose
  // OpState is not monitored; throws what the run throws.
  void runMonitorWait(std::uint32_t* state);
  // Waits for the end of the monitor run under way (none: at once).
  void waitMonitor();
  // Waits for the end of the health run under way (none: at once).
  void waitHealth();
  // Under the lock: flags a re-check when a run is in flight; the flag.
  bool immMonitoringScheduled();
  // Under the lock: the flag, cleared.
  bool immMonitoringIsScheduled();
  // Under the lock: whether fewer than `n` runs were counted; counts one
  // down when any is counted.
  bool decInstances(int n);
  // The end of the current monitor cycle := now + `seconds` (and one more
  // run counted).
  void touchTimeStamp(std::uint32_t seconds);
  void incInstances(std::uint32_t seconds);
  int getMonitorInstances();
  std::uint32_t getMonitorFailureCount();
  // What the next monitor run exports as AX_MONITOR_TIMEOUT_COUNT.
  std::string getMonitorTimeoutCountEnv();
  // Keeps `block` as the held-back block (displacing an older one).
  void setScheduledWorkBlock(SimpleWorkBlock* block);
  // Takes the held-back block out (null when none).
  SimpleWorkBlock* takeScheduledWorkBlock();
  // While an action command (start, stop, reset, move) runs, or earlier
  // work still waits for its turn, keeps `block` behind it and answers
  // true; false when `block` may run now. Kept blocks run one at a time in
  // the order they came: the end of an asynchronous run, or the end of a
  // block's work that left no command running (a synchronous run, no
  // command, a failure), queues the next one (handOnWaitingWork).
  bool waitForActionRun(SimpleWorkBlock* block);
  // The end of a block's work: when no action command runs and no kept
  // block is on its way to the worker, queues the next kept one.
  void handOnWaitingWork();
  // Called as a block begins its work: a kept block has reached the worker.
  void beginBlockWork(SimpleWorkBlock* block);
  // 0: an immediate result; the current wall time in seconds: the
  // lost-monitor check (a monitor cycle over by 5 s and no run counted
  // logs template 16 and runs the monitor now).
  void refreshOpState(std::uint64_t seconds);
  // The watcher's visit of a local resource: a shutdown newly seen sets
  // HealthState 31, its end (the daemon was shutting down) sets 5; then,
  // with OpState monitored, the lost-monitor check at wall time `now`.
  void checkConstituentsMonitor(bool shutdownSeen, bool wasShuttingDown, std::uint64_t now);
  // The monitor filter: applies `state` unless a request under way says
  // the result is stale.
  void setMonitorOpState(std::uint32_t state);
  // Work blocks taken out by monitorComplete run at once (tests).

  // Time-outs and kill guards.
  void commandTimedOut(int nolog);
  void cleanupTimedOut(int nolog);
  void stuckTimedOut();
  // The removal of the resource: its commands are killed at once (a later
  // expiry would find the resource deleted and do nothing).
  void endRunsForRemoval();
  void setupGuard(SetupGuardMode mode);
  void cmdKillTimedOut();
  void cleanupKillTimedOut();

  // RegisterPID: with the current token, stores the pid and applies the
  // given states (all bits set: not given); a wrong token changes nothing
  // and is answered with message 57. The error is the caller's.
  cu_error_t* registerPID(const qn_resource_handle* token, std::uint32_t pid, std::uint32_t opState,
                          std::uint32_t moveState, std::uint32_t opQuorumState, std::uint32_t healthState);
  // The process check (ProcessCommandString; the process of UserName):
  // false when it does not apply (no string, or RunCommandsSync bit 0x20
  // before the first monitor run of a resource made while the class
  // started). With bit 0x20 it asks for the registered pid (none: offline;
  // gone: offline and RegisteredPID cleared), else for the string. `*final`
  // tells whether a monitor run takes the result alone: always without bit
  // 0x40, with it only offline, failed offline and ineligible.
  bool checkProcess(std::uint32_t runSync, std::uint32_t* result, bool* final);
  std::uint32_t getCurrentPID();
  qn_resource_handle getSecurityToken();
  void generateNewKey();
  std::string securityTokenText();
  int getOpRunning();
  int getCleanupOpRunning();
  std::uint8_t getMonitorMode();
  void setMonitorMode(std::uint8_t mode);
  void setOpRunningForTest(int op);
  // Work blocks of this resource that are queued or held back.
  int getQueuedWork() const { return queuedWork_.load(); }
  // Whether work is held back for the monitor's next result.
  bool hasHeldBackWork();
  void addQueuedWork(int d) { queuedWork_ += d; }

 private:
  friend struct CommandRunAccess;
  // Reads a stored attribute of this resource (text or u32).
  std::string readText(rm_attribute_id_t id);
  std::uint32_t readU32(rm_attribute_id_t id, std::uint32_t dflt, bool* ok = nullptr);
  void queueWork(int reason, const qn_resource_handle* supporter);
  // Queues a block that waited for the end of an action run (null: none).
  void runWaitingWork(SimpleWorkBlock* block);
  // The next kept block when it may go to the worker now (no action command
  // runs, none is on its way), marked as handed on; null otherwise. Under
  // lockRcp().
  SimpleWorkBlock* takeNextWaitingLocked();
  // Parks `command` (killed) in the class's table of killed commands.
  void parkKilled(LclCommand* command);
  void removeOp(moxa_rmf2v::RMOperationHandle& op);
  moxa_rmf2v::RMSchedule* scheduler();
  // Cancels every operation and parks every command of the resource.
  void retireRuns();
  bool retireRunsOnce();
  enum class MonitorEnd { kRun, kDirect, kFailed };
  void finishMonitor(int exitStatus, LclCommand* command, MonitorEnd how);
  // Schedules "Monitor" on the class's monitor scheduler (or "Health" on
  // the framework's) `seconds` from now, in place of a pending one.
  void scheduleMonitor(std::uint32_t seconds);
  void scheduleHealth(std::uint32_t seconds);
  void startHealthMonitoring();
  void stopHealthMonitoring();
  // An aggregate's HealthState follows its constituents' events.
  void startAggregateHealth();
  void stopAggregateHealth();
  // No event reaches this object any more (its destruction).
  void dropHealthEvents();
  // Starts one health run on the kept command object; throws when the
  // command is unusable or cannot be started.
  void startHealthRun();
  // Starts one asynchronous monitor run with the RunCommandsSync value the
  // caller has just read; false (nothing started) when the monitor command
  // is unusable. Throws the runner's failure.
  bool startMonitorRun(std::uint32_t runSync);
  // Kills, waits for and deletes a command field's object (not under the
  // lock: its end takes the lock).
  void dropCommand(LclCommand*& field);

  // The acts of ResetState (commit step only).
  void applyResetState(std::uint32_t value);
  std::uint32_t packMoveState(std::uint32_t state) const;
  void reportMoveState();

  ApplicationRccp* const rccp_;
  const std::shared_ptr<moxa_rmf2v::RMRcpList_MT> localTable_;
  // Shared, so that a resource that outlives the class can still take its
  // operation off.
  const std::shared_ptr<moxa_rmf2v::RMSchedule> monitorScheduler_;
  // Guarded by lockRcp().
  std::string pItsName;
  std::string pItsMonitorCommand, pItsUserName, pItsMonitorUserName, pItsHealthCommand;
  std::string pItsProcessCommandString;
  std::string pItsMovePrepareCommand, pItsMoveCompleteCommand, pItsMoveCancelCommand, pItsCleanupCommand;
  std::uint16_t itsMonitorPeriod = 0, itsMonitorTimeout = 0, itsHealthPeriod = 0, itsHealthTimeout = 0;
  std::uint16_t itsReregistrationPeriod = 0;
  std::uint32_t itsRunSync = 0;
  std::vector<std::uint64_t> pItsNodeIds;
  std::vector<std::string> pItsCleanupNodeList;
  ExecEnv pItsExecEnv;
  std::uint32_t itsMoveState = 0;
  std::vector<std::uint64_t> pMoveFromNodeArray;
  qn_resource_handle itsMoveTarget{};
  std::uint32_t itsHealthState = 0;
  std::string itsHealthMessage;
  std::uint8_t itsMonitorMode = 0;
  std::uint32_t itsCurrentPID = 0;
  bool isIneligible = false;
  bool isDirty = true;
  bool initializing = false;
  // The command-run state; guarded by lockRcp().
  int itsOpRunning = 0;
  int itsCleanupOpRunning = 0;
  LclCommand* pItsActCCommand = nullptr;
  LclCommand* pItsCleanupCCommand = nullptr;
  moxa_rmf2v::RMOperationHandle pItsTimeoutOp = nullptr;
  moxa_rmf2v::RMOperationHandle pItsCleanupTimeoutOp = nullptr;
  moxa_rmf2v::RMOperationHandle pItsCmdKillTimeoutOp = nullptr;
  moxa_rmf2v::RMOperationHandle pItsCleanupKillTimeoutOp = nullptr;
  moxa_rmf2v::RMOperationHandle pItsStuckOp = nullptr;
  SimpleWorkBlock* pItsScheduledWorkBlock = nullptr;
  std::deque<SimpleWorkBlock*> itsWaitingWork;
  // A kept block was queued on the worker and has not begun its work yet.
  bool itsHandOnInFlight = false;
  std::uint32_t itsSecurityToken[5] = {};
  // Set by the first generateNewKey: until a start command was given a
  // token, no process may register (the all-zero token is known to all).
  bool itsTokenIssued = false;
  qn_resource_handle movePrepareSupportingRH{};
  bool itsIgnoreNextMonitorRun = false;
  std::uint32_t itsMonitorFailureCountCurr = 0;
  // Monitor and health runs; guarded by lockRcp().
  LclCommand* pItsMonCCommand = nullptr;
  LclCommand* pItsHealthCCommand = nullptr;
  moxa_rmf2v::RMOperationHandle pItsMonTimeoutOp = nullptr;
  moxa_rmf2v::RMOperationHandle pItsMonitorOp = nullptr;
  moxa_rmf2v::RMOperationHandle pItsMonKillTimeoutOp = nullptr;
  moxa_rmf2v::RMOperationHandle pItsHealthOp = nullptr;
  moxa_rmf2v::RMOperationHandle pItsHealthTimeoutOp = nullptr;
  bool itsMonitorStopping = false;  // stopMonitoring(0) under way: nothing new starts
  bool itsHealthStopping = false;
  // The aggregate's health registration: where its events go (cleared
  // before this object goes, so a late event reaches nothing) and its id.
  struct HealthEventTarget;
  std::shared_ptr<HealthEventTarget> pItsEventCb;
  std::uint64_t itsRegistrationId = 0;
  bool itsStartMonPending = false;
  bool itsStartHealthPending = false;
  bool itsImmediateMonitoring = false;
  int itsMonitorInstances = 0;
  std::uint64_t itsLastMonitorRun = 0;  // wall seconds
  std::atomic<int> queuedWork_{0};
  const std::shared_ptr<CCommandList_MT> killedTable_;
  const std::shared_ptr<CCommandList_MT> blockedTable_;
  const std::shared_ptr<CCommandList_MT> doneTable_;
};

}  // namespace tessaly
