// The periodic monitor of an application resource: the start and stop of
// OpState monitoring, the "Monitor" runs on the class's monitor scheduler,
// their expiry ("MonitorTimeout"), their end (result, time-out counter,
// next run), the immediate re-check and the lost-monitor check, and the
// waiting run of the class action.
//
// Locking: the run state lives under the resource's lock; the commands are
// started, killed and waited for without it (their ends take it). Every
// asynchronous run holds a reservation of the resource that its end gives
// back, so a removed resource lives until its last run has ended.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include <cu_handle.h>
#include <moxa_base/CTraceManager.h>
#include <moxa_rmf/RMErrors.h>
#include <qn/clock.h>

#include "ApplicationRunParts.h"
#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/LclCommand.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace {

constexpr std::uint32_t kTpMonitoring = kTpClassFirst + 52;
enum : int { kMsgMonitorFailed = 21, kMsgMonitorTimedOut = 22 };
constexpr std::int32_t kErrIdMonitor = 3;

void trace(const char* format, const char* a = "") {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpMonitoring, format, a);
}
void trace(const char* format, const char* a, int n) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpMonitoring, format, a, n);
}

// A monitor's exit code as an OpState: 0 to 8 but 7; anything else
// (7, 9 and above, and 128 plus a signal) is unknown.
std::uint32_t monitorResult(int exitCode) {
  return exitCode >= 0 && exitCode <= 8 && exitCode != 7 ? static_cast<std::uint32_t>(exitCode) : 0;
}

std::uint64_t wallSeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(qn::clock().wallNow().time_since_epoch()).count());
}

ApplicationRcp* rcpOf(void* arg) { return static_cast<ApplicationRcp*>(arg); }

void stubRunMonitor(void* arg) {
  if (!rcpOf(arg)->isDeleted()) rcpOf(arg)->runMonitor();
}
void stubMonTimeout(void* arg) {
  if (!rcpOf(arg)->isDeleted()) rcpOf(arg)->monitorTimedOut();
}

rm_attribute_value u32Value(rm_attribute_id_t id, std::uint32_t v) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = QN_UINT32;
  a.rm_value.u32 = v;
  return a;
}

