/*
 * Simulates a resource whose online, offline, move and cleanup operations finish after
 * configurable delays. A request sets an intermediate state and schedule queues a Ticket; later
 * the scheduler calls a stub, and runStep applies the final state if that ticket is still current.
 * mu_ guards the states, delays and pending steps, and helpers such as changeOpState, cancel,
 * schedule and the Cmd functions expect it to be held. regMu_ guards the event registration, whose
 * callbacks fill onlinenodes, the source of the node list of a READY move.
 */
#include "pimdal/TestRcp.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <cu_handle.h>
#include <moxa_base/CException.h>
#include <moxa_rmf/RMErrors.h>
#include <tarn/tn.h>

#include "pimdal/PimdalMessages.h"
#include "pimdal/PimdalRmcp.h"
#include "pimdal/TestClassDef.h"
#include "pimdal/TestRccp.h"

namespace pimdal {

using moxa_rmf2v::RMActionResponse;
using moxa_rmf2v::RMAttributeValueResponse;

// What a scheduled step carries: its resource, its kind and the sequence
// number of the scheduling that made it. Owned by the scheduler's call
// once added; freed by the step, or by the canceller that removed it.
struct TestRcp::Ticket {
  TestRcp* rcp;
  Step step;
  std::uint64_t seq;
};

namespace {

// Indexed by Step, as is kStubs below; a new step needs an entry at the same position in both.
constexpr const char* kStepNames[] = {"StartCmd",    "StopCmd",   "PrepareCmd",
                                      "CompleteCmd", "CancelCmd", "CleanupCmd"};

// Relies on kStart and kStop being the first two values of Step. schedule uses this to decide
// which group of pending steps a new one replaces.
bool isOpStep(int s) { return s <= 1; }

std::uint32_t u32Of(const rm_attribute_value& v) { return v.rm_value.u32; }

}  // namespace

// Frees the ticket whether the step acted or was out of date. Once runStep has returned, a waiting
// destructor may have freed the resource, so only the ticket may be touched here, not t->rcp.
void TestRcp::runTicket(void* arg) {
  auto* t = static_cast<Ticket*>(arg);
  t->rcp->runStep(t->step, t->seq);
  delete t;
}
// This stub and the five below do the same thing: the ticket, not the stub, decides which step
// runs.
void stubStartCmd(void* ticket) { TestRcp::runTicket(ticket); }
void stubStopCmd(void* ticket) { TestRcp::runTicket(ticket); }
void stubPrepareCmd(void* ticket) { TestRcp::runTicket(ticket); }
void stubCompleteCmd(void* ticket) { TestRcp::runTicket(ticket); }
void stubCancelCmd(void* ticket) { TestRcp::runTicket(ticket); }
void stubCleanupCmd(void* ticket) { TestRcp::runTicket(ticket); }

namespace {
constexpr moxa_rmf2v::RMScheduleFunc kStubs[] = {stubStartCmd,    stubStopCmd,   stubPrepareCmd,
                                                 stubCompleteCmd, stubCancelCmd, stubCleanupCmd};
}  // namespace

// ---- construction ----

TestRcp::TestRcp(const qn_resource_handle* handle, TestRccp* rccp, const qn_resource_handle* aggregate,
                 std::uint64_t nodeId, std::uint32_t resourceType, std::uint32_t timeToStart,
                 std::uint32_t timeToStop, std::uint32_t writeToSyslog, std::uint32_t moveTime,
                 std::uint32_t moveFail, const char* name, std::uint32_t variety)
    : RMAgRcp(handle, rccp, nodeId, aggregate, resourceType, 0, variety),
      rccp_(rccp),
      services_(rccp->services()),
      itsTimeToStart(timeToStart),
      itsTimeToStop(timeToStop),
      itsWriteToSyslog(writeToSyslog),
      itsMoveTime(moveTime),
      itsMoveFail(moveFail) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRcpCtorIn);
  if (name != nullptr) {
    pItsName = name;
  } else {
    // No name was passed, so the stored attribute is read from the class. The value is freed after
    // its text has been copied; if nothing usable is found, the name stays empty.
    qn_data_type_t type = QN_UNKNOWN;
    qn_value_t value{};
    if (rccp->getAttributeValue(handle, kAttrName, &type, &value)) {
      if (type == QN_CHAR_PTR && value.str != nullptr) pItsName = value.str;
      RMFreeValue(type, &value);
    }
  }
  {
    // changeOpState expects the lock. For an aggregate it also tells the group service, so
    // services_ has to be initialized by now.
    qn::MutexLock lk(mu_);
    changeOpState(TARN_OPSTATE_OFFLINE);
  }
  // The unconverted name is the fallback; it is replaced only if the conversion succeeds.
  pItsLocalizedName = pItsName;
  if (auto* pr = dynamic_cast<PimdalRmcp*>(getRmcp())) {
    std::string converted;
    if (pr->convUtf8ToSys(pItsName.c_str(), &converted) == 0) pItsLocalizedName = converted;
  }
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRcpCtorOut);
}

