/*
 * Keeps the state of one application resource and carries attribute changes and state reports for
 * it. A change is handled in three methods: validateSetResourceParms fills an error slot per
 * attribute, chgResourceApplied checks commands against the user on a local resource, and
 * chgResourceCommitted stores the values. Shared fields are read and written under RMRcpLock.
 * Setters change a field inside a locked block, leave it, and then call reportDynAttributeValues,
 * which takes the lock again to build the values and sends them after releasing it. The move state
 * is one packed word that must be rebuilt when a command or flag it mirrors changes.
 */
#include "tessaly/ApplicationRcp.h"

#include <cstdlib>
#include <exception>

#include <cu_handle.h>
#include <moxa_rmf/RMErrors.h>

#include "ApplicationValues.h"
#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace {

constexpr char kFnChange[] = "ApplicationRcp::validateSetResourceParms";

// Keeps the low 16 bits only, so 65535 stays as it is while 65536 becomes 0.
std::uint16_t u16(std::uint32_t v) { return static_cast<std::uint16_t>(v); }

// Marks the CleanupList entries that are handles of constituents.
struct ConstituentMarks {
  // Both vectors are parallel: marked[i] belongs to entries[i]. The marks must be sized to the
  // entries before the enumeration starts, because enumConstituents writes them by index without
  // growing the vector.
  std::vector<qn_resource_handle> entries;
  std::vector<bool> marked;
};

// Callback for enumerateRcps; arg is the ConstituentMarks to fill. Results come back only through
// the marks, never through the return value.
int enumConstituents(moxa_rmf2v::RMRcp* rcp, void* arg) {
  auto* marks = static_cast<ConstituentMarks*>(arg);
  auto* app = dynamic_cast<ApplicationRcp*>(rcp);
  if (app == nullptr) return 1;
  const qn_resource_handle zero{};
  // Passes over a resource that is not fixed, or whose aggregate handle is all zeros and which
  // therefore belongs to no aggregate.
  if (cu_rsrc_is_fixed_1(app->getResourceHandle()) == 0 ||
      cu_rsrcs_are_same(app->getAggregateHandle(), &zero))
    return 1;
  // The loop does not stop at the first match, so a handle listed twice gets both of its entries
  // marked.
  for (std::size_t i = 0; i < marks->entries.size(); ++i)
    if (cu_rsrcs_are_same(&marks->entries[i], app->getResourceHandle())) marks->marked[i] = true;
  return 1;  // always goes on
}

}  // namespace

// The tables and the scheduler are obtained from the class object through its share functions, and
// the attribute values are then copied in under the lock. Monitor, health and process settings,
// the instance variables and the protection mode are taken over only when the resource is local.
ApplicationRcp::ApplicationRcp(const qn_resource_handle* handle, ApplicationRccp* rccp,
                               const ApplicationRcpValues& v)
    : RMAgRcp(handle, rccp, v.nodeId, &v.aggregate, v.resourceType, 0, v.variety),
      rccp_(rccp),
      localTable_(rccp->shareLocalTable()),
      monitorScheduler_(rccp->shareMonitorScheduler()),
      killedTable_(rccp->shareCCommandTable()),
      blockedTable_(rccp->shareBlockedCCommandTable()),
      doneTable_(rccp->shareDoneCCommandTable()) {
  moxa_rmf2v::RMRcpLock lk(this);
  itsMonitorPeriod = u16(v.monitorPeriod);
  itsMonitorTimeout = u16(v.monitorTimeout);
  itsHealthPeriod = u16(v.healthPeriod);
  itsHealthTimeout = u16(v.healthTimeout);
  itsRunSync = v.runSync;
  itsReregistrationPeriod = u16(v.reregistrationPeriod);
  initializing = v.initializing;
  pItsNodeIds = v.nodeIds;
  pItsCleanupNodeList = v.cleanupNodeList;
  pItsExecEnv.add("AX_RESET", "0");
  pItsName = v.name;
  if (isLocal()) {
    pItsExecEnv.add("AX_NODENAME", getRmcp()->getNodeNameOf(v.nodeId).c_str());
    pItsMonitorCommand = v.monitorCommand;
    pItsMonitorUserName = v.monitorUserName;
    pItsHealthCommand = v.healthCommand;
    pItsProcessCommandString = v.processCommandString;
    pItsExecEnv.add("AX_INSTANCE_NAME", v.instanceName.c_str());
    pItsExecEnv.add("AX_INSTANCE_LOCATION", v.instanceLocation.c_str());
    setProtectionMode(v.protectionMode);
  }
  pItsUserName = v.userName;
  pItsMovePrepareCommand = v.movePrepareCommand;
  pItsMoveCompleteCommand = v.moveCompleteCommand;
  pItsMoveCancelCommand = v.moveCancelCommand;
  pItsCleanupCommand = v.cleanupCommand;
  // Has to follow the command assignments above: packMoveState derives its flag bits from whether
  // those strings are empty, and an earlier call would miss them.
  itsMoveState = packMoveState(kMoveNone);
}

