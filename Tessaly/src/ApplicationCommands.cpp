// The command runner of an application resource: online, offline, reset and
// cleanup work, the runs of their commands, their ends, time-outs and kill
// guards.
//
// Locking: the run state lives under the resource's lock (lockRcp). Reads of
// stored attributes, supporter look-ups and the command runner's own calls
// are made without it, except the signals sent by the time-outs. A
// reservation (reserve/unreserve) is given back only after the lock is
// released, since the last one may destroy the control point.
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include <cu_handle.h>
#include <moxa_base/CTraceManager.h>
#include <moxa_rmf/RMErrors.h>

#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/LclCommand.h"
#include "tessaly/ScriptChecksum.h"
#include "tessaly/TarnLookups.h"
#include "tessaly/TessalyMessages.h"
#include "ApplicationRunParts.h"

namespace tessaly {

namespace {

constexpr std::uint32_t kTpRunner = kTpClassFirst + 40;

enum : int {
  kMsgStartFailed = 6,
  kMsgStopFailed = 7,
  kMsgResetFailed = 16,
  kMsgStartTimedOut = 17,
  kMsgStopTimedOut = 18,
  kMsgResetTimedOut = 19,
  kMsgDisplaced = 25,
  kMsgPendingOnline = 29,
  kMsgPendingOffline = 30,
  kMsgSupporterUnusable = 14,
  kMsgPrepareTimedOut = 38,
  kMsgPrepareFailed = 39,
  kMsgCompleteTimedOut = 40,
  kMsgCompleteFailed = 41,
  kMsgCancelTimedOut = 42,
  kMsgCancelFailed = 43,
};
// A work block's flag word (parm2.word[0]): 0x1 a supporter is given, 0x2
// held-back work the monitor let go, and this one: taken from the
// resource's kept work and on its way to the worker.
constexpr std::uint32_t kBlockHandedOn = 0x4;
constexpr std::int32_t kErrIdPending = 98349;
constexpr std::int32_t kErrIdPendingOffline = 98350;

void trace(const char* format, const char* a = "", const char* b = "") {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpRunner, format, a, b);
}

ApplicationRcp* rcpOf(void* arg) { return static_cast<ApplicationRcp*>(arg); }

// Start, stop and reset answer the framework's pending request; the move
// commands and the cleanup have none of their own (completing one would
// answer another request of the resource).
bool answersRequest(int op) { return op == kOpStart || op == kOpStop || op == kOpReset; }

void upRef(void* owner, SimpleWorkBlock*) { rcpOf(owner)->reserve(); }
void decRef(void* owner, SimpleWorkBlock*) {
  rcpOf(owner)->addQueuedWork(-1);
  rcpOf(owner)->unreserve();
}

}  // namespace

// The work function of every block (a worker thread).
void ApplicationRcp_doWork(void* owner, SimpleWorkBlock* block);

struct CommandRunAccess {
  static void stubCmdTimeout(void* arg) {
    if (!rcpOf(arg)->isDeleted()) rcpOf(arg)->commandTimedOut(0);
  }
  static void stubCleanupCmdTimeout(void* arg) {
    if (!rcpOf(arg)->isDeleted()) rcpOf(arg)->cleanupTimedOut(0);
  }
  static void stubStuckTimeout(void* arg) {
    if (!rcpOf(arg)->isDeleted()) rcpOf(arg)->stuckTimedOut();
  }
  // The kill guards also leave a deleted resource alone: its destructor
  // has taken its commands over.
  static void stubCmdKillTimeout(void* arg) {
    if (!rcpOf(arg)->isDeleted()) rcpOf(arg)->cmdKillTimedOut();
  }
  static void stubCleanupKillTimeout(void* arg) {
    if (!rcpOf(arg)->isDeleted()) rcpOf(arg)->cleanupKillTimedOut();
  }
  static void stubMonKillTimeout(void* arg);
};

moxa_rmf2v::RMSchedule* ApplicationRcp::scheduler() { return getRmcp()->getScheduler(); }

void ApplicationRcp::removeOp(moxa_rmf2v::RMOperationHandle& op) {
  if (op != nullptr) scheduler()->removeOperation(op);
  op = nullptr;
}

std::string ApplicationRcp::readText(rm_attribute_id_t id) {
  qn_data_type_t type{};
  qn_value_t value{};
  std::string out;
  if (rccp_->getAttributeValue(getResourceHandle(), id, &type, &value)) {
    if (type == QN_CHAR_PTR && value.str != nullptr) out = value.str;
    RMFreeValue(type, &value);
  }
  return out;
}

std::uint32_t ApplicationRcp::readU32(rm_attribute_id_t id, std::uint32_t dflt, bool* ok) {
  qn_data_type_t type{};
  qn_value_t value{};
  bool got = false;
  std::uint32_t out = dflt;
  if (rccp_->getAttributeValue(getResourceHandle(), id, &type, &value)) {
    if (type == QN_UINT32) {
      out = value.u32;
      got = true;
    }
    RMFreeValue(type, &value);
  }
  if (ok != nullptr) *ok = got;
  return out;
}

