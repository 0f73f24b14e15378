// The health command loop of an application resource: the start and stop
// of HealthState monitoring, the "Health" runs on the framework scheduler,
// their expiry ("HealthTimeout") and their end.
//
// A health run is never waited for by anyone holding the resource's lock:
// the run's end takes that lock. Whoever wants a run while one is under way
// (the monitor seeing the resource come online, a refresh) schedules
// "Health", and a "Health" that finds the previous run still going leaves
// it alone; that run's end schedules the next one.
#include <exception>
#include <string>

#include <cu_handle.h>
#include <moxa_base/CTraceManager.h>

#include "ApplicationRunParts.h"
#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/LclCommand.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace {

constexpr std::uint32_t kTpHealth = kTpClassFirst + 54;
constexpr std::uint32_t kHealthUnknown = 256;

// Passes exactly one string argument, so a format may hold at most one %s.
void trace(const char* format, const char* a = "") {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpHealth, format, a);
}

ApplicationRcp* rcpOf(void* arg) { return static_cast<ApplicationRcp*>(arg); }

void stubRunHealth(void* arg) {
  if (!rcpOf(arg)->isDeleted()) rcpOf(arg)->runHealth();
}
void stubHealthTimeout(void* arg) {
  if (!rcpOf(arg)->isDeleted()) rcpOf(arg)->healthTimedOut();
}

}  // namespace

// Replaces the queued "Health" operation instead of adding a second one. If the next run is due in
// 60 seconds and a refresh asks for 0, the 60-second entry is removed and the immediate one takes
// its place. Does nothing while monitoring is stopping or before the command object exists.
void ApplicationRcp::scheduleHealth(std::uint32_t seconds) {
  moxa_rmf2v::RMRcpLock lk(this);
  if (itsHealthStopping || pItsHealthCCommand == nullptr) return;
  removeOp(pItsHealthOp);
  pItsHealthOp = addOp(scheduler(), "Health", stubRunHealth, this, seconds);
}

// Start is answered at once for a remote resource, a missing command or a resource that is not
// online. Otherwise the answer is left to healthComplete, which sends it with the first run's
// result.
void ApplicationRcp::startHealthMonitoring() {
  if (cu_rsrc_is_fixed_1(getResourceHandle()) == 0) {
    startAggregateHealth();
    return;
  }
  if (!isLocal()) {
    // Another node's resource: its own node runs its health command.
    startMonitoringComplete(kDynHealthState, nullptr);
    return;
  }
  bool hasCommand;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    // Undoes an earlier stop; while the flag is set, scheduleHealth and startHealthRun both return
    // without doing anything.
    itsHealthStopping = false;
    if (pItsHealthCCommand == nullptr) {
      pItsHealthCCommand =
          new LclCommand(moxa_base::CCommand::kNewProcessGroup, this, LclCommand::kUseHealth);
      pItsHealthCCommand->setBlockedTable(blockedTable_);
    }
    hasCommand = !pItsHealthCommand.empty();
  }
  if (!hasCommand || getOpState() != TARN_OPSTATE_ONLINE) {
    startMonitoringComplete(kDynHealthState, nullptr);
    return;
  }
  {
    moxa_rmf2v::RMRcpLock lk(this);
    // Set before the run is started, since the run may end before startHealthRun returns and
    // healthComplete must then find the flag.
    itsStartHealthPending = true;
  }
  try {
    startHealthRun();
  } catch (const std::exception& e) {
    trace("ApplicationRcp::startMonitoring(HealthState) %s", e.what());
    {
      moxa_rmf2v::RMRcpLock lk(this);
      // No run will answer this start, so the flag is withdrawn and the answer is sent from here.
      itsStartHealthPending = false;
    }
    setHealthState(kHealthUnknown);
    rm_attribute_value v{};
    v.rm_attribute_id = kDynHealthState;
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = 1;
    startMonitoringComplete(&v, nullptr, 1);
  }
}

void ApplicationRcp::stopHealthMonitoring() {
  if (cu_rsrc_is_fixed_1(getResourceHandle()) == 0) {
    stopAggregateHealth();
    return;
  }
  if (isLocal()) {
    {
      moxa_rmf2v::RMRcpLock lk(this);
      // Set before the command is dropped, so a run that ends meanwhile cannot queue another
      // through scheduleHealth.
      itsHealthStopping = true;
      removeOp(pItsHealthOp);
      removeOp(pItsHealthTimeoutOp);
    }
    // Done between the two locked sections, because the end of a run takes the resource's lock.
    dropCommand(pItsHealthCCommand);
    moxa_rmf2v::RMRcpLock lk(this);
    removeOp(pItsHealthOp);
    itsStartHealthPending = false;
  }
  stopMonitoringComplete(kDynHealthState, nullptr);
}