// Health events and runs are dropped before the entry in the local table is erased.
ApplicationRcp::~ApplicationRcp() {
  dropHealthEvents();
  retireRuns();
  localTable_->erase(this, true, false);
}

// Builds the word from the masked state plus one flag for each command that is set and for the
// ineligible and dirty marks. Bits of the argument outside kMoveStateMask are discarded, so a word
// that is already packed can be passed in and gets fresh flags. It takes no lock; the callers here
// hold it.
std::uint32_t ApplicationRcp::packMoveState(std::uint32_t state) const {
  std::uint32_t w = state & kMoveStateMask;
  if (!pItsMovePrepareCommand.empty()) w |= kMoveHasPrepare;
  if (!pItsMoveCompleteCommand.empty()) w |= kMoveHasComplete;
  if (!pItsMoveCancelCommand.empty()) w |= kMoveHasCancel;
  if (!pItsCleanupCommand.empty()) w |= kMoveHasCleanup;
  if (isIneligible) w |= kMoveIneligible;
  if (isDirty) w |= kMoveDirty;
  return w;
}

// Stores a new move state with its target and reports it. A null target is stored as a zero
// handle. With force the report goes out even if the word is the same, which callers use to
// refresh the flags.
void ApplicationRcp::setMoveState(std::uint32_t state, const qn_resource_handle* target, bool force) {
  {
    moxa_rmf2v::RMRcpLock lk(this);
    // kMoveStateKeep is resolved only together with force: the current state bits are kept and
    // just the flags are computed anew.
    if (force && state == kMoveStateKeep) state = itsMoveState & kMoveStateMask;
    const std::uint32_t packed = packMoveState(state);
    // The comparison covers the whole packed word, so a changed flag counts as a change even when
    // the state bits are equal. A different target alone does not: without force it is not stored.
    if (packed == itsMoveState && !force) return;
    itsMoveState = packed;
    // The list of source nodes is emptied on every accepted call, a forced refresh included.
    pMoveFromNodeArray.clear();
    itsMoveTarget = target != nullptr ? *target : qn_resource_handle{};
  }
  reportMoveState();
}

void ApplicationRcp::reportMoveState() {
  const rm_attribute_id_t id = kDynMoveState;
  reportDynAttributeValues(&id, 1, nullptr);
}

// Reports only a real change; setting the current value again does nothing.
void ApplicationRcp::setHealthState(std::uint32_t state) {
  {
    moxa_rmf2v::RMRcpLock lk(this);
    if (itsHealthState == state) return;
    itsHealthState = state;
  }
  const rm_attribute_id_t id = kDynHealthState;
  reportDynAttributeValues(&id, 1, nullptr);
  // Going to state 0 also clears the message. This runs outside the locked block, since
  // setHealthMessage takes the lock and sends a report of its own.
  if (state == 0) setHealthMessage(nullptr);
}

// Null and the empty string mean the same here, and a text equal to the stored one causes no
// report.
void ApplicationRcp::setHealthMessage(const char* text) {
  {
    moxa_rmf2v::RMRcpLock lk(this);
    const std::string next = text != nullptr ? text : "";
    if (next == itsHealthMessage) return;
    itsHealthMessage = next;
  }
  const rm_attribute_id_t id = kDynHealthMessage;
  reportDynAttributeValues(&id, 1, nullptr);
}

std::string ApplicationRcp::getHealthMessage() {
  moxa_rmf2v::RMRcpLock lk(this);
  return itsHealthMessage;
}