// Whether `command` may be run by `user` (quick check, no exception).
bool usableCommand(const std::string& command, const std::string& user, const char* attr) {
  if (command.empty()) return false;
  try {
    UserInfo who;
    ApplicationRccp::getUserInfo(user.c_str(), &who);
    return ApplicationRccp::checkCommand(command.c_str(), who.name.c_str(), &who, attr, true, false);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ---- Small state under the lock ----------------------------------------------

bool ApplicationRcp::immMonitoringScheduled() {
  moxa_rmf2v::RMRcpLock lk(this);
  if (itsMonitorInstances > 0) itsImmediateMonitoring = true;
  return itsImmediateMonitoring;
}

bool ApplicationRcp::immMonitoringIsScheduled() {
  moxa_rmf2v::RMRcpLock lk(this);
  const bool was = itsImmediateMonitoring;
  itsImmediateMonitoring = false;
  return was;
}

bool ApplicationRcp::decInstances(int n) {
  moxa_rmf2v::RMRcpLock lk(this);
  const bool fewer = itsMonitorInstances < n;
  if (itsMonitorInstances > 0) --itsMonitorInstances;
  return fewer;
}

void ApplicationRcp::touchTimeStamp(std::uint32_t seconds) {
  moxa_rmf2v::RMRcpLock lk(this);
  itsLastMonitorRun = wallSeconds() + seconds;
}

void ApplicationRcp::incInstances(std::uint32_t seconds) {
  moxa_rmf2v::RMRcpLock lk(this);
  itsLastMonitorRun = wallSeconds() + seconds;
  ++itsMonitorInstances;
}

int ApplicationRcp::getMonitorInstances() {
  moxa_rmf2v::RMRcpLock lk(this);
  return itsMonitorInstances;
}

std::uint32_t ApplicationRcp::getMonitorFailureCount() {
  moxa_rmf2v::RMRcpLock lk(this);
  return itsMonitorFailureCountCurr;
}

std::string ApplicationRcp::getMonitorTimeoutCountEnv() {
  moxa_rmf2v::RMRcpLock lk(this);
  const std::string* v = pItsExecEnv.get("AX_MONITOR_TIMEOUT_COUNT");
  return v != nullptr ? *v : "";
}

void ApplicationRcp::scheduleMonitor(std::uint32_t seconds) {
  moxa_rmf2v::RMSchedule* m = monitorScheduler_.get();
  if (m == nullptr) return;
  moxa_rmf2v::RMRcpLock lk(this);
  if (itsMonitorStopping) return;
  // One loop per resource: a new due time replaces the pending one.
  if (pItsMonitorOp != nullptr) m->removeOperation(pItsMonitorOp);
  pItsMonitorOp = addOp(m, "Monitor", stubRunMonitor, this, seconds);
}

void ApplicationRcp::dropCommand(LclCommand*& field) {
  LclCommand* c;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    c = field;
    if (c != nullptr) c->killCommand();
  }
  if (c == nullptr) return;
  // Its end (which takes the lock and gives back the run's reservation)
  // has to have returned before the object goes.
  c->waitCompletion();
  {
    moxa_rmf2v::RMRcpLock lk(this);
    if (field == c) field = nullptr;
  }
  delete c;
}

// ---- Start and stop ------------------------------------------------------------

void ApplicationRcp::startMonitoring(rm_attribute_id_t id, std::uint32_t interval) {
  if (id == kDynHealthState) {
    startHealthMonitoring();
    return;
  }
  if (id != kDynOpState) {
    RMAgRcp::startMonitoring(id, interval);
    return;
  }
  if (!isLocal()) {
    // Another node's resource is watched there; an aggregate has no
    // command of its own.
    if (cu_rsrc_is_fixed_1(getResourceHandle()) != 0) setOpState(TARN_OPSTATE_FAILED_OFFLINE);
    startMonitoringComplete(id, nullptr);
    return;
  }
  std::uint32_t period;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    itsMonitorStopping = false;
    itsStartMonPending = true;
    period = itsMonitorPeriod;
  }
  // A process found or missing may answer alone.
  std::uint32_t found = 0;
  bool final = false;
  const std::uint32_t runSync = readU32(kAttrRunCommandsSync, 0);
  if (checkProcess(runSync, &found, &final) && final) {
    finishMonitor(static_cast<int>(found), nullptr, MonitorEnd::kDirect);
    return;
  }
  bool started = false;
  try {
    started = startMonitorRun(runSync);
  } catch (const std::exception& e) {
    trace("ApplicationRcp::startMonitoring %s", e.what());
    {
      moxa_rmf2v::RMRcpLock lk(this);
      itsStartMonPending = false;
    }
    startMonitoringComplete(id, nullptr);
    if (testMonitoringFlag(kDynOpState)) scheduleMonitor(period);
    return;
  }
  if (!started) {
    // The first result answers the start; the loop goes on and fails the
    // same way until the command is fixed.
    finishMonitor(TARN_OPSTATE_INELIGIBLE, nullptr, MonitorEnd::kDirect);
    setOpState(TARN_OPSTATE_UNKNOWN);
  }
}

void ApplicationRcp::stopMonitoring(rm_attribute_id_t id) {
  if (id == kDynHealthState) {
    stopHealthMonitoring();
    return;
  }
  if (id != kDynOpState) {
    RMAgRcp::stopMonitoring(id);
    return;
  }
  if (isLocal()) {
    moxa_rmf2v::RMOperationHandle op;
    {
      moxa_rmf2v::RMRcpLock lk(this);
      // From here no end of a run and no refresh starts another one.
      itsMonitorStopping = true;
      op = pItsMonitorOp;
      pItsMonitorOp = nullptr;
      removeOp(pItsMonTimeoutOp);
    }
    if (moxa_rmf2v::RMSchedule* m = monitorScheduler_.get(); m != nullptr && op != nullptr)
      m->removeOperationWait(op, 30);
    dropCommand(pItsMonCCommand);
    moxa_rmf2v::RMRcpLock lk(this);
    removeOp(pItsMonTimeoutOp);
    removeOp(pItsMonKillTimeoutOp);
    itsMonitorInstances = 0;
    itsStartMonPending = false;
  }
  stopMonitoringComplete(id, nullptr);
}

// ---- Runs -----------------------------------------------------------------------