namespace {
// The attribute a run's command comes from (0: a run without a command).
rm_attribute_id_t commandAttributeOf(int op) {
  switch (op) {
    case kOpStart:
      return kAttrStartCommand;
    case kOpStop:
    case kOpReset:
      return kAttrStopCommand;
    case kOpMovePrepare:
      return kAttrMovePrepareCommand;
    case kOpMoveComplete:
      return kAttrMoveCompleteCommand;
    case kOpMoveCancel:
      return kAttrMoveCancelCommand;
    case kOpCleanup:
      return kAttrCleanupCommand;
    default:
      return 0;
  }
}

// Its name, for the refusal's text.
const char* commandAttributeName(int op, bool isCleanup) {
  if (isCleanup) return "CleanupCommand";
  switch (op) {
    case kOpStart:
      return "StartCommand";
    case kOpMovePrepare:
      return "MovePrepareCommand";
    case kOpMoveComplete:
      return "MoveCompleteCommand";
    case kOpMoveCancel:
      return "MoveCancelCommand";
    default:
      return "StopCommand";
  }
}
}  // namespace

void ApplicationRcp::generateNewKey() {
  std::uint32_t token[5];
  std::size_t got = 0;
  while (got < sizeof token) {
    ssize_t n = getrandom(reinterpret_cast<char*>(token) + got, sizeof token - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  moxa_rmf2v::RMRcpLock lk(this);
  std::memcpy(itsSecurityToken, token, sizeof token);
  itsTokenIssued = true;
}

std::string ApplicationRcp::securityTokenText() {
  moxa_rmf2v::RMRcpLock lk(this);
  char buf[96];
  std::snprintf(buf, sizeof buf, "\"0x%x 0x%x 0x%x 0x%x 0x%x\"", itsSecurityToken[0], itsSecurityToken[1],
                itsSecurityToken[2], itsSecurityToken[3], itsSecurityToken[4]);
  return buf;
}

int ApplicationRcp::getOpRunning() {
  moxa_rmf2v::RMRcpLock lk(this);
  return itsOpRunning;
}
int ApplicationRcp::getCleanupOpRunning() {
  moxa_rmf2v::RMRcpLock lk(this);
  return itsCleanupOpRunning;
}
std::uint8_t ApplicationRcp::getMonitorMode() {
  moxa_rmf2v::RMRcpLock lk(this);
  return itsMonitorMode;
}
void ApplicationRcp::setMonitorMode(std::uint8_t mode) {
  moxa_rmf2v::RMRcpLock lk(this);
  itsMonitorMode = mode;
}

void ApplicationRcp::setOpRunningForTest(int op) {
  moxa_rmf2v::RMRcpLock lk(this);
  itsOpRunning = op;
}

// ---- Requests -------------------------------------------------------------

void ApplicationRcp::queueWork(int reason, const qn_resource_handle* supporter) {
  auto* block = new SimpleWorkBlock(this, reason, decRef, upRef, ApplicationRcp_doWork);
  if (supporter != nullptr) {
    std::memcpy(block->parm.bytes, supporter, sizeof *supporter);
    block->parm2.word[0] = 1;
  }
  addQueuedWork(1);
  if (!rccp_->getRunCommandWorker().scheduleWork(block, false)) addQueuedWork(-1);
}

void ApplicationRcp::doOnline(const qn_resource_handle* supporters, std::uint32_t supporterCount) {
  const tarn_opstate_t state = getOpState();
  if (state == TARN_OPSTATE_PENDING_ONLINE) {
    cu_error_t* e = pkg_error(kErrIdPending, kMsgPendingOnline, "ApplicationRcp::doOnline", nullptr,
                              kApplicationClassName);
    opComplete(e);
    cu_rel_error_1(e);
    return;
  }
  bool stuckInReset = false;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    if (state == TARN_OPSTATE_STUCK_ONLINE && itsMonitorMode == 3) {
      itsMonitorMode = 0;
      stuckInReset = true;
    }
  }
  if (stuckInReset) {
    opComplete(nullptr);
    return;
  }
  queueWork(kOpStart, supporters != nullptr && supporterCount != 0 ? &supporters[0] : nullptr);
}

void ApplicationRcp::doOffline() {
  if (getOpState() == TARN_OPSTATE_PENDING_OFFLINE) {
    cu_error_t* e = pkg_error(kErrIdPendingOffline, kMsgPendingOffline, "ApplicationRcp::doOffline", nullptr,
                              kApplicationClassName);
    opComplete(e);
    cu_rel_error_1(e);
    return;
  }
  queueWork(kOpStop, nullptr);
}

void ApplicationRcp::doReset() {
  resetResult(1);
  if (rccp_->versionAvailable(2, 2, 0, 0) == 0) {
    opComplete(nullptr);
    return;
  }
  logWithName(kTmplResetResource, getName());
  queueWork(kOpReset, nullptr);
}

bool ApplicationRcp::cleanup(moxa_rmf2v::RMActionResponse*, const qn_resource_handle* supporter) {
  bool running;
  qn_resource_handle target{};
  std::uint32_t current;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    movePrepareSupportingRH = supporter != nullptr ? *supporter : qn_resource_handle{};
    target = movePrepareSupportingRH;
    running = itsCleanupOpRunning != 0;
    current = itsMoveState & kMoveStateMask;
  }
  if (running) {
    // Observers see the request even though it joins the running one.
    if (current != kMovePreparing) {
      setMoveState(kMovePreparing, &target, false);
      const qn_resource_handle none{};
      setMoveState(current, &none, false);
    }
    return false;
  }
  setMoveState(kMovePreparing, &target, false);
  queueWork(kOpCleanup, supporter);
  return false;
}