// Copies the fields under a single lock, so they belong to the same moment. The caller can then
// work on the copy for as long as it needs without holding the lock.
ApplicationRcpSnapshot ApplicationRcp::snapshot() {
  moxa_rmf2v::RMRcpLock lk(this);
  ApplicationRcpSnapshot s;
  s.name = pItsName;
  s.monitorCommand = pItsMonitorCommand;
  s.userName = pItsUserName;
  s.monitorUserName = pItsMonitorUserName;
  s.healthCommand = pItsHealthCommand;
  s.processCommandString = pItsProcessCommandString;
  s.movePrepareCommand = pItsMovePrepareCommand;
  s.moveCompleteCommand = pItsMoveCompleteCommand;
  s.moveCancelCommand = pItsMoveCancelCommand;
  s.cleanupCommand = pItsCleanupCommand;
  s.monitorPeriod = itsMonitorPeriod;
  s.monitorTimeout = itsMonitorTimeout;
  s.healthPeriod = itsHealthPeriod;
  s.healthTimeout = itsHealthTimeout;
  s.reregistrationPeriod = itsReregistrationPeriod;
  s.runSync = itsRunSync;
  s.nodeIds = pItsNodeIds;
  s.cleanupNodeList = pItsCleanupNodeList;
  s.env = pItsExecEnv;
  s.moveState = itsMoveState;
  s.healthState = itsHealthState;
  s.monitorMode = itsMonitorMode;
  s.isIneligible = isIneligible;
  return s;
}

std::string ApplicationRcp::getName() {
  moxa_rmf2v::RMRcpLock lk(this);
  return pItsName;
}
// Returns the packed word including the flag bits; apply kMoveStateMask before comparing it with a
// state such as kMoveFailed.
std::uint32_t ApplicationRcp::getMoveState() {
  moxa_rmf2v::RMRcpLock lk(this);
  return itsMoveState;
}
std::uint32_t ApplicationRcp::getRunSync() {
  moxa_rmf2v::RMRcpLock lk(this);
  return itsRunSync;
}
std::uint32_t ApplicationRcp::getHealthState() {
  moxa_rmf2v::RMRcpLock lk(this);
  return itsHealthState;
}

// Checks a change request without altering the resource. Each attribute is checked in its own try
// block and a failure lands in the slot with the same index, so one bad value does not keep the
// others from being checked.
void ApplicationRcp::validateSetResourceParms(const rm_attribute_value* values, cu_error_t** errors,
                                              std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) errors[i] = nullptr;
  const bool newer = rccp_->newerLevel();
  CleanupPairRule cleanupPair;
  bool processCommandSet = false;
  // Remembers where RunCommandsSync stood, because its check depends on an attribute that may come
  // later. With RunCommandsSync at index 0 and ProcessCommandString at index 3, the answer is
  // known only after the loop.
  int runSyncSlot = -1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& a = values[i];
    if (!carriesData(a)) continue;
    try {
      switch (a.rm_attribute_id) {
        case kAttrRunCommandsSync:
          runSyncSlot = static_cast<int>(i);
          checkSharedRule(a, newer, &cleanupPair, kFnChange);
          break;
        case kAttrCleanupList: {
          // The list is accepted only on a resource that is not local.
          if (isLocal()) TYDException(kFnChange, __LINE__, __FILE__, kErrIdAttribute, kMsgCleanupListEntry);
          ConstituentMarks marks;
          if (a.rm_data_type == QN_RSRC_HANDLE_PTR_ARRAY && a.rm_value.array != nullptr)
            for (std::uint32_t k = 0; k < a.rm_value.array->element_count; ++k) {
              const qn_resource_handle* h = a.rm_value.array->elements[k].rh;
              // A null element becomes a zero handle instead of being left out, so it still has to
              // be matched like any other entry.
              marks.entries.push_back(h != nullptr ? *h : qn_resource_handle{});
            }
          marks.marked.assign(marks.entries.size(), false);
          rccp_->enumerateRcps(enumConstituents, &marks);
          // One unmatched entry refuses the whole list. With entries A, B, A and constituents A
          // and C the marks are true, false, true, and B causes the error. An empty list has
          // nothing unmarked and passes.
          for (bool m : marks.marked)
            if (!m) TYDException(kFnChange, __LINE__, __FILE__, kErrIdAttribute, kMsgCleanupListEntry);
          break;
        }
        case kAttrProcessCommandString:
          // An empty text does not count as supplying a process command.
          if (nonEmptyText(a)) processCommandSet = true;
          break;
        case kAttrReregistrationPeriod:
        case kAttrMonitorUserName:
        case kAttrCleanupNodeList:
          if (!newer)
            TYDException(kFnChange, __LINE__, __FILE__, kErrIdAttribute, kMsgNeedsNewerLevel,
                         a.rm_attribute_id == kAttrReregistrationPeriod ? "ReregistrationPeriod"
                         : a.rm_attribute_id == kAttrMonitorUserName    ? "MonitorUsername"
                                                                        : "CleanupNodeList");
          break;
        default:
          // MonitorCommand and ResetState take effect at commit only.
          checkSharedRule(a, newer, &cleanupPair, kFnChange);
          break;
      }
    } catch (const std::exception& e) {
      cu_rel_error_1(errors[i]);
      errors[i] = moxa_rmf::RMMapExceptionToError(e);
    }
  }
  // Pid probing needs a process command: the one of the request or the
  // resource's own.
  if (runSyncSlot >= 0 && errors[runSyncSlot] == nullptr &&
      (values[runSyncSlot].rm_value.u32 & kRunSyncPidProbing) != 0 && !processCommandSet) {
    bool has;
    {
      moxa_rmf2v::RMRcpLock lk(this);
      has = !pItsProcessCommandString.empty();
    }
    if (!has) errors[runSyncSlot] = pkg_error(kErrIdAttribute, kMsgPidProbing, kFnChange, nullptr);
  }
}