TestRcp::~TestRcp() {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRcpDtorIn);
  {
    // The registration ends before mu_ is taken. Event callbacks take mu_ in constituentEvent, so
    // unregistering while holding it could wait for a callback that is itself waiting for the
    // lock.
    qn::MutexLock lk(regMu_);
    if (registered_ && services_.events != nullptr) services_.events->unregisterEvent(itsRegistrationId);
    registered_ = false;
    pItsEventCb.reset();
  }
  {
    qn::MutexLock lk(mu_);
    // Each removed ticket lowers inFlight_, so what is left in the count afterwards are steps the
    // scheduler has already started.
    for (int s = 0; s < kStepCount; ++s) cancel(static_cast<Step>(s));
    // A step that is running (waiting for this lock, or just past the
    // check) still uses this object: wait until it has let go.
    while (inFlight_ > 0) lk.wait(idle_);
    onlinenodes.clear();
  }
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRcpDtorOut);
}

// ---- scheduling ----

void TestRcp::cancel(Step step) {
  Pending& p = pending_[step];
  if (p.handle == nullptr) return;
  moxa_rmf2v::RMSchedule* sched = getRmcp()->getScheduler();
  // Decides who frees the ticket. If the operation was removed, its stub will not run and the
  // ticket is freed here; otherwise runTicket has it and frees it, and runStep lowers the count.
  if (sched->removeOperation(p.handle) == moxa_rmf2v::RM_SCHED_REMOVED) {
    delete static_cast<Ticket*>(p.ticket);
    --inFlight_;
    if (inFlight_ == 0) idle_.notify_all();
  }
  // Otherwise the step is running: it finds its sequence number gone and
  // does nothing.
  p = Pending{};
}

// Needs mu_. The lock also closes a race: with a delay of 0 the stub may be called before pending_
// is filled in below, but runStep then waits for mu_ and finds the entry complete.
void TestRcp::schedule(Step step, std::uint32_t seconds) {
  // A new operation replaces the pending ones of its kind (start and stop;
  // the move steps), so no earlier step can fire after it.
  const int first = isOpStep(step) ? kStart : kPrepare;
  const int last = isOpStep(step) ? kStop : kCleanup;
  // Scheduling kStop, for example, cancels a pending kStart or kStop and leaves a pending move
  // step alone.
  for (int s = first; s <= last; ++s) cancel(static_cast<Step>(s));
  // Each scheduling gets a new number, which tells a cancelled step that is already running from a
  // newer one of the same kind.
  auto* t = new Ticket{this, step, nextSeq_++};
  struct timespec due {};
  RMGetFutureTime(&due, seconds, 0);
  moxa_rmf2v::RMOperationHandle h =
      getRmcp()->getScheduler()->addOperation(kStepNames[step], kStubs[step], t, due);
  // The scheduler took nothing over, so the ticket still belongs to this function and inFlight_ is
  // not raised.
  if (h == nullptr) {
    delete t;
    return;
  }
  ++inFlight_;
  pending_[step] = Pending{h, t->seq, t};
}

// Acts only if pending_ still holds this sequence number. Suppose step 5 is waiting for mu_ while
// a new start is scheduled as number 6: step 5 then finds 6 in pending_, changes no state and only
// lowers the count.
void TestRcp::runStep(Step step, std::uint64_t seq) {
  qn::MutexLock lk(mu_);
  if (pending_[step].handle != nullptr && pending_[step].seq == seq) {
    pending_[step] = Pending{};
    switch (step) {
      case kStart:
        StartCmd();
        break;
      case kStop:
        StopCmd();
        break;
      case kPrepare:
        PrepareCmd();
        break;
      case kComplete:
        CompleteCmd();
        break;
      case kCancel:
        CancelCmd();
        break;
      case kCleanup:
        CleanupCmd();
        break;
      default:
        break;
    }
  }
  // Lowered for outdated steps too, because schedule counted them. The destructor waits for zero
  // and can go on once this function releases mu_, so nothing after this may use the object.
  --inFlight_;
  if (inFlight_ == 0) idle_.notify_all();
}

// Counts the steps still wanted. This can be less than inFlight_, which also includes a cancelled
// step that had already started.
int TestRcp::pendingSteps() const {
  qn::MutexLock lk(mu_);
  int n = 0;
  for (const auto& p : pending_) n += p.handle != nullptr ? 1 : 0;
  return n;
}