void ApplicationRcp_doWork(void* owner, SimpleWorkBlock* block) {
  auto* rcp = rcpOf(owner);
  if (rcp->isDeleted()) {
    delete block;
    return;
  }
  rcp->beginBlockWork(block);
  // Held back only while a monitor runs that will start it; without
  // monitoring nothing would ever start it, so it runs now.
  if ((rcp->getRunSync() & 0x100) != 0 && (block->parm2.word[0] & 0x2) == 0 &&
      rcp->testMonitoringFlag(kDynOpState)) {
    trace("ApplicationRcp_doWork - delay command and let monitorComplete do the job");
    rcp->setScheduledWorkBlock(block);
    return;
  }
  // The resource's commands run one after the other: work that would
  // start an action command while one still runs waits for its end.
  if (block->reason != kOpCleanup && rcp->waitForActionRun(block)) return;
  qn_resource_handle supporter{};
  const bool hasSupporter = (block->parm2.word[0] & 0x1) != 0;
  if (hasSupporter) std::memcpy(&supporter, block->parm.bytes, sizeof supporter);
  const int reason = block->reason;
  const int primary = static_cast<int>(block->parm3.word[0]);
  delete block;
  // Whatever way the work ends, work kept behind it gets its turn once no
  // command of the resource runs any more.
  struct HandOn {
    ApplicationRcp* rcp;
    ~HandOn() { rcp->handOnWaitingWork(); }
  } handOn{rcp};
  rcp->runCommand(reason, primary, hasSupporter ? &supporter : nullptr, hasSupporter ? 1 : 0);
}

void ApplicationRcp::setScheduledWorkBlock(SimpleWorkBlock* block) {
  SimpleWorkBlock* old;
  std::string name;
  reserve();  // the held-back block keeps its reference
  {
    moxa_rmf2v::RMRcpLock lk(this);
    old = pItsScheduledWorkBlock;
    pItsScheduledWorkBlock = block;
    addQueuedWork(1);
    name = pItsName;
  }
  if (old != nullptr) {
    if (answersRequest(old->reason)) {
      cu_error_t* e = pkg_error(kErrIdPending, kMsgDisplaced, "ApplicationRcp::setScheduledWorkBlock",
                                nullptr, name.c_str());
      opComplete(e);
      cu_rel_error_1(e);
    }
    delete old;
    addQueuedWork(-1);
    unreserve();
  }
}

bool ApplicationRcp::waitForActionRun(SimpleWorkBlock* block) {
  {
    moxa_rmf2v::RMRcpLock lk(this);
    // A kept block on its turn, and held-back work the monitor let go (it
    // was asked before anything kept since), pass the kept ones; other new
    // work queues behind them, so the resource's work keeps its order.
    const bool ordered = (block->parm2.word[0] & (kBlockHandedOn | 0x2)) != 0;
    const bool behind = !ordered && (itsHandOnInFlight || !itsWaitingWork.empty());
    if (pItsActCCommand == nullptr && !behind) return false;
    // A kept block that meets a command begun meanwhile keeps its place.
    if ((block->parm2.word[0] & kBlockHandedOn) != 0) {
      block->parm2.word[0] &= ~kBlockHandedOn;
      itsWaitingWork.push_front(block);
    } else {
      itsWaitingWork.push_back(block);
    }
    addQueuedWork(1);
  }
  reserve();  // the waiting block keeps its reference
  trace("ApplicationRcp_doWork - a command runs or earlier work waits, the work waits for its turn");
  return true;
}

void ApplicationRcp::beginBlockWork(SimpleWorkBlock* block) {
  if ((block->parm2.word[0] & kBlockHandedOn) == 0) return;
  moxa_rmf2v::RMRcpLock lk(this);
  itsHandOnInFlight = false;
}

SimpleWorkBlock* ApplicationRcp::takeNextWaitingLocked() {
  if (pItsActCCommand != nullptr || itsHandOnInFlight || itsWaitingWork.empty()) return nullptr;
  SimpleWorkBlock* next = itsWaitingWork.front();
  itsWaitingWork.pop_front();
  next->parm2.word[0] |= kBlockHandedOn;
  itsHandOnInFlight = true;
  return next;
}

void ApplicationRcp::handOnWaitingWork() {
  SimpleWorkBlock* next;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    next = takeNextWaitingLocked();
  }
  runWaitingWork(next);
}

void ApplicationRcp::runWaitingWork(SimpleWorkBlock* block) {
  if (block == nullptr) return;
  // Ahead of later work of the resource, so the order stays as asked.
  if (!rccp_->getRunCommandWorker().scheduleWork(block, true)) {
    // The worker has stopped and deleted the block: nothing is on its way.
    addQueuedWork(-1);
    moxa_rmf2v::RMRcpLock lk(this);
    itsHandOnInFlight = false;
  }
  unreserve();  // the waiting block's own reference; the queue has one now
}

bool ApplicationRcp::hasHeldBackWork() {
  moxa_rmf2v::RMRcpLock lk(this);
  return pItsScheduledWorkBlock != nullptr;
}

SimpleWorkBlock* ApplicationRcp::takeScheduledWorkBlock() {
  moxa_rmf2v::RMRcpLock lk(this);
  SimpleWorkBlock* b = pItsScheduledWorkBlock;
  pItsScheduledWorkBlock = nullptr;
  return b;
}