// Checks the commands against the user that will be in force after the change: the one in the
// request, or else the stored one. It stores nothing itself, and a resource that is not local is
// not checked.
void ApplicationRcp::chgResourceApplied(const rm_attribute_value* values, std::uint32_t count,
                                        const qn_structured_data*) {
  if (!isLocal()) return;
  const rm_attribute_value* user = findValue(values, count, kAttrUserName);
  const ApplicationRcpSnapshot cur = snapshot();
  UserInfo who;
  ApplicationRccp::getUserInfo(user != nullptr ? textOf(*user) : cur.userName.c_str(), &who);
  // A new user makes every command subject to a check again, as a command the old user could run
  // may be out of reach for the new one. A request with only UserName checks all the stored
  // commands, while one with only HealthCommand checks just that.
  const bool userChanged = user != nullptr;
  // The stored text of a command not in the request.
  const auto stored = [&](rm_attribute_id_t id) -> std::string { return readText(id); };
  const auto check = [&](rm_attribute_id_t id, const char* attr, const std::string& current,
                         bool onlyWhenSet) {
    const rm_attribute_value* v = findValue(values, count, id);
    if (v == nullptr && !userChanged) return;
    std::string text = v != nullptr ? stringOf(*v) : current;
    // The snapshot does not hold the start and stop commands, so their stored text is read here,
    // and only when the new user makes it necessary.
    if (v == nullptr && (id == kAttrStartCommand || id == kAttrStopCommand)) text = stored(id);
    // Optional commands may be empty, which also lets a request clear them. The monitor, start and
    // stop commands go to checkCommand even when empty.
    if (onlyWhenSet && text.empty()) return;
    ApplicationRccp::checkCommand(v != nullptr ? textOf(*v) : text.c_str(), who.name.c_str(), &who, attr,
                                  false, true);
  };
  check(kAttrMonitorCommand, "MonitorCommand", cur.monitorCommand, false);
  check(kAttrStartCommand, "StartCommand", std::string(), false);
  check(kAttrStopCommand, "StopCommand", std::string(), false);
  check(kAttrCleanupCommand, "CleanupCommand", cur.cleanupCommand, true);
  check(kAttrHealthCommand, "HealthCommand", cur.healthCommand, true);
  check(kAttrMovePrepareCommand, "MovePrepareCommand", cur.movePrepareCommand, true);
  check(kAttrMoveCompleteCommand, "MoveCompleteCommand", cur.moveCompleteCommand, true);
  check(kAttrMoveCancelCommand, "MoveCancelCommand", cur.moveCancelCommand, true);
}

// Carries out one ResetState value; values outside 1 to 6 are ignored. Call it without the lock,
// as chgResourceCommitted does: the cases that need the lock take it briefly to look at the state
// and act after releasing it.
void ApplicationRcp::applyResetState(std::uint32_t value) {
  switch (value) {
    case 1:
      setOpState(TARN_OPSTATE_UNKNOWN);
      break;
    case 2: {
      // Only a failed move is reset; in other states the request has no effect.
      bool failed;
      {
        moxa_rmf2v::RMRcpLock lk(this);
        failed = (itsMoveState & kMoveStateMask) == kMoveFailed;
      }
      if (failed) {
        setMoveState(kMoveNone, nullptr, true);
        if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpClassFirst + 2, "MoveState FAILED reset");
      }
      break;
    }
    case 3:
      setOfflineFlag(1);
      break;
    case 4:
      setOfflineFlag(0);
      break;
    case 5: {
      bool startRuns;
      {
        moxa_rmf2v::RMRcpLock lk(this);
        // Acts only while a start is the running operation and its command is still active.
        startRuns = itsOpRunning == kOpStart && pItsActCCommand != nullptr;
      }
      if (startRuns) commandTimedOut(0);
      break;
    }
    case 6: {
      moxa_rmf2v::RMRcpLock lk(this);
      // Only mode 3 is taken back to 0; other modes stay as they are.
      if (itsMonitorMode == 3) itsMonitorMode = 0;
      break;
    }
    default:
      break;
  }
}