// ---- states ----

// Published through the control point's event sink (the Tarn event path),
// under the resource's lock so that watchers hear the changes in order.
void TestRcp::changeOpState(tarn_opstate_t state) {
  setOpState(state);
  if (isAggregate() && services_.group != nullptr)
    services_.group->noteAggregateState(*getResourceHandle(), static_cast<std::uint32_t>(state));
}

// The type alone does not decide: a resource for which isLocal is true is a constituent, as in
// invokeAction, whatever its type.
bool TestRcp::isAggregate() const {
  const std::uint32_t type = getResourceType();
  return (type == 1 || type == 2) && !isLocal();
}

// Without a group service nothing restricts an aggregate, and it is run here.
bool TestRcp::cannotActHere() const {
  return isAggregate() && services_.group != nullptr && !services_.group->canActForAggregates();
}

// Builds the refusal for a command that another node has to run; the caller releases it. The loop
// looks for the leader's entry to name it, and a plain message is used when none fits.
cu_error_t* TestRcp::notOwnerError(const char* fn) const {
  // The leader's node is named, by its number too, so that moxad can send
  // the command there (RMRunsOnNode); without a leader there is nowhere to go.
  const std::uint64_t leaderId = services_.group != nullptr ? services_.group->getGroupLeaderNodeId() : 0;
  const moxa_rmf2v::RMRmcp* rmcp = rccp_->getRmcp();
  for (const moxa_rmf2v::RMNodeEntry& node : rmcp->getNodes()) {
    // Skips everything when no leader is known, and also an entry with this node's own number, so
    // the error never points the command back to the node that refused it.
    if (leaderId == 0 || node.nodeId != leaderId || node.nodeNumber == rmcp->getNodeNumber()) continue;
    const std::string name =
        node.nodeName.empty() ? "node " + std::to_string(node.nodeNumber) : node.nodeName;
    return cu_pkg_error_1(static_cast<std::int32_t>(TN_E_RUNS_ON_NODE), nullptr, nullptr, 0, 0,
                          "%1$s: the aggregate %2$s cannot be run here: this node does not lead its class's "
                          "group (the leader's node runs it: %3$s, node number %4$d)",
                          fn, pItsLocalizedName.c_str(), name.c_str(), static_cast<int>(node.nodeNumber));
  }
  const std::string what =
      std::string(fn) + ": the aggregate " + pItsLocalizedName +
      " cannot be run here: this node does not lead its class's group (the leader's node runs it)";
  return moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_FAILED, what.c_str());
}

// Goes on from a given state. A pending state starts its full delay here, so the operation still
// reaches its end: PENDING_ONLINE with itsTimeToStart 30 leads to ONLINE about 30 seconds from
// now.
void TestRcp::adoptOpState(std::uint32_t opState) {
  qn::MutexLock lk(mu_);
  switch (opState) {
    case TARN_OPSTATE_PENDING_ONLINE:
      changeOpState(TARN_OPSTATE_PENDING_ONLINE);
      schedule(kStart, itsTimeToStart);
      break;
    case TARN_OPSTATE_PENDING_OFFLINE:
      changeOpState(TARN_OPSTATE_PENDING_OFFLINE);
      schedule(kStop, itsTimeToStop);
      break;
    default:
      // A state equal to the current one is not published again.
      if (opState != static_cast<std::uint32_t>(getOpState()))
        changeOpState(static_cast<tarn_opstate_t>(opState));
      break;
  }
}

bool TestRcp::isFailed() const {
  qn::MutexLock lk(mu_);
  return isFailed_;
}
std::string TestRcp::getName() const { return pItsName; }
std::string TestRcp::getLocalizedName() const { return pItsLocalizedName; }

// Only the value 1 in itsWriteToSyslog turns logging on. The length includes the terminating zero,
// so the name "db1" is passed as 4 bytes.
void TestRcp::logEntry(int index, const char* file, int line) {
  if (itsWriteToSyslog != 1) return;
  log_error(index, file, line, kLogVersion, kLogEvent, pItsLocalizedName.c_str(),
            static_cast<int>(pItsLocalizedName.size() + 1), nullptr);
}

void TestRcp::logForced(int index, std::uint32_t value, const char* file, int line) {
  if (itsWriteToSyslog != 1) return;
  // The name, a comma, a blank and the one character '0' + value.
  std::string detail = pItsLocalizedName + ", ";
  // For the resource "db1" and the value 2 the detail becomes "db1, 2". Adding to '0' gives a
  // digit for values 0 to 9.
  detail.push_back(static_cast<char>('0' + value));
  log_error(index, file, line, kLogVersion, kLogEvent, detail.c_str(), static_cast<int>(detail.size() + 1),
            nullptr);
}