bool ApplicationRcp::startMonitorRun(std::uint32_t runSync) {
  std::string line, user;
  std::uint32_t period, timeout;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    line = pItsMonitorCommand;
    user = pItsMonitorUserName.empty() ? pItsUserName : pItsMonitorUserName;
    period = itsMonitorPeriod;
    timeout = itsMonitorTimeout;
  }
  if (!usableCommand(line, user, "MonitorCommand")) return false;

  auto* cmd = new LclCommand(moxa_base::CCommand::kNewProcessGroup, this, LclCommand::kUseMonitor);
  cmd->setBlockedTable(blockedTable_);
  std::unique_ptr<EnvBlock> env;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    initializing = false;
    pItsMonTimeoutOp = addOp(scheduler(), "MonitorTimeout", stubMonTimeout, this, timeout);
    pItsMonCCommand = cmd;
    cmd->setStopFirst((runSync & 0x8) != 0);
    ++itsMonitorInstances;
    itsLastMonitorRun = wallSeconds() + period + timeout;
    if (itsMonitorFailureCountCurr != 0) {
      if (pTrace != nullptr) {
        pTrace->recordString(kCatInfo, 1, kTpMonitoring,
                             "Setting environment variable AX_MONITOR_TIMEOUT_COUNT=%d",
                             static_cast<int>(itsMonitorFailureCountCurr));
      }
    }
    pItsExecEnv.add("AX_MONITOR_TIMEOUT_COUNT", std::to_string(itsMonitorFailureCountCurr).c_str());
    env = std::make_unique<EnvBlock>(pItsExecEnv);
  }
  reserve();  // given back by the run's end
  try {
    runCaptured(cmd, line, *env, user, runSync);
  } catch (...) {
    {
      moxa_rmf2v::RMRcpLock lk(this);
      removeOp(pItsMonTimeoutOp);
      if (pItsMonCCommand == cmd) pItsMonCCommand = nullptr;
      if (itsMonitorInstances > 0) --itsMonitorInstances;
    }
    delete cmd;  // never started
    unreserve();
    throw;
  }
  return true;
}

void ApplicationRcp::runMonitor() {
  if (!testMonitoringFlag(kDynOpState)) return;
  LclCommand* prev;
  std::uint32_t period;
  // RunCommandsSync as the resource keeps it (set with every committed
  // change): reading the stored row copies every attribute of the
  // resource, twice a run.
  std::uint32_t runSync;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    if (itsMonitorStopping) return;
    prev = pItsMonCCommand;
    period = itsMonitorPeriod;
    runSync = itsRunSync;
  }
  if (prev != nullptr && !prev->isComplete()) {
    if (pTrace != nullptr) {
      pTrace->recordString(kCatInfo, 1, kTpMonitoring,
                           "Monitor still running, not scheduling new one. File: %s, line: %d", __FILE__,
                           __LINE__);
    }
    return;
  }
  {
    moxa_rmf2v::RMRcpLock lk(this);
    if (pItsMonCCommand == prev) pItsMonCCommand = nullptr;
    pItsMonTimeoutOp = nullptr;
  }
  delete prev;

  std::uint32_t found = 0;
  bool final = false;
  if (checkProcess(runSync, &found, &final) && final) {
    finishMonitor(static_cast<int>(found), nullptr, MonitorEnd::kDirect);
    return;
  }
  const int op = getOpRunning();
  if ((runSync & 0x100) != 0 && op >= kOpStart && op <= kOpReset) {
    trace("ApplicationRcp::runMonitor - delay monitor until command has finished");
    finishMonitor(static_cast<int>(getOpState()), nullptr, MonitorEnd::kDirect);
    touchTimeStamp(period);
    return;
  }
  bool started = false;
  try {
    started = startMonitorRun(runSync);
  } catch (const std::exception& e) {
    trace("ApplicationRcp::runMonitor %s", e.what());
  }
  if (started) return;
  touchTimeStamp(period);
  finishMonitor(0, nullptr, MonitorEnd::kFailed);
  logWithName(kTmplMonitorFail, getName());
}

void ApplicationRcp::monitorComplete(int exitStatus, LclCommand* command) {
  finishMonitor(exitStatus, command, command != nullptr ? MonitorEnd::kRun : MonitorEnd::kDirect);
}