// ---- Runs -----------------------------------------------------------------

void ApplicationRcp::runCommand(int op, int flags, const qn_resource_handle* supporters,
                                std::uint32_t numSupporters) {
  std::string user;
  LclCommand* cmd = nullptr;
  bool isCleanup = op == kOpCleanup;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    itsOpRunning = op;
    if (isCleanup) itsCleanupOpRunning = kOpCleanup;
    user = pItsUserName;
  }
  try {
    // Supporters of any class but resource groups, through Tarn; one of
    // this class is known here already.
    bool hasSupporter = false;
    std::string supporterRh, supporterName, supporterCleanup, supporterUser;
    std::shared_ptr<TessalyTarnLookups> lookups = rccp_->tarnLookups();
    for (std::uint32_t i = 0; i < numSupporters; ++i) {
      if (lookups->classNameOf(supporters[i]) == kResourceGroupClassName) continue;
      auto* s = dynamic_cast<ApplicationRcp*>(rccp_->findRcpByHandle(&supporters[i]));
      hasSupporter = true;
      supporterRh = resourceHandleText(supporters[i]);
      if (op == kOpStart) {
        if (s != nullptr) {
          supporterName = s->getName();
        } else {
          const char* func = "ApplicationRcp::doOnline";
          const char* call = "tn_query_p_handle_bp";
          std::uint32_t errnum = 0;
          switch (lookups->queryText(supporters[i], "Name", func, call, &supporterName, &errnum)) {
            case TextQuery::kText:
              break;
            case TextQuery::kAnswerError:
              throw moxa_rmf::RMOperError(func, __LINE__, __FILE__, call, static_cast<int>(errnum));
            case TextQuery::kOther:
              TYDException(func, __LINE__, __FILE__, 1, kMsgSupporterUnusable);
          }
        }
      }
      // Another resource's cleanup command runs only for a constituent of
      // this resource's aggregate (an aggregate's constituents are of its
      // class, so their rows are here), and as that resource's own user.
      if (s != nullptr && i == 0 && isCleanup && s != this) {
        const qn_resource_handle zero{};
        if (!cu_rsrcs_are_same(getAggregateHandle(), &zero) &&
            cu_rsrcs_are_same(getAggregateHandle(), s->getAggregateHandle())) {
          supporterCleanup = s->readText(kAttrCleanupCommand);
          supporterUser = s->snapshot().userName;
        }
      }
    }
    if (op == kOpStart) generateNewKey();
    const std::string token = securityTokenText();

    std::string line;
    if (!supporterCleanup.empty()) {
      line = supporterCleanup;
      user = supporterUser;
    } else if (const rm_attribute_id_t id = commandAttributeOf(op); id != 0) {
      line = readText(id);
    }
    // Judged again before each run, and before any state changes: its files
    // or folders may have been opened to others since the definition.
    if (!line.empty()) {
      UserInfo who;
      ApplicationRccp::getUserInfo(user.c_str(), &who);
      ApplicationRccp::checkCommand(line.c_str(), who.name.c_str(), &who, commandAttributeName(op, isCleanup),
                                    true, true);
    }
    std::uint32_t timeout = 0, runSync = 0;
    bool async = true;
    switch (op) {
      case kOpStart:
        timeout = readU32(kAttrStartCommandTimeout, 0);
        runSync = readU32(kAttrRunCommandsSync, 1);
        if (rccp_->versionAvailable(2, 2, 0, 0)) setOpState(TARN_OPSTATE_PENDING_ONLINE);
        // A changed script is only reported: the start goes on.
        if (!line.empty()) (void)checkStartScript(line.c_str(), getName().c_str());
        async = (runSync & 0x1) != 0;
        break;
      case kOpStop:
        timeout = readU32(kAttrStopCommandTimeout, 0);
        runSync = readU32(kAttrRunCommandsSync, 1);
        if (rccp_->versionAvailable(2, 2, 0, 0)) setOpState(TARN_OPSTATE_PENDING_OFFLINE);
        async = (runSync & 0x1) != 0;
        break;
      case kOpReset: {
        timeout = readU32(kAttrStopCommandTimeout, 0);
        runSync = readU32(kAttrRunCommandsSync, 1);
        const std::uint32_t period = readU32(kAttrMonitorCommandPeriod, 5);
        const tarn_opstate_t st = getOpState();
        if (st != TARN_OPSTATE_FAILED_OFFLINE && st != TARN_OPSTATE_OFFLINE)
          setOpState(TARN_OPSTATE_PENDING_OFFLINE);
        async = (runSync & 0x1) != 0;
        moxa_rmf2v::RMRcpLock lk(this);
        itsMonitorMode = 3;
        removeOp(pItsStuckOp);
        pItsStuckOp = addOp(scheduler(), "StuckTimeout", CommandRunAccess::stubStuckTimeout, this,
                            std::max(timeout, period) + 10);
        break;
      }
      case kOpMovePrepare:
      case kOpMoveComplete:
      case kOpMoveCancel:
        timeout = readU32(kAttrStartCommandTimeout, 0);
        break;
      case kOpCleanup:
        timeout = readU32(kAttrCleanupCommandTimeout, 10);
        break;
      default:
        break;
    }

    // The environment is written under the lock; the run takes a copy.
    EnvBlock* envp = nullptr;
    {
      moxa_rmf2v::RMRcpLock lk(this);
      if (hasSupporter) {
        pItsExecEnv.add("AX_SUPPORTING_RESOURCE_RH", supporterRh.c_str());
        if (op == kOpStart) pItsExecEnv.add("AX_SUPPORTING_RESOURCE_NAME", supporterName.c_str());
      } else {
        pItsExecEnv.add("AX_SUPPORTING_RESOURCE_RH", nullptr);
        pItsExecEnv.add("AX_SUPPORTING_RESOURCE_NAME", nullptr);
      }
      pItsExecEnv.add("AX_REGISTRATION_KEY", token.c_str());
      pItsExecEnv.add("AX_RESOURCE_PRIMARY", flags != 0 ? "1" : nullptr);
      if (op == kOpStop) pItsExecEnv.add("AX_RESET", "0");
      if (op == kOpReset) pItsExecEnv.add("AX_RESET", "1");
      envp = new EnvBlock(pItsExecEnv);
    }
    std::unique_ptr<EnvBlock> env(envp);

    if (line.empty()) {
      trace("ApplicationRcp::runCommand() cmd == NULL! user %s", user.c_str());
      {
        moxa_rmf2v::RMRcpLock lk(this);
        itsOpRunning = 0;
        if (isCleanup) itsCleanupOpRunning = 0;
      }
      if (answersRequest(op)) opComplete(nullptr);
      return;
    }

    doneTable_->reapComplete();
    LclCommand* old;
    cmd = new LclCommand(moxa_base::CCommand::kNewProcessGroup, this,
                         isCleanup ? LclCommand::kUseCleanup : LclCommand::kUseAction);
    cmd->setBlockedTable(blockedTable_);
    {
      moxa_rmf2v::RMRcpLock lk(this);
      LclCommand*& field = isCleanup ? pItsCleanupCCommand : pItsActCCommand;
      old = field;
      field = cmd;
    }
    if (old != nullptr) {
      old->waitCompletion();
      delete old;
    }
    reserve();  // for as long as the command belongs to the run

    if (async) {
      {
        moxa_rmf2v::RMRcpLock lk(this);
        if (isCleanup) {
          pItsCleanupTimeoutOp =
              addOp(scheduler(), "CleanupCmdTimeout", CommandRunAccess::stubCleanupCmdTimeout, this, timeout);
        } else {
          pItsTimeoutOp = addOp(scheduler(), "CmdTimeout", CommandRunAccess::stubCmdTimeout, this, timeout);
        }
        cmd->setStopFirst((runSync & 0x8) != 0);
      }
      runCaptured(cmd, line, *env, user, runSync);
      trace("ApplicationRcp::runCommand() started %s", line.c_str());
      return;
    }

    // A waiting run: its exit status does not decide the request, but it is
    // kept in the trace. It has no time-out of its own; one still pending
    // from an earlier run is taken off the schedule, not just forgotten, or
    // it would fire on this resource after it is gone.
    {
      moxa_rmf2v::RMRcpLock lk(this);
      removeOp(pItsTimeoutOp);
    }
    cmd->inactivateCallback();
    int status = 0;
    cmd->runUserCommandWait(line.c_str(), env->get(), user.c_str(), &status,
                            runOptions(runSync, moxa_base::CCommand::kWaitRun));
    char code[16];
    std::snprintf(code, sizeof code, "%d", moxa_base::CCommand::exitCodeOf(status));
    trace("ApplicationRcp::runCommand() synchronous run ended, exit code %s (not examined) %s", code,
          line.c_str());
    {
      moxa_rmf2v::RMRcpLock lk(this);
      if (op == kOpStart) itsMonitorMode = 1;
      if (op == kOpStop) itsMonitorMode = 2;
      if (op == kOpReset) setOfflineFlag(0);
      itsOpRunning = 0;
      if (pItsActCCommand == cmd) pItsActCCommand = nullptr;
    }
    delete cmd;
    unreserve();
    opComplete(nullptr);
  } catch (const std::exception& e) {
    trace("ApplicationRcp::runCommand() user %s error %s", user.c_str(), e.what());
    cu_error_t* err = moxa_rmf::RMMapExceptionToError(e);
    if (answersRequest(op)) opComplete(err);
    cu_rel_error_1(err);
    LclCommand* dead = nullptr;
    {
      moxa_rmf2v::RMRcpLock lk(this);
      if (isCleanup) {
        itsCleanupOpRunning = 0;
        removeOp(pItsCleanupTimeoutOp);
        dead = pItsCleanupCCommand;
        pItsCleanupCCommand = nullptr;
      } else {
        itsOpRunning = 0;
        removeOp(pItsTimeoutOp);
        dead = pItsActCCommand;
        pItsActCCommand = nullptr;
      }
    }
    if (dead != nullptr) {
      dead->inactivateCallback();
      dead->killCommand();
      parkKilled(dead);
      unreserve();
    }
  }
}