// ---- online, offline, reset ----

void TestRcp::doOnline(const qn_resource_handle*, std::uint32_t) {
  static constexpr char kFn[] = "TestRCP::doOnline";
  traceEntry(kFn);
  cu_error_t* refusal = nullptr;
  {
    qn::MutexLock lk(mu_);
    // Ownership is tested before isFailed_, so a node that may not act points to the leader even
    // when its own copy is marked failed.
    if (cannotActHere()) {
      refusal = notOwnerError(kFn);
    } else if (isFailed_) {
      refusal = pkg_error(kErrIdOpRefused, kMsgOnlineRefused, kFn, pItsLocalizedName.c_str(),
                          pItsLocalizedName.c_str());
    } else {
      logEntry(kTmplOnlineRequest, __FILE__, __LINE__);
      // The current state is not looked at: a resource that is already online goes through
      // PENDING_ONLINE again and has its start delay begin anew.
      changeOpState(TARN_OPSTATE_PENDING_ONLINE);
      schedule(kStart, itsTimeToStart);
    }
  }
  // Called after the lock has been released. Null tells the framework that the request was
  // accepted, not that the resource is online; that follows when StartCmd publishes ONLINE. The
  // error stays owned here and is released after the call.
  opComplete(refusal);
  cu_rel_error_1(refusal);
  traceExit(kFn);
}

// Run by runStep with mu_ held when the start delay is over.
void TestRcp::StartCmd() {
  traceEntry("TestRCP::StartCmd");
  logEntry(kTmplOnline, __FILE__, __LINE__);
  changeOpState(TARN_OPSTATE_ONLINE);
  traceExit("TestRCP::StartCmd");
}

void TestRcp::doOffline() {
  static constexpr char kFn[] = "TestRCP::doOffline";
  traceEntry(kFn);
  cu_error_t* refusal = nullptr;
  {
    qn::MutexLock lk(mu_);
    if (cannotActHere()) {
      refusal = notOwnerError(kFn);
    } else if (isFailed_) {
      refusal = pkg_error(kErrIdOpRefused, kMsgOfflineRefused, kFn, pItsLocalizedName.c_str(),
                          pItsLocalizedName.c_str());
    } else {
      logEntry(kTmplOfflineRequest, __FILE__, __LINE__);
      // Only a resource that is ONLINE starts to stop. In any other state the request is accepted
      // and changes nothing, so a pending start stays scheduled.
      if (getOpState() == TARN_OPSTATE_ONLINE) {
        changeOpState(TARN_OPSTATE_PENDING_OFFLINE);
        schedule(kStop, itsTimeToStop);
      }
    }
  }
  opComplete(refusal);
  cu_rel_error_1(refusal);
  traceExit(kFn);
}

// The counterpart of StartCmd, run by runStep with mu_ held when the stop delay is over.
void TestRcp::StopCmd() {
  traceEntry("TestRCP::StopCmd");
  logEntry(kTmplOffline, __FILE__, __LINE__);
  changeOpState(TARN_OPSTATE_OFFLINE);
  traceExit("TestRCP::StopCmd");
}

// Takes the resource offline at once, without the stop delay. Unlike online and offline it is not
// refused for a failed resource, and it leaves isFailed_ as it is.
void TestRcp::doReset() {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpResetIn);
  cu_error_t* refusal = nullptr;
  {
    qn::MutexLock lk(mu_);
    if (cannotActHere()) {
      // As online and offline: only the leader's copy is listed and kept.
      refusal = notOwnerError("TestRCP::doReset");
    } else {
      // No new step is scheduled here, so nothing else would cancel the old ones: a start left
      // pending would bring the resource online after the reset. Move steps are not touched.
      cancel(kStart);
      cancel(kStop);
      logEntry(kTmplResetRequest, __FILE__, __LINE__);
      changeOpState(TARN_OPSTATE_OFFLINE);
    }
  }
  opComplete(refusal);
  cu_rel_error_1(refusal);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpResetOut);
}

// ---- attributes ----

void TestRcp::validateSetResourceParms(const rm_attribute_value* values, cu_error_t** errors,
                                       std::uint32_t count) {
  static constexpr char kFn[] = "TestRcp::validateSetResourceParms";
  traceEntry(kFn);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Every slot is written, null meaning accepted, so one bad value does not hide the result for
    // the others.
    errors[i] = nullptr;
    const rm_attribute_id_t id = values[i].rm_attribute_id;
    // Ids outside the range from kAttrForceOpState to kAttrMoveFail are passed over and keep their
    // null slot.
    if (values[i].rm_data_type == QN_UNKNOWN || id < kAttrForceOpState || id > kAttrMoveFail) continue;
    try {
      checkTestAttribute(values[i], false);
    } catch (const moxa_base::CErrorException& e) {
      errors[i] = e.dupError();
    }
  }
  traceExit(kFn);
}