// Stores the new values in one locked pass. Whatever leads to a report or a state change is only
// noted in that pass and carried out after the lock is released.
void ApplicationRcp::chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                                          const qn_structured_data*) {
  bool moveStateDue = false;
  std::vector<std::uint32_t> resets;
  std::uint32_t healthState = 0;
  bool healthGiven = false;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    // Read before the loop so that the CleanupNodeList case can tell whether eligibility has
    // changed.
    const bool ineligibleBefore = isIneligible;
    const auto replace = [&](std::string* field, const rm_attribute_value& a) { *field = stringOf(a); };
    for (std::uint32_t i = 0; i < count; ++i) {
      const rm_attribute_value& a = values[i];
      if (!carriesData(a) || a.rm_attribute_id > kAttrMonitorUserName) continue;
      const std::uint32_t u = a.rm_value.u32;
      switch (a.rm_attribute_id) {
        case kAttrName:
          replace(&pItsName, a);
          break;
        case kAttrNodeIDs:
          pItsNodeIds = u64sOf(a);
          break;
        case kAttrMonitorCommand:
          replace(&pItsMonitorCommand, a);
          break;
        case kAttrUserName:
          replace(&pItsUserName, a);
          break;
        case kAttrMonitorUserName:
          replace(&pItsMonitorUserName, a);
          break;
        case kAttrMonitorCommandPeriod:
          itsMonitorPeriod = u16(u);
          break;
        case kAttrMonitorCommandTimeout:
          itsMonitorTimeout = u16(u);
          break;
        case kAttrHealthCommandPeriod:
          itsHealthPeriod = u16(u);
          break;
        case kAttrHealthCommandTimeout:
          itsHealthTimeout = u16(u);
          break;
        case kAttrRunCommandsSync:
          itsRunSync = u;
          break;
        case kAttrProtectionMode:
          setProtectionMode(u);
          break;
        case kAttrHealthCommand:
          replace(&pItsHealthCommand, a);
          break;
        case kAttrProcessCommandString:
          replace(&pItsProcessCommandString, a);
          break;
        case kAttrInstanceName:
          pItsExecEnv.add("AX_INSTANCE_NAME", textOf(a));
          break;
        case kAttrInstanceLocation:
          pItsExecEnv.add("AX_INSTANCE_LOCATION", textOf(a));
          break;
        case kAttrSetHealthState:
          healthState = u;
          // A separate flag is needed because 0 is a valid health state. If the attribute appears
          // more than once the last value wins, whereas ResetState values are all collected and
          // applied in order.
          healthGiven = true;
          break;
        case kAttrMovePrepareCommand:
        case kAttrMoveCompleteCommand:
        case kAttrMoveCancelCommand:
        case kAttrCleanupCommand: {
          std::string* field = a.rm_attribute_id == kAttrMovePrepareCommand    ? &pItsMovePrepareCommand
                               : a.rm_attribute_id == kAttrMoveCompleteCommand ? &pItsMoveCompleteCommand
                               : a.rm_attribute_id == kAttrMoveCancelCommand   ? &pItsMoveCancelCommand
                                                                               : &pItsCleanupCommand;
          const bool had = !field->empty();
          replace(field, a);
          // The move state word records only whether a command is set, not its text. Replacing one
          // command by another needs no refresh; going from empty to set, or back, does.
          if (had != !field->empty()) moveStateDue = true;
          break;
        }
        case kAttrResetState:
          resets.push_back(u);
          break;
        case kAttrCleanupNodeList: {
          pItsCleanupNodeList = textsOf(a);
          // The trimming works on a copy, so the stored list keeps the entries as they were given.
          std::vector<std::string> probe = pItsCleanupNodeList;
          // Only a local resource with a real entry in its list can become ineligible; the result
          // of trimCleanupNodeList then decides.
          isIneligible = isLocal() && hasRealEntry(pItsCleanupNodeList) &&
                         rccp_->trimCleanupNodeList(&probe, pItsNodeIds,
                                                    cu_rsrc_is_fixed_1(getResourceHandle()) != 0, true);
          if (isIneligible != ineligibleBefore) moveStateDue = true;
          break;
        }
        default:
          break;
      }
    }
  }
  // The reports go out after the fields are in place (and without the lock
  // held across the framework's notification).
  if (healthGiven) setHealthState(healthState);
  for (std::uint32_t r : resets) applyResetState(r);
  // Comes after the resets so that it keeps the state they left: a failed move reset to kMoveNone
  // stays there, and only the flags are renewed.
  if (moveStateDue) setMoveState(kMoveStateKeep, nullptr, true);
}