void ApplicationRcp::parkKilled(LclCommand* command) {
  killedTable_->reapComplete();
  blockedTable_->reapComplete();
  killedTable_->push_back(command);
}

void ApplicationRcp::commandComplete(int exitStatus) {
  cu_error_t* error = nullptr;
  bool direct = false;
  bool refresh = false;
  bool release = false;
  bool answers = false;
  SimpleWorkBlock* waiting = nullptr;
  // Read before the lock: the table has locks of its own.
  bool ok = false;
  std::uint32_t runSync = readU32(kAttrRunCommandsSync, 0, &ok);
  if (!ok) {
    trace("Error: Exception in %s while trying to get attribute value for APPLICATION_RUNCOMMANDSSYNC_PRA_ID",
          "commandComplete");
    runSync = 0;
  }
  {
    moxa_rmf2v::RMRcpLock lk(this);
    removeOp(pItsCmdKillTimeoutOp);
    bool timedOut = true;
    if (pItsTimeoutOp != nullptr) {
      timedOut = scheduler()->removeOperation(pItsTimeoutOp) != moxa_rmf2v::RM_SCHED_REMOVED;
      pItsTimeoutOp = nullptr;
    }
    if (exitStatus == 23) exitStatus = 0;
    if (exitStatus == 42) {
      exitStatus = 0;
      timedOut = true;
    }
    const int op = itsOpRunning;
    if (exitStatus == 0 && !timedOut) {
      switch (op) {
        case kOpStart:
          itsMonitorMode = 1;
          break;
        case kOpStop:
          itsMonitorMode = 2;
          break;
        case kOpReset:
          if (getOpState() == TARN_OPSTATE_OFFLINE) removeOp(pItsStuckOp);
          setOfflineFlag(0);
          break;
        case kOpMovePrepare:
          itsMoveState =
              packMoveState(pItsMoveCompleteCommand.empty() ? std::uint32_t{kMoveNone} : std::uint32_t{2});
          break;
        case kOpMoveComplete:
        case kOpMoveCancel:
          itsMoveState = packMoveState(kMoveNone);
          break;
        default:
          break;
      }
    } else {
      int msg = timedOut ? kMsgStartTimedOut : kMsgStartFailed;
      int id = 1;
      switch (op) {
        case kOpStop:
          msg = timedOut ? kMsgStopTimedOut : kMsgStopFailed;
          id = 2;
          itsMonitorMode = 2;
          break;
        case kOpReset:
          msg = timedOut ? kMsgResetTimedOut : kMsgResetFailed;
          id = 5;
          break;
        case kOpMovePrepare:
          msg = timedOut ? kMsgPrepareTimedOut : kMsgPrepareFailed;
          id = 8;
          itsMoveState = packMoveState(kMoveFailed);
          itsMoveTarget = qn_resource_handle{};
          break;
        case kOpMoveComplete:
          msg = timedOut ? kMsgCompleteTimedOut : kMsgCompleteFailed;
          id = 9;
          itsMoveState = packMoveState(kMoveFailed);
          break;
        case kOpMoveCancel:
          msg = timedOut ? kMsgCancelTimedOut : kMsgCancelFailed;
          id = 10;
          itsMoveState = packMoveState(kMoveFailed);
          break;
        default:
          itsMonitorMode = 0;
          break;
      }
      const std::string out = pItsActCCommand != nullptr ? pItsActCCommand->getStdoutText() : "";
      const std::string err = pItsActCCommand != nullptr ? pItsActCCommand->getStderrText() : "";
      error = pkg_error(id, msg, "commandComplete", nullptr, exitStatus, out.c_str(), err.c_str());
    }
    if (pTrace != nullptr) {
      pTrace->recordString(kCatInfo, 1, kTpRunner, "%s %s: %s, exit status %d",
                           op == kOpStart   ? "Start"
                           : op == kOpStop  ? "Stop"
                           : op == kOpReset ? "Reset"
                                            : "Unknown",
                           pItsName.c_str(),
                           error == nullptr ? "succeeded"
                           : timedOut       ? "timed out"
                                            : "failed",
                           exitStatus);
    }
    direct = !timedOut && exitStatus == 0 && op == kOpStart && (runSync & 0x4) != 0;
    answers = answersRequest(op);
    itsOpRunning = 0;
    refresh = !direct && (runSync & 0x1) != 0 && op >= kOpStart && op <= kOpReset;
    if (pItsActCCommand != nullptr) {
      // A command given up by its guard stays in the blocked table; any
      // other goes to the table of ended runs, reaped by the next run (its
      // thread is still returning from this callback).
      if (pItsActCCommand->getUse() != LclCommand::kUseNone) doneTable_->push_back(pItsActCCommand);
      pItsActCCommand = nullptr;
      release = true;
    }
    if (direct && pItsProcessCommandString.empty()) itsIgnoreNextMonitorRun = true;
    // The run is over: the next work of the resource may start its own.
    waiting = takeNextWaitingLocked();
  }
  if (refresh) refreshOpState(0);
  if (answers) opComplete(error);
  cu_rel_error_1(error);
  if (direct) setMonitorOpState(TARN_OPSTATE_ONLINE);
  reportMoveState();
  runWaitingWork(waiting);
  if (release) unreserve();
}