// Nothing takes effect at this stage; chgResourceCommitted does the work.
void TestRcp::chgResourceApplied(const rm_attribute_value*, std::uint32_t, const qn_structured_data*) {}

void TestRcp::chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                                   const qn_structured_data*) {
  traceEntry("TestRcp::chgResourceCommitted");
  // Held for the whole loop, so a scheduled step sees either none or all of the values changed
  // together.
  qn::MutexLock lk(mu_);
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    if (v.rm_data_type != QN_UINT32) continue;
    const std::uint32_t x = u32Of(v);
    switch (v.rm_attribute_id) {
      case kAttrForceOpState:
        // Forcing FAILED_OFFLINE makes doOnline and doOffline refuse; forcing any other state
        // clears the mark, and requests are accepted again.
        isFailed_ = x == TARN_OPSTATE_FAILED_OFFLINE;
        changeOpState(static_cast<tarn_opstate_t>(x));
        logForced(kTmplOpStateForced, x, __FILE__, __LINE__);
        break;
      case kAttrTimeToStart:
        // A changed delay counts from the next scheduling on; a step already queued keeps its due
        // time. The other two delays behave in the same way.
        itsTimeToStart = x;
        break;
      case kAttrTimeToStop:
        itsTimeToStop = x;
        break;
      case kAttrWriteToSyslog:
        itsWriteToSyslog = x;
        break;
      case kAttrMoveTime:
        itsMoveTime = x;
        break;
      case kAttrMoveFail:
        itsMoveFail = x;
        break;
      case kAttrForceMoveState:
        // With keepFlags false the value replaces the whole packed word and is published even if
        // it equals the old one.
        setMoveStateLocked(x, false);
        logForced(kTmplMoveStateForced, x, __FILE__, __LINE__);
        break;
      default:
        break;
    }
  }
  traceExit("TestRcp::chResourceCommitted");
}

// ---- dynamic attributes ----

bool TestRcp::makeDynValue(rm_attribute_id_t id, rm_attribute_value* out) {
  *out = rm_attribute_value{};
  // Reads state guarded by mu_, so the caller holds it. After a true result the caller has to free
  // the value with RMFreeValue.
  out->rm_attribute_id = id;
  switch (id) {
    case kDynOpState:
      out->rm_data_type = QN_UINT32;
      out->rm_value.u32 = static_cast<std::uint32_t>(getOpState());
      return true;
    case kDynConfigChanged:
      out->rm_data_type = QN_UINT32;
      out->rm_value.u32 = itsConfigChangedState;
      return true;
    case kDynChangedAttributes:
      out->rm_data_type = QN_CHAR_PTR_ARRAY;
      // Reported as an array without elements.
      out->rm_value.array = RMMakeArray(QN_CHAR_PTR_ARRAY, nullptr, 0);
      return out->rm_value.array != nullptr;
    case kDynMoveState: {
      std::vector<qn_value_t> ids(itsMoveNodes.size());
      for (std::size_t i = 0; i < ids.size(); ++i) ids[i].u64 = itsMoveNodes[i];
      // The node list may be empty; the array is then made from a null pointer and a count of 0.
      qn_array_t* arr = RMMakeArray(QN_UINT64_ARRAY, ids.empty() ? nullptr : ids.data(),
                                    static_cast<std::uint32_t>(ids.size()));
      if (arr == nullptr) return false;
      out->rm_data_type = QN_SD_PTR;
      out->rm_value.sd = RMMakeSdImm(2, QN_UINT32, itsMovePacked, QN_UINT64_ARRAY, arr);
      std::free(arr);
      return out->rm_value.sd != nullptr;
    }
    case kDynOpQuorumState:
      out->rm_data_type = QN_UINT32;
      out->rm_value.u32 = itsOpQuorumState;
      return true;
    default:
      return false;
  }
}

// Expects mu_ to be held, so that notifications go out in the order of the changes. An attribute
// whose value cannot be built is silently not published.
void TestRcp::publishDyn(rm_attribute_id_t id) {
  rm_attribute_value v{};
  if (!makeDynValue(id, &v)) return;
  notifyDynamicResourceAttrsModified(&v, 1);
  RMFreeValue(v.rm_data_type, &v.rm_value);
}