void ApplicationRcp::finishMonitor(int exitStatus, LclCommand* command, MonitorEnd how) {
  // Held-back work goes first, now marked to run; it runs on the worker,
  // which keeps the resource's work in order, and not under this lock.
  if (SimpleWorkBlock* held = takeScheduledWorkBlock()) {
    held->parm2.word[0] |= 0x2;
    rccp_->getRunCommandWorker().scheduleWork(held, true);
    unreserve();  // the held-back block's own reference; the queue has one now
  }
  std::uint32_t result = 0;
  bool timedOut = false;
  bool answerStart = false;
  bool hasHealth = false;
  std::uint32_t period = 0;
  cu_error_t* startError = nullptr;
  tarn_opstate_t old;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    removeOp(pItsMonKillTimeoutOp);
    switch (how) {
      case MonitorEnd::kRun:
        if (pItsMonTimeoutOp != nullptr &&
            scheduler()->removeOperation(pItsMonTimeoutOp) == moxa_rmf2v::RM_SCHED_REMOVED) {
          result = monitorResult(exitStatus);
        } else if (!pItsProcessCommandString.empty()) {
          result = monitorResult(exitStatus);
        } else {
          timedOut = true;
        }
        pItsMonTimeoutOp = nullptr;
        break;
      case MonitorEnd::kDirect:
        result = monitorResult(exitStatus);
        break;
      case MonitorEnd::kFailed:
        timedOut = true;
        break;
    }
    if (timedOut) {
      result = (itsRunSync & 0x80) != 0 ? TARN_OPSTATE_INELIGIBLE : TARN_OPSTATE_UNKNOWN;
      ++itsMonitorFailureCountCurr;
      if (pTrace != nullptr) {
        pTrace->recordString(kCatInfo, 1, kTpMonitoring,
                             "Increasing AX_MONITOR_TIMEOUT_COUNT for resource \"%s\" to %d",
                             pItsName.c_str(), static_cast<int>(itsMonitorFailureCountCurr));
      }
    } else if (itsMonitorFailureCountCurr != 0) {
      itsMonitorFailureCountCurr = 0;
      if (pTrace != nullptr) {
        pTrace->recordString(kCatInfo, 1, kTpMonitoring,
                             "Resetting AX_MONITOR_TIMEOUT_COUNT for resource \"%s\" to %d", pItsName.c_str(),
                             0);
      }
    }
    old = getOpState();
    if (itsIgnoreNextMonitorRun) {
      itsIgnoreNextMonitorRun = false;
      if (old == TARN_OPSTATE_ONLINE) result = TARN_OPSTATE_ONLINE;
    }
    answerStart = itsStartMonPending;
    itsStartMonPending = false;
    if (answerStart && (exitStatus > 8 || timedOut)) {
      const std::string out = command != nullptr ? command->getStdoutText() : "";
      const std::string err = command != nullptr ? command->getStderrText() : "";
      startError = pkg_error(kErrIdMonitor, timedOut ? kMsgMonitorTimedOut : kMsgMonitorFailed,
                             "commandComplete", nullptr, exitStatus, out.c_str(), err.c_str());
    }
    hasHealth = !pItsHealthCommand.empty();
    period = itsMonitorPeriod;
  }
  if (rccp_->versionAvailable(2, 2, 0, 0) != 0) {
    setMonitorOpState(result);
  } else {
    setOpState(static_cast<tarn_opstate_t>(result));
  }
  // Health follows the state the filter let through. A run is scheduled,
  // never made here: it would wait for an earlier health run while that
  // run's end waits for this resource.
  const tarn_opstate_t now = getOpState();
  if (hasHealth && old != TARN_OPSTATE_ONLINE && now == TARN_OPSTATE_ONLINE) {
    setHealthState(256);
    if (testMonitoringFlag(kDynHealthState)) scheduleHealth(0);
  } else if (hasHealth && old == TARN_OPSTATE_ONLINE && now != TARN_OPSTATE_ONLINE) {
    setHealthState(0);
  }
  if (answerStart) {
    const rm_attribute_value v = u32Value(kDynOpState, result);
    startMonitoringComplete(&v, startError, 1);
    cu_rel_error_1(startError);
  }
  if (testMonitoringFlag(kDynOpState) || answerStart) {
    trace("maybe Scheduling new Monitor for Resource: %s (%d)", getName().c_str(), getMonitorInstances());
    if (decInstances(2)) {
      const std::uint32_t delay = immMonitoringIsScheduled() ? 1 : period;
      trace("Scheduling new Monitor for Resource: %s", getName().c_str());
      scheduleMonitor(delay);
    }
  } else {
    decInstances(0);
  }
  if (how == MonitorEnd::kRun) unreserve();  // the run's reservation; may end this object
}