void ApplicationRcp::cleanupComplete(int exitStatus, LclCommand*) {
  bool release = false;
  bool succeeded = false, wasRunning = false;
  qn_resource_handle target{};
  {
    moxa_rmf2v::RMRcpLock lk(this);
    removeOp(pItsCleanupKillTimeoutOp);
    bool timedOut = true;
    if (pItsCleanupTimeoutOp != nullptr) {
      timedOut = scheduler()->removeOperation(pItsCleanupTimeoutOp) != moxa_rmf2v::RM_SCHED_REMOVED;
      pItsCleanupTimeoutOp = nullptr;
    }
    if (exitStatus == 23) exitStatus = 0;
    if (exitStatus == 42) {
      exitStatus = 0;
      timedOut = true;
    }
    wasRunning = itsCleanupOpRunning == kOpCleanup;
    succeeded = exitStatus == 0 && !timedOut;
    itsCleanupOpRunning = 0;
    target = movePrepareSupportingRH;
    trace("Cleanup %s: %s", pItsName.c_str(), succeeded ? "succeeded" : timedOut ? "timed out" : "failed");
    if (pItsCleanupCCommand != nullptr) {
      if (pItsCleanupCCommand->getUse() != LclCommand::kUseNone) doneTable_->push_back(pItsCleanupCCommand);
      pItsCleanupCCommand = nullptr;
      release = true;
    }
  }
  if (wasRunning) {
    const qn_resource_handle none{};
    if (succeeded) {
      setMoveState(kMoveNone, &none, true);
    } else {
      setMoveState(kMoveFailed, &target, false);
    }
  }
  if (release) unreserve();
}