void TestRcp::reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                       RMAttributeValueResponse* response) {
  static constexpr char kFn[] = "TestRCP::reportDynAttributeValues";
  traceEntry(kFn);
  std::vector<rm_attribute_value> out;
  // Marks the ids already answered, so an id that is asked for twice gives one value.
  bool taken[kDynResAttrCount] = {};
  {
    qn::MutexLock lk(mu_);
    for (std::uint32_t i = 0; i < count; ++i) {
      const rm_attribute_id_t id = ids[i];
      // The range test has to come first, because the id then indexes taken. Ids that nobody
      // monitors are left out.
      if (id >= kDynResAttrCount || taken[id] || !testMonitoringFlag(id)) continue;
      rm_attribute_value v{};
      if (!makeDynValue(id, &v)) continue;
      taken[id] = true;
      out.push_back(v);
    }
    if (!out.empty()) {
      const auto n = static_cast<std::uint32_t>(out.size());
      // With a response the values answer that request; without one they go out as a notification.
      if (response != nullptr)
        response->addAttributeValues(out.data(), n);
      else
        notifyDynamicResourceAttrsModified(out.data(), n);
    }
  }
  // Freed only here, because the call above still reads the values.
  for (auto& v : out) RMFreeValue(v.rm_data_type, &v.rm_value);
  traceExit(kFn);
}

// Takes mu_ itself, unlike setMoveStateLocked, which is why invokeAction calls it without holding
// the lock.
void TestRcp::setOpQuorumState(std::uint32_t value) {
  qn::MutexLock lk(mu_);
  itsOpQuorumState = value;
  publishDyn(kDynOpQuorumState);
}
std::uint32_t TestRcp::getOpQuorumState() const {
  qn::MutexLock lk(mu_);
  return itsOpQuorumState;
}

// ---- move state ----

void TestRcp::setMoveState(std::uint32_t state, bool keepFlags) {
  qn::MutexLock lk(mu_);
  setMoveStateLocked(state, keepFlags);
}

// Needs mu_. itsMovePacked combines the move state, selected by kMoveStateMask, with flag bits.
// With keepFlags only the state part changes, and a call that would not change it returns without
// publishing. In the other case the whole word is replaced. Either way the ineligible and dirty
// flags are added from their own variables.
void TestRcp::setMoveStateLocked(std::uint32_t state, bool keepFlags) {
  const std::uint32_t flags = (isIneligible ? kMoveIneligible : 0u) | (isDirty ? kMoveDirty : 0u);
  if (keepFlags) {
    if ((state & kMoveStateMask) == (itsMovePacked & kMoveStateMask)) return;
    // Going from NONE with the dirty flag set to READY gives READY with the dirty flag still set.
    itsMovePacked = (itsMovePacked & ~kMoveStateMask) | (state & kMoveStateMask) | flags;
  } else {
    itsMovePacked = state | flags;
  }
  // The list is rebuilt only for READY; in the states that follow, the last list stays and is
  // still published.
  if ((itsMovePacked & kMoveStateMask) == QN_MOVESTATE_READY) {
    // The nodes where a constituent was last reported online, ascending.
    itsMoveNodes.clear();
    // If nodes 1 and 5 were last reported ONLINE and node 2 OFFLINE, the list becomes 1, 5.
    for (const auto& [node, op] : onlinenodes)
      if (op == TARN_OPSTATE_ONLINE) itsMoveNodes.push_back(node);
  }
  publishDyn(kDynMoveState);
}

std::uint32_t TestRcp::getMoveState() const {
  qn::MutexLock lk(mu_);
  return itsMovePacked;
}
std::vector<std::uint64_t> TestRcp::getMoveNodes() const {
  qn::MutexLock lk(mu_);
  return itsMoveNodes;
}

// itsMoveFail is read when the step runs, so a change made during the delay still decides between
// FAILED and READY.
void TestRcp::PrepareCmd() {
  setMoveStateLocked(itsMoveFail == 1 ? QN_MOVESTATE_FAILED : QN_MOVESTATE_READY, true);
}
void TestRcp::CompleteCmd() { setMoveStateLocked(QN_MOVESTATE_NONE, true); }
void TestRcp::CancelCmd() { setMoveStateLocked(QN_MOVESTATE_NONE, true); }
// Ends in NONE unless itsMoveFail is 1. After a FAILED result a further Cleanup is refused until
// the state is NONE again.
void TestRcp::CleanupCmd() {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpCleanupIn);
  setMoveStateLocked(itsMoveFail == 1 ? QN_MOVESTATE_FAILED : QN_MOVESTATE_NONE, true);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpCleanupOut);
}

// ---- actions ----