// Copies the settings under the lock, checks user and command without it, then locks again to arm
// the timeout. An exception from the checks therefore leaves before a timeout is armed or a
// reservation taken. The monitor user name wins over the general user name when it is not empty.
void ApplicationRcp::startHealthRun() {
  std::string line, user;
  std::uint32_t timeout;
  LclCommand* cmd;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    line = pItsHealthCommand;
    user = pItsMonitorUserName.empty() ? pItsUserName : pItsMonitorUserName;
    timeout = itsHealthTimeout;
    cmd = pItsHealthCCommand;
  }
  UserInfo who;
  ApplicationRccp::getUserInfo(user.c_str(), &who);
  ApplicationRccp::checkCommand(line.c_str(), who.name.c_str(), &who, "HealthCommand", true, true);
  const std::uint32_t runSync = readU32(kAttrRunCommandsSync, 0);
  std::unique_ptr<EnvBlock> env;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    // The lock was free during the checks, so a stop may have come in or the command object may
    // have been replaced; the run is then given up.
    if (cmd == nullptr || cmd != pItsHealthCCommand || itsHealthStopping) return;
    removeOp(pItsHealthTimeoutOp);
    pItsHealthTimeoutOp = addOp(scheduler(), "HealthTimeout", stubHealthTimeout, this, timeout);
    // Bit 0x8 alone decides this: a runSync of 12 sets it, a runSync of 7 does not.
    cmd->setStopFirst((runSync & 0x8) != 0);
    env = std::make_unique<EnvBlock>(pItsExecEnv);
  }
  // Taken before the command starts, because the run's end may come at any moment after that and
  // gives a reservation back.
  reserve();  // given back by the run's end
  try {
    runCaptured(cmd, line, *env, user, runSync);
  } catch (...) {
    unreserve();
    throw;
  }
}

// Both conditions are tested again here because monitoring or the online state may have changed
// since the operation was queued.
void ApplicationRcp::runHealth() {
  if (!testMonitoringFlag(kDynHealthState) || getOpState() != TARN_OPSTATE_ONLINE) return;
  std::uint32_t period;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    if (pItsHealthCCommand == nullptr || itsHealthStopping) return;
    if (!pItsHealthCCommand->isComplete()) {
      trace("ApplicationRcp::runHealth - health command of %s still running", pItsName.c_str());
      return;
    }
    pItsHealthTimeoutOp = nullptr;
    period = itsHealthPeriod;
  }
  try {
    startHealthRun();
  } catch (const std::exception& e) {
    trace("ApplicationRcp::runHealth %s", e.what());
    setHealthState(kHealthUnknown);
    {
      moxa_rmf2v::RMRcpLock lk(this);
      removeOp(pItsHealthTimeoutOp);
    }
    // A run that failed to start has no end to schedule the next one, so the loop is kept going
    // from here.
    if (testMonitoringFlag(kDynHealthState)) scheduleHealth(period);
    logWithName(kTmplMonitorFail, getName());
  }
}

// Ends a run: settles whether it timed out, publishes the state, answers a waiting start and
// queues the next run.
void ApplicationRcp::healthComplete(int exitStatus, LclCommand* command) {
  if (command == nullptr) {
    // A value given directly, not the end of a run.
    setHealthState(static_cast<std::uint32_t>(exitStatus));
    return;
  }
  // Stays true unless the timeout operation is still there and its removal succeeds.
  // healthTimedOut clears the pointer, so after an expiry the exit status is ignored and the state
  // becomes 256.
  bool timedOut = true;
  bool answerStart;
  std::uint32_t period;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    if (pItsHealthTimeoutOp != nullptr) {
      timedOut = scheduler()->removeOperation(pItsHealthTimeoutOp) != moxa_rmf2v::RM_SCHED_REMOVED;
      pItsHealthTimeoutOp = nullptr;
    }
    // Read and cleared under one lock, so a pending start is answered by one run only.
    answerStart = itsStartHealthPending;
    itsStartHealthPending = false;
    period = itsHealthPeriod;
  }
  setHealthState(timedOut ? kHealthUnknown : static_cast<std::uint32_t>(exitStatus));
  if (answerStart) {
    rm_attribute_value v{};
    v.rm_attribute_id = kDynHealthState;
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = timedOut ? 0 : static_cast<std::uint32_t>(exitStatus);
    startMonitoringComplete(&v, nullptr, 1);
  }
  // Must come before the unreserve, since the object may be gone after that.
  if (testMonitoringFlag(kDynHealthState)) scheduleHealth(period);
  unreserve();  // the run's reservation; may end this object
}

// Kills the command and logs, but leaves HealthState alone; the run's end sets it to unknown when
// it finds the cleared timeout pointer.
void ApplicationRcp::healthTimedOut() {
  std::string name;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    if (pItsHealthCCommand != nullptr) pItsHealthCCommand->killCommand();
    pItsHealthTimeoutOp = nullptr;
    name = pItsName;
  }
  logWithName(kTmplHealthTimeout, name);
}

void ApplicationRcp::refreshHealthState() {
  // A delay of 0 asks for a run without waiting out the period. Remote or unmonitored resources
  // are left alone.
  if (isLocal() && testMonitoringFlag(kDynHealthState)) scheduleHealth(0);
}

void ApplicationRcp::waitHealth() {
  LclCommand* c;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    c = pItsHealthCCommand;
  }
  // Waits without the lock, because the run's end needs it to finish.
  if (c != nullptr) c->waitCompletion();
}

}  // namespace tessaly