// ---- Time-outs and kill guards ---------------------------------------------

void ApplicationRcp::commandTimedOut(int nolog) {
  std::string name;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    if (pItsActCCommand != nullptr) {
      setupGuard(SETUP_GUARD_COMMAND);
      if (pItsActCCommand->getStopFirst()) {
        pItsActCCommand->setStopFirst(false);
        pItsTimeoutOp = addOp(scheduler(), "CmdTimeout", CommandRunAccess::stubCmdTimeout, this, 5);
        pItsActCCommand->signalCommand(SIGTERM);
        return;
      }
      pItsActCCommand->killCommand();
    }
    // Called directly too (a removal ends the runs at once): a time-out
    // still pending is taken off the schedule, or it would fire on this
    // resource after it is gone.
    removeOp(pItsTimeoutOp);
    name = pItsName;
  }
  if (nolog == 0) logWithName(kTmplCommandTimeout, name);
}

void ApplicationRcp::cleanupTimedOut(int nolog) {
  std::string name;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    if (pItsCleanupCCommand != nullptr) {
      setupGuard(SETUP_GUARD_CLEANUP);
      if (pItsCleanupCCommand->getStopFirst()) {
        pItsCleanupCCommand->setStopFirst(false);
        pItsCleanupTimeoutOp =
            addOp(scheduler(), "CleanupCmdTimeout", CommandRunAccess::stubCleanupCmdTimeout, this, 5);
        pItsCleanupCCommand->signalCommand(SIGTERM);
        return;
      }
      pItsCleanupCCommand->killCommand();
    }
    removeOp(pItsCleanupTimeoutOp);
    name = pItsName;
  }
  if (nolog == 0) logWithName(kTmplCleanupTimeout, name);
}

void ApplicationRcp::endRunsForRemoval() {
  {
    moxa_rmf2v::RMRcpLock lk(this);
    if (pItsActCCommand != nullptr) pItsActCCommand->setStopFirst(false);
    if (pItsCleanupCCommand != nullptr) pItsCleanupCCommand->setStopFirst(false);
    // Their ends give back the runs' reservations, so the removal can end.
    if (pItsMonCCommand != nullptr) pItsMonCCommand->killCommand();
    if (pItsHealthCCommand != nullptr) pItsHealthCCommand->killCommand();
  }
  commandTimedOut(1);
  cleanupTimedOut(1);
}

void ApplicationRcp::stuckTimedOut() {
  moxa_rmf2v::RMRcpLock lk(this);
  if (pItsStuckOp == nullptr) {
    trace("stuckTimedOut: no stuck operation for %s", pItsName.c_str());
    return;
  }
  const tarn_opstate_t st = getOpState();
  if (st != TARN_OPSTATE_OFFLINE && st != TARN_OPSTATE_FAILED_OFFLINE) setOpState(TARN_OPSTATE_STUCK_ONLINE);
  pItsStuckOp = nullptr;
}

void ApplicationRcp::setupGuard(SetupGuardMode mode) {
  moxa_rmf2v::RMRcpLock lk(this);
  switch (mode) {
    case SETUP_GUARD_COMMAND:
      if (pItsCmdKillTimeoutOp == nullptr) {
        pItsCmdKillTimeoutOp =
            addOp(scheduler(), "CommandKillTimeout", CommandRunAccess::stubCmdKillTimeout, this, 60);
      }
      break;
    case SETUP_GUARD_CLEANUP:
      if (Tessaly_kill.load() && pItsCleanupKillTimeoutOp == nullptr) {
        pItsCleanupKillTimeoutOp =
            addOp(scheduler(), "CleanupKillTimeout", CommandRunAccess::stubCleanupKillTimeout, this, 60);
      }
      break;
    case SETUP_GUARD_MONITOR:
      if (Tessaly_kill.load() && pItsMonKillTimeoutOp == nullptr) {
        pItsMonKillTimeoutOp =
            addOp(scheduler(), "MonitorKillTimeout", CommandRunAccess::stubMonKillTimeout, this, 60);
      }
      break;
  }
}