std::uint64_t TestRcp::actionTarget() {
  // Returns the node that should run the action, or 0 for this one. Say this is node 5 and the
  // leader is node 7: a resource that is not fixed goes to 7, one fixed to node 5 runs here, and
  // one fixed to node 9 goes to 9 if that node is in the group, and runs here otherwise.
  moxa_rmf2v::RMRmcp* rmcp = getRmcp();
  const std::uint64_t self = rmcp->getNodeId();
  std::uint64_t target = 0;
  if (services_.group != nullptr) {
    const std::uint64_t leader = services_.group->getGroupLeaderNodeId();
    target = leader == self ? 0 : leader;
  }
  const qn_resource_handle* h = getResourceHandle();
  if (cu_rsrc_is_fixed_1(h) != 0) {
    const std::uint64_t node = cu_get_resource_node_id_1(h);
    if (node == self) {
      target = 0;
    } else {
      const std::uint32_t number = rmcp->getNodeNumber(node);
      target = services_.group != nullptr && services_.group->isGroupMember(number) ? node : 0;
    }
  }
  return target;
}

// Only attaches the error; invokeAction completes the response at its end. The error object is
// released here once it has been set.
void TestRcp::refuseAction(RMActionResponse* response, std::int32_t errorId, int msgNum) {
  cu_error_t* e = pkg_error(errorId, msgNum, "TestRcp::invokeAction", kTestClassName);
  response->setActionError(e);
  cu_rel_error_1(e);
}

void TestRcp::invokeAction(RMActionResponse* response, std::int32_t actionId,
                           const qn_structured_data* input) {
  // A redirected action is finished by redirect alone, so this path does not call complete.
  if (const std::uint64_t target = actionTarget(); target != 0) {
    response->redirect(target);
    return;
  }
  // Tested before the id is used to compute a trace point. This path returns early, so it
  // completes the response itself.
  if (actionId < 0 || actionId >= kResActionCount) {
    cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_ACTION_ID);
    response->setActionError(e);
    cu_rel_error_1(e);
    response->complete();
    return;
  }
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpAction0 + static_cast<std::uint32_t>(actionId));
  const bool constituent = isLocal();
  switch (actionId) {
    case kActMovePrepare:
    case kActMoveComplete:
    case kActMoveCancel: {
      // The three move actions are for aggregates only; Cleanup and SetOpQuorumState are open to
      // constituents as well.
      if (constituent) {
        refuseAction(response, 1, kMsgNotAggregate);
        break;
      }
      qn::MutexLock lk(mu_);
      if (actionId == kActMovePrepare) {
        // Compares the whole packed word, flags included, so a dirty or ineligible aggregate is
        // refused. Cleanup below masks the flags off before it compares.
        if (itsMovePacked == QN_MOVESTATE_NONE) {
          // With itsMoveTime 10, PREPARING is published now and READY, or FAILED, about 10 seconds
          // later. After READY, MoveComplete publishes ENDING, and NONE follows another 10 seconds
          // on.
          setMoveStateLocked(QN_MOVESTATE_PREPARING, true);
          schedule(kPrepare, itsMoveTime);
        } else {
          refuseAction(response, 2, kMsgNotNone);
        }
      } else if (actionId == kActMoveComplete) {
        if (itsMovePacked == QN_MOVESTATE_READY) {
          setMoveStateLocked(QN_MOVESTATE_ENDING, true);
          schedule(kComplete, itsMoveTime);
        } else {
          refuseAction(response, 3, kMsgNotReady);
        }
      } else {
        // Cancelling is possible from READY and from FAILED, so this is the action that clears a
        // failed move.
        if (itsMovePacked == QN_MOVESTATE_READY || itsMovePacked == QN_MOVESTATE_FAILED) {
          setMoveStateLocked(QN_MOVESTATE_ENDING, true);
          schedule(kCancel, itsMoveTime);
        } else {
          refuseAction(response, 3, kMsgNotReadyOrFailed);
        }
      }
      break;
    }
    case kActSetOpQuorumState:
      // The input has to be exactly one 32-bit element; a missing structure, another count or
      // another type is refused.
      if (input != nullptr && input->element_count == 1 && input->elements[0].data_type == QN_UINT32)
        setOpQuorumState(input->elements[0].value.u32);
      else
        refuseAction(response, 4, kMsgWrongInput);
      break;
    case kActCleanup: {
      qn::MutexLock lk(mu_);
      // Shares PREPARING with MovePrepare, but the step scheduled here ends in NONE instead of
      // READY.
      if ((itsMovePacked & kMoveStateMask) == QN_MOVESTATE_NONE) {
        setMoveStateLocked(QN_MOVESTATE_PREPARING, true);
        schedule(kCleanup, itsMoveTime);
      } else {
        refuseAction(response, 2, kMsgNotNone);
      }
      break;
    }
    default:
      break;
  }
  // Reached by accepted and refused actions alike, after the case blocks have released mu_. For a
  // move it means that the step is scheduled; the result shows later in MoveState.
  response->complete();
}

// ---- aggregate monitoring ----