// Builds the requested values under the lock and sends them after releasing it. They go into the
// response if one is given, otherwise out as a notification. Ids that are out of range, repeated
// or not monitored are dropped silently.
void ApplicationRcp::reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                              moxa_rmf2v::RMAttributeValueResponse* response) {
  std::vector<rm_attribute_value> out;
  bool taken[kApplicationDynResAttrCount] = {};
  // This structure and the message text back pointers placed in the values, so they are declared
  // out here to outlive the send. One of each is enough because an id is taken at most once per
  // call.
  qn_structured_data* moveSd = nullptr;
  std::string message;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    for (std::uint32_t i = 0; i < count; ++i) {
      const rm_attribute_id_t id = ids[i];
      // The range test must come first, since the id is then used as an index into taken.
      if (id >= kApplicationDynResAttrCount || taken[id] || !testMonitoringFlag(id)) continue;
      rm_attribute_value v{};
      v.rm_attribute_id = id;
      switch (id) {
        case kDynOpState:
          v.rm_data_type = QN_UINT32;
          v.rm_value.u32 = static_cast<std::uint32_t>(getOpState());
          break;
        case kDynConfigChanged:
          v.rm_data_type = QN_UINT32;
          v.rm_value.u32 = 0;
          break;
        case kDynChangedAttributes:
          v.rm_data_type = QN_CHAR_PTR_ARRAY;
          v.rm_value.array = RMMakeArray(QN_CHAR_PTR_ARRAY, nullptr, 0);
          break;
        case kDynHealthState:
          v.rm_data_type = QN_UINT32;
          v.rm_value.u32 = itsHealthState;
          break;
        case kDynHealthMessage:
          // The value points into this local copy and not into the member, which another thread
          // may change once the lock is released.
          message = itsHealthMessage;
          v.rm_data_type = QN_CHAR_PTR;
          v.rm_value.str = message.data();
          break;
        case kDynMoveState: {
          std::vector<qn_value_t> from(pMoveFromNodeArray.size());
          for (std::size_t k = 0; k < from.size(); ++k) from[k].u64 = pMoveFromNodeArray[k];
          qn_array* arr = RMMakeArray(QN_UINT64_ARRAY, from.data(), static_cast<std::uint32_t>(from.size()));
          // Three elements in fixed order: the packed state, the source nodes and the target
          // handle.
          moveSd = RMMakeSdImm(3, QN_UINT32, static_cast<unsigned>(itsMoveState), QN_UINT64_ARRAY,
                               static_cast<const qn_array_t*>(arr), QN_RSRC_HANDLE_PTR,
                               static_cast<const qn_resource_handle*>(&itsMoveTarget));
          std::free(arr);
          v.rm_data_type = QN_SD_PTR;
          v.rm_value.sd = moveSd;
          break;
        }
        case kDynRegisteredPID:
          v.rm_data_type = QN_UINT32;
          v.rm_value.u32 = itsCurrentPID;
          break;
        default:
          // Continues the for loop, so an id without a case is neither marked as taken nor sent.
          continue;
      }
      taken[id] = true;
      out.push_back(v);
    }
  }
  // If no id passed the filter, nothing is sent, not even an empty notification.
  if (!out.empty()) {
    const auto n = static_cast<std::uint32_t>(out.size());
    if (response != nullptr)
      response->addAttributeValues(out.data(), n);
    else
      notifyDynamicResourceAttrsModified(out.data(), n);
  }
  // Memory is released only after the send, because the values still point to it until then. The
  // move state structure is not freed in this loop but once below, where a null pointer is
  // harmless.
  for (auto& v : out)
    if (v.rm_attribute_id == kDynChangedAttributes) RMFreeValue(v.rm_data_type, &v.rm_value);
  std::free(moveSd);
}

}  // namespace tessaly