namespace {
// The last resort: the command's group first, then the daemon itself, so
// the controller restarts it.
[[noreturn]] void killSelf(int tmpl, const std::string& name, LclCommand* command) {
  logWithName(tmpl, name);
  if (command != nullptr) command->killCommand();
  ::kill(::getpid(), SIGKILL);
  std::abort();
}
}  // namespace

void CommandRunAccess::stubMonKillTimeout(void* arg) {
  if (rcpOf(arg)->isDeleted() || !Tessaly_kill.load()) return;
  ApplicationRcp* rcp = rcpOf(arg);
  std::string name;
  LclCommand* cmd;
  {
    moxa_rmf2v::RMRcpLock lk(rcp);
    rcp->pItsMonKillTimeoutOp = nullptr;
    name = rcp->pItsName;
    cmd = rcp->pItsMonCCommand;
  }
  killSelf(kTmplMonitorKill, name, cmd);
}

void ApplicationRcp::cmdKillTimedOut() {
  std::string name;
  LclCommand* cmd = nullptr;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    pItsCmdKillTimeoutOp = nullptr;
    // A guard that fires means the run did not end in time, whatever
    // expiry is still pending.
    removeOp(pItsTimeoutOp);
    name = pItsName;
    cmd = pItsActCCommand;
    if (!Tessaly_kill.load() && cmd != nullptr) {
      cmd->inactivateCallback();
      blockedTable_->push_back(cmd);
      if (killedTable_->size() > 50) Tessaly_kill.store(true);
    }
  }
  if (Tessaly_kill.load()) killSelf(kTmplCommandKill, name, cmd);
  commandComplete(1);
}

void ApplicationRcp::cleanupKillTimedOut() {
  std::string name;
  LclCommand* cmd;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    pItsCleanupKillTimeoutOp = nullptr;
    name = pItsName;
    cmd = pItsCleanupCCommand;
  }
  if (Tessaly_kill.load()) killSelf(kTmplCleanupKill, name, cmd);
}

// ---- Lifetime ---------------------------------------------------------------

void ApplicationRcp::retireRuns() {
  // A time-out that was running when its handle was taken can arm the next
  // one (the kill after SIGTERM, a guard): take what it left, until a pass
  // finds nothing.
  while (retireRunsOnce()) {
  }
}

bool ApplicationRcp::retireRunsOnce() {
  moxa_rmf2v::RMSchedule* s = scheduler();
  std::vector<moxa_rmf2v::RMOperationHandle> ops;
  LclCommand *act, *clean, *mon, *health;
  SimpleWorkBlock* held;
  std::deque<SimpleWorkBlock*> waiting;
  moxa_rmf2v::RMOperationHandle monitorOp;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    ops = {pItsTimeoutOp,      pItsCleanupTimeoutOp, pItsCmdKillTimeoutOp, pItsCleanupKillTimeoutOp,
           pItsStuckOp,        pItsMonTimeoutOp,     pItsMonKillTimeoutOp, pItsHealthOp,
           pItsHealthTimeoutOp};
    pItsTimeoutOp = pItsCleanupTimeoutOp = pItsCmdKillTimeoutOp = pItsCleanupKillTimeoutOp = pItsStuckOp =
        nullptr;
    pItsMonTimeoutOp = pItsMonKillTimeoutOp = pItsHealthOp = pItsHealthTimeoutOp = nullptr;
    monitorOp = pItsMonitorOp;
    pItsMonitorOp = nullptr;
    act = pItsActCCommand;
    clean = pItsCleanupCCommand;
    mon = pItsMonCCommand;
    health = pItsHealthCCommand;
    pItsActCCommand = pItsCleanupCCommand = pItsMonCCommand = pItsHealthCCommand = nullptr;
    held = pItsScheduledWorkBlock;
    pItsScheduledWorkBlock = nullptr;
    waiting.swap(itsWaitingWork);
  }
  // Waits for a guard that is running now (not from the schedule's own
  // thread, where it answers at once), so none touches this object later.
  for (auto op : ops)
    if (op != nullptr) s->removeOperationWait(op);
  if (moxa_rmf2v::RMSchedule* m = monitorScheduler_.get(); m != nullptr && monitorOp != nullptr)
    m->removeOperationWait(monitorOp);
  // A time-out already taken off the schedule to run is no longer in the
  // fields when a completing command cleared its handle: wait for it too, or
  // it would start on a freed resource.
  bool found = s->waitUntilNotRunning(this);
  if (moxa_rmf2v::RMSchedule* m = monitorScheduler_.get(); m != nullptr)
    found = m->waitUntilNotRunning(this) || found;
  found = found || held != nullptr || !waiting.empty() || monitorOp != nullptr;
  for (auto op : ops) found = found || op != nullptr;
  for (LclCommand* c : {act, clean, mon, health}) found = found || c != nullptr;
  for (LclCommand* c : {act, clean, mon, health}) {
    if (c == nullptr) continue;
    c->inactivateCallback();
    c->setRcp(nullptr);
    // One given up by its guard is already in the blocked table.
    if (c->getUse() == LclCommand::kUseNone && blockedTable_->erase(c)) {
      blockedTable_->push_back(c);
      continue;
    }
    c->killCommand();
    killedTable_->push_back(c);
  }
  delete held;
  for (SimpleWorkBlock* b : waiting) delete b;
  return found;
}

}  // namespace tessaly