void TestRcp::startMonitoring(rm_attribute_id_t id, std::uint32_t) {
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 1, kTpEntry, "TestRCP::startMonitoring id=%d", static_cast<int>(id));
  const std::uint32_t type = getResourceType();
  // Only MoveState of these types needs the constituents' events, because its READY value lists
  // the nodes where they are online. Other attributes are just confirmed.
  if (id == kDynMoveState && (type == 1 || type == 2)) {
    if (pTrace != nullptr)
      pTrace->recordString(kCatInfo, 1, kTpEntry, ">> register callback for const. opstate");
    // A separate lock from mu_, because an event may arrive while the registration is still being
    // answered, and constituentEvent needs mu_.
    qn::MutexLock lk(regMu_);
    cu_error_t* error = nullptr;
    RMOpRegResponse response(&error, &itsRegistrationId);
    pItsEventCb = std::make_shared<RMOpEventCallback>(this);
    if (services_.events != nullptr) {
      // A registration left from an earlier start is replaced, not leaked.
      if (registered_) services_.events->unregisterEvent(itsRegistrationId);
      // Stays false until the new registration has succeeded. If TYDException throws below,
      // neither a later stop nor the destructor tries to end a registration that was never made.
      registered_ = false;
      const std::string selection = aggregateSelection(*getResourceHandle());
      response.processResponse(
          services_.events->registerEvent(rccp_->getResourceClassName(), 2, selection.c_str(),
                                          opStateChangedExpression().c_str(), pItsEventCb));
      if (error != nullptr) TYDException("TestRcp::startMonitoring", __LINE__, __FILE__, error);
      registered_ = true;
    }
  }
  startMonitoringComplete(id, nullptr);
  traceExit("TestRCP::startMonitoring");
}

void TestRcp::stopMonitoring(rm_attribute_id_t id) {
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 1, kTpEntry, "TestRCP::stopMonitoring id=%d", static_cast<int>(id));
  const std::uint32_t type = getResourceType();
  if (id == kDynMoveState && (type == 1 || type == 2)) {
    if (pTrace != nullptr)
      pTrace->recordString(kCatInfo, 1, kTpEntry, ">> deregister callback for const. opstate");
    qn::MutexLock lk(regMu_);
    if (registered_ && services_.events != nullptr) {
      cu_error_t* error = nullptr;
      RMOpUnregResponse response(&error);
      response.processResponse(services_.events->unregisterEvent(itsRegistrationId));
      // Throws before registered_ is cleared, so a later stop or the destructor tries again to end
      // the registration.
      if (error != nullptr) TYDException("TestRcp::stopMonitoring", __LINE__, __FILE__, error);
    }
    registered_ = false;
    pItsEventCb.reset();
  }
  stopMonitoringComplete(id, nullptr);
  traceExit("TestRCP::stopMonitoring");
}

// Remembers the last OpState reported for each node. Events with an error or without attributes
// are ignored, and the first attribute named OpState settles the matter, even if its type is
// wrong.
void TestRcp::constituentEvent(const PimdalEvent& event) {
  if (event.error != 0 || event.attributes.empty()) return;
  for (const auto& a : event.attributes) {
    if (a.name != qn::attr::kOpState) continue;
    if (a.type != QN_UINT32) return;
    qn::MutexLock lk(mu_);
    // Keyed by the constituent's node, so a newer report replaces the older one. It changes no
    // published value by itself; it counts the next time the move state becomes READY.
    onlinenodes[cu_get_resource_node_id_1(&event.handle)] = a.value.u32;
    return;
  }
}

// Uses the resource it was made for, so the registration has to end before that object goes;
// ~TestRcp sees to this first.
int RMOpEventCallback::handleCallback(const PimdalEvent& event) {
  traceEntry("RMOpEventCallback::handleCallback");
  pItsRcp->constituentEvent(event);
  traceExit("RMOpEventCallback::handleCallback");
  return 0;
}

// On failure only the error is written and the stored id keeps its old value; on success the id is
// stored and the error set to null. The receiver of the error owns it, and startMonitoring passes
// it on to TYDException.
void RMOpRegResponse::processResponse(const PimdalRegResult& result) {
  if (result.errorNumber != 0) {
    *ppItsError =
        moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_REQUEST_FAILED, result.errorNumber, result.message.c_str());
    return;
  }
  *pItsId = result.registrationId;
  *ppItsError = nullptr;
}

// Always writes the error, null for success, so stopMonitoring can simply test it.
void RMOpUnregResponse::processResponse(const PimdalRegResult& result) {
  *ppItsError = result.errorNumber != 0
                    ? moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_REQUEST_FAILED, result.errorNumber,
                                                 result.message.c_str())
                    : nullptr;
}

}  // namespace pimdal