void ApplicationRcp::monitorTimedOut() {
  std::string name;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    name = pItsName;
    if (pItsMonCCommand == nullptr) {
      pItsMonTimeoutOp = nullptr;
    } else if (pItsMonCCommand->getStopFirst()) {
      pItsMonCCommand->setStopFirst(false);
      pItsMonTimeoutOp = addOp(scheduler(), "MonitorTimeout", stubMonTimeout, this, 2);
      pItsMonCCommand->signalCommand(SIGTERM);
    } else {
      setupGuard(SETUP_GUARD_MONITOR);
      pItsMonCCommand->killCommand();
      pItsMonTimeoutOp = nullptr;
    }
  }
  logWithName(kTmplMonitorTimeout, name);
}

namespace {
// The framework's health states the shutdown marker sets.
constexpr std::uint32_t kHealthOkay = 5;
constexpr std::uint32_t kHealthSystemGone = 31;
}  // namespace

void ApplicationRcp::checkConstituentsMonitor(bool shutdownSeen, bool wasShuttingDown, std::uint64_t now) {
  if (!isLocal() || isDeleted()) return;
  if (shutdownSeen && !wasShuttingDown)
    setHealthState(kHealthSystemGone);
  else if (!shutdownSeen && wasShuttingDown)
    setHealthState(kHealthOkay);
  if (testMonitoringFlag(kDynOpState)) refreshOpState(now);
}

void ApplicationRcp::refreshOpState(std::uint64_t seconds) {
  if (seconds != 0) {
    std::string name;
    {
      moxa_rmf2v::RMRcpLock lk(this);
      if (!pItsProcessCommandString.empty()) return;
      if (pItsMonitorCommand.empty()) {
        trace("refreshOpState: no monitor command for %s", pItsName.c_str());
        return;
      }
      if (itsLastMonitorRun + 5 > seconds || itsMonitorInstances > 0) return;
      name = pItsName;
    }
    logWithName(kTmplMonitorLost, name);
  }
  if (!isLocal() || !testMonitoringFlag(kDynOpState)) return;
  // A run in flight: its end schedules the next one a second later.
  if (immMonitoringScheduled()) return;
  bool ok = false;
  const std::uint32_t runSync = readU32(kAttrRunCommandsSync, 0, &ok);
  if (!ok) return;
  // Here the process check always answers alone.
  std::uint32_t found = 0;
  bool final = false;
  if (checkProcess(runSync, &found, &final)) {
    finishMonitor(static_cast<int>(found), nullptr, MonitorEnd::kDirect);
    return;
  }
  {
    moxa_rmf2v::RMRcpLock lk(this);
    initializing = false;
  }
  scheduleMonitor(0);
}

void ApplicationRcp::waitMonitor() {
  LclCommand* c;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    c = pItsMonCCommand;
  }
  // Only the monitor loop deletes the object, and only once it is complete.
  if (c != nullptr) c->waitCompletion();
}

void ApplicationRcp::runMonitorWait(std::uint32_t* state) {
  bool ok = false;
  const std::uint32_t runSync = readU32(kAttrRunCommandsSync, 0, &ok);
  std::uint32_t found = 0;
  bool final = false;
  if (checkProcess(runSync, &found, &final) && final) {
    finishMonitor(static_cast<int>(found), nullptr, MonitorEnd::kDirect);
    *state = found;
    return;
  }
  std::string line, user;
  std::uint32_t timeout;
  std::unique_ptr<EnvBlock> env;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    line = pItsMonitorCommand;
    user = pItsMonitorUserName.empty() ? pItsUserName : pItsMonitorUserName;
    timeout = itsMonitorTimeout;
    initializing = false;
    env = std::make_unique<EnvBlock>(pItsExecEnv);
  }
  moxa_base::CCommand cmd(moxa_base::CCommand::kNewProcessGroup);
  cmd.runUserCommand(line.c_str(), env->get(), user.c_str(), runOptions(runSync, 0));
  // Polled once a second on the time seam, for the time-out and 5 more.
  bool done = false;
  for (std::uint32_t i = 0; i <= timeout + 5 && !done; ++i) {
    done = cmd.isComplete() || cmd.waitCompletion(std::chrono::seconds(1));
  }
  if (!done) cmd.killCommand();
  cmd.waitCompletion();
  *state = monitorResult(moxa_base::CCommand::exitCodeOf(cmd.getExitStatus()));
}

}  // namespace tessaly
