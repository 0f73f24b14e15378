/*
 * Handles application resources at class level: it turns stored attribute values into control
 * points, checks new definitions and decides whether a resource may be deleted. A definition is
 * first judged attribute by attribute, with the outcome returned as a cu_error_t; on the owning
 * node its commands and users are then checked, where a refusal is an exception. Deletion also has
 * two steps: the applied step may refuse by exception, the committed step ends what still runs.
 * The constructor publishes the object in a global pointer as its last real step, and the
 * destructor stops the worker and the watcher before it clears that pointer.
 */
#include "tessaly/ApplicationRccp.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

#include <cu_handle.h>
#include <moxa_rmf/RMErrors.h>

#include "ApplicationValues.h"
#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/TessalyMessages.h"
#include "tessaly/TessalyRmcp.h"

namespace tessaly {

// Null until a constructor has finished and again after the destructor, so a reader has to expect
// null.
std::atomic<ApplicationRccp*> gpApplicationRccp{nullptr};
// Written once per construction; stays false unless the environment setting asks for the release
// check and a listed release is found.
std::atomic<bool> Tessaly_kill{false};

namespace {

constexpr char kFnDefine[] = "ApplicationRccp::validateDefineParms";

// The attribute names message 62 gives.
const char* newerLevelName(rm_attribute_id_t id) {
  switch (id) {
    case kAttrResetState:
    case kAttrProcessCommandString:
      return "ResetState";
    case kAttrReregistrationPeriod:
      return "ReregistrationPeriod";
    case kAttrCleanupNodeList:
      return "CleanupNodeList";
    case kAttrMonitorUserName:
      return "MonitorUsername";
    // Not reached from validateDefineParms, which asks only for the ids listed above.
    default:
      return "";
  }
}

// Plain, case-sensitive substring search: a text matches anywhere in the line, even inside a
// longer number.
bool lineHasAny(const std::string& line, std::initializer_list<const char*> texts) {
  for (const char* t : texts)
    if (line.find(t) != std::string::npos) return true;
  return false;
}

}  // namespace

// Takes the paths as parameters and reads nothing else, so the result depends only on the two
// files. A file that cannot be opened counts as absent.
bool detectTessalyKill(const char* redhatRelease, const char* suseRelease) {
  std::ifstream redhat(redhatRelease);
  // Once this file opens, its first line alone decides and the second path is not looked at, even
  // when nothing matches.
  if (redhat.is_open()) {
    std::string first;
    std::getline(redhat, first);
    // Example: "release 5 (Tikanga)" matches through " 5 (Tikanga)", while "release 5.3 (Tikanga)"
    // contains none of the texts and gives false.
    return lineHasAny(first, {"4.3", "4 (Nahant Update 3)", "4.4", "4 (Nahant Update 4)", "4.5",
                              "4 (Nahant Update 5)", "5.0", " 5 (Tikanga)"});
  }
  std::ifstream suse(suseRelease);
  std::string line1, line2, line3;
  // All three lines are needed; a missing or shorter file means false.
  if (!std::getline(suse, line1) || !std::getline(suse, line2) || !std::getline(suse, line3)) return false;
  // Example: "VERSION = 9" followed by "PATCHLEVEL = 3" gives true; "PATCHLEVEL = 4" or "VERSION =
  // 10" gives false.
  return line2.find('9') != std::string::npos && lineHasAny(line3, {"1", "2", "3"});
}

ApplicationRccp::ApplicationRccp(const moxa_rmf::RMClassDef* classDef, moxa_rmf2v::RMRmcp* rmcp,
                                 std::uint32_t flags)
    : RMAgRccp(classDef, rmcp, flags | moxa_rmf2v::RM_RCCP_AGGREGATE) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpClassFirst);
  bool kill = false;
  struct utsname u {};
  // The setting is tested first, so without it neither uname nor the release files are consulted.
  if (killFromReleaseSetting() && ::uname(&u) == 0 && std::strncmp(u.sysname, "Linux", 5) == 0)
    kill = detectTessalyKill("/etc/redhat-release", "/etc/SuSE-release");
  Tessaly_kill.store(kill);
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 1, kTpClassFirst, "Tessaly_kill %s", kill ? "set" : "not set");
  createRCPs();
  // Cleared only after createRCPs, because createRCP copies this flag into each control point;
  // those created from here on get false.
  initializing_.store(false);
  gpApplicationRccp.store(this);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpClassFirst + 1);
}

// Only the exact text "1" turns the check on; unset, "true" or "01" leave it off.
bool killFromReleaseSetting() {
  const char* v = std::getenv("TESSALY_KILL_FROM_RELEASE");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

ApplicationRccp::~ApplicationRccp() {
  // No work may reach a control point once the base starts to destroy them.
  gpRunCommandWorker->stop();
  // Stopped while the control points still exist, for the same reason as the worker.
  watcherThread->stop();
  ApplicationRccp* self = this;
  // Clears the pointer only if it still names this object. The local copy is needed because a
  // failed exchange overwrites its first argument.
  gpApplicationRccp.compare_exchange_strong(self, nullptr);
}

// Collects the values in one ApplicationRcpValues before constructing. An attribute that is absent
// or carries no data keeps the default of that structure, and if an id occurs twice the later
// entry wins.
moxa_rmf2v::RMRcp* ApplicationRccp::createRCP(const qn_resource_handle* handle,
                                              const rm_attribute_value* values, std::uint32_t count) {
  ApplicationRcpValues v;
  v.initializing = initializing_.load();
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& a = values[i];
    if (!carriesData(a)) continue;
    switch (a.rm_attribute_id) {
      case kAttrName:
        v.name = stringOf(a);
        break;
      case kAttrVariety:
        v.variety = a.rm_value.u32;
        break;
      case kAttrNodeIDs:
        v.nodeIds = u64sOf(a);
        v.nodeId = v.nodeIds.empty() ? 0 : v.nodeIds[0];
        break;
      case kAttrResourceType:
        v.resourceType = a.rm_value.u32;
        break;
      case kAttrAggregateResource:
        // Both the type and the pointer are tested before the handle is copied; otherwise the
        // aggregate keeps its default.
        if (a.rm_data_type == QN_RSRC_HANDLE_PTR && a.rm_value.rh != nullptr) v.aggregate = *a.rm_value.rh;
        break;
      case kAttrMonitorCommand:
        v.monitorCommand = stringOf(a);
        break;
      case kAttrMonitorCommandPeriod:
        v.monitorPeriod = a.rm_value.u32;
        break;
      case kAttrMonitorCommandTimeout:
        v.monitorTimeout = a.rm_value.u32;
        break;
      case kAttrUserName:
        v.userName = stringOf(a);
        break;
      case kAttrRunCommandsSync:
        v.runSync = a.rm_value.u32;
        break;
      case kAttrProtectionMode:
        v.protectionMode = a.rm_value.u32;
        break;
      case kAttrHealthCommand:
        v.healthCommand = stringOf(a);
        break;
      case kAttrHealthCommandPeriod:
        v.healthPeriod = a.rm_value.u32;
        break;
      case kAttrHealthCommandTimeout:
        v.healthTimeout = a.rm_value.u32;
        break;
      case kAttrInstanceName:
        v.instanceName = stringOf(a);
        break;
      case kAttrInstanceLocation:
        v.instanceLocation = stringOf(a);
        break;
      case kAttrMovePrepareCommand:
        v.movePrepareCommand = stringOf(a);
        break;
      case kAttrMoveCompleteCommand:
        v.moveCompleteCommand = stringOf(a);
        break;
      case kAttrMoveCancelCommand:
        v.moveCancelCommand = stringOf(a);
        break;
      case kAttrCleanupCommand:
        v.cleanupCommand = stringOf(a);
        break;
      case kAttrCleanupCommandTimeout:
        v.cleanupTimeout = a.rm_value.u32;
        break;
      case kAttrProcessCommandString:
        v.processCommandString = stringOf(a);
        break;
      case kAttrReregistrationPeriod:
        v.reregistrationPeriod = a.rm_value.u32;
        break;
      case kAttrCleanupNodeList:
        v.cleanupNodeList = textsOf(a);
        break;
      case kAttrMonitorUserName:
        v.monitorUserName = stringOf(a);
        break;
      default:
        break;  // StartCommand, StopCommand, their time-outs, SetHealthState, CleanupList, ResetState
    }
  }
  // A null handle counts as not fixed.
  const bool fixed = handle != nullptr && cu_rsrc_is_fixed_1(handle) != 0;
  // Example: NodeIDs {7, 9} gives nodeId 7 for a fixed resource but 0 for any other; nodeIds keeps
  // both entries either way.
  if (!fixed) v.nodeId = 0;
  auto* rcp = new ApplicationRcp(handle, this, v);
  if (fixed) gpRcpLocalTable->push_back(rcp);
  return rcp;
}

int ApplicationRccp::versionAvailable(std::uint32_t v, std::uint32_t r, std::uint32_t m, std::uint32_t f) {
  auto* rmcp = dynamic_cast<TessalyRmcp*>(getRmcp());
  ActiveZenorVersion* watch = rmcp != nullptr ? rmcp->getActiveZenorVersion() : nullptr;
  if (watch != nullptr) return watch->versionAvailable(v, r, m, f);
  // No watch: the level is unknown, and answers as an unknown version does.
  return ((v == 2 && r == 2) || (v == 3 && r == 1 && m == 0 && f == 1) || (v | r | m | f) == 0) ? 1 : 0;
}

void ApplicationRccp::validateDefineParms(const rm_attribute_value* values, std::uint32_t count,
                                          const qn_structured_data*, cu_error_t** error) {
  *error = nullptr;
  // Asked once, so that all attributes of one definition are judged against the same level.
  const bool newer = newerLevel();
  // First pass: the node lists and the type.
  const rm_attribute_value* nodeIds = findValue(values, count, kAttrNodeIDs);
  const rm_attribute_value* cleanupNodes = findValue(values, count, kAttrCleanupNodeList);
  const rm_attribute_value* type = findValue(values, count, kAttrResourceType);
  // Worked out before the loop because it needs NodeIDs and the type as well, and these may stand
  // after the cleanup list in the array.
  bool cleanupNodesToDrop = false;
  if (type != nullptr && type->rm_value.u32 != 0 && nodeIds != nullptr && cleanupNodes != nullptr) {
    std::vector<std::string> list = textsOf(*cleanupNodes);
    // Trims a local copy: the caller's values stay as they are, and only the returned flag is
    // used.
    cleanupNodesToDrop = trimCleanupNodeList(&list, u64sOf(*nodeIds), false, false);
  }

  // Lives across the whole loop and is handed to every checkSharedRule call, so a rule can span
  // several attributes.
  CleanupPairRule cleanupPair;
  bool processCommandSet = false;
  std::uint32_t runSync = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& a = values[i];
    if (!carriesData(a)) continue;
    const std::uint32_t u = a.rm_value.u32;
    // A failure does not end the loop. Each later one releases the error held so far and replaces
    // it, so the caller gets the last.
    try {
      switch (a.rm_attribute_id) {
        case kAttrVariety:
          // Any value is refused, since Variety cannot be given in a definition.
          TYDException(kFnDefine, __LINE__, __FILE__, kErrIdAttribute, kMsgNotDefinable, "Variety");
        case kAttrResourceType:
          // 0, 1 and 2 are accepted; 3 and above are refused.
          if (u > 2) TYDException(kFnDefine, __LINE__, __FILE__, kErrIdAttribute, kMsgResourceType);
          break;
        case kAttrRunCommandsSync:
          runSync = u;
          checkSharedRule(a, newer, &cleanupPair, kFnDefine);
          break;
        case kAttrProcessCommandString:
          // An empty string does not count as a process command in the probing check after the
          // loop.
          if (nonEmptyText(a)) processCommandSet = true;
          if (!newer)
            TYDException(kFnDefine, __LINE__, __FILE__, kErrIdAttribute, kMsgNeedsNewerLevel,
                         newerLevelName(a.rm_attribute_id));
          break;
        case kAttrResetState:
        case kAttrReregistrationPeriod:
        case kAttrCleanupNodeList:
        case kAttrMonitorUserName:
          // The level is tested first, so on an older level a bad cleanup list is reported as
          // needing the newer level.
          if (!newer)
            TYDException(kFnDefine, __LINE__, __FILE__, kErrIdAttribute, kMsgNeedsNewerLevel,
                         newerLevelName(a.rm_attribute_id));
          if (a.rm_attribute_id == kAttrCleanupNodeList && cleanupNodesToDrop)
            TYDException(kFnDefine, __LINE__, __FILE__, kErrIdAttribute, kMsgCleanupListEntry);
          break;
        default:
          checkSharedRule(a, newer, &cleanupPair, kFnDefine);
          break;
      }
    } catch (const std::exception& e) {
      cu_rel_error_1(*error);
      *error = moxa_rmf::RMMapExceptionToError(e);
    }
  }
  // Can be judged only now, because the two attributes may come in either order. It is skipped
  // when an error is already held, and an absent RunCommandsSync counts as 0 and passes.
  if (*error == nullptr && !processCommandSet && (runSync & kRunSyncPidProbing) != 0)
    *error = pkg_error(kErrIdAttribute, kMsgPidProbing, kFnDefine, nullptr);
}

void ApplicationRccp::refreshConfig(moxa_rmf2v::RMSimpleResponse* response) { response->complete(); }

void ApplicationRccp::validateSetClassParms(const rm_attribute_value*, cu_error_t** errors,
                                            std::uint32_t count) {
  // One slot per attribute; null in a slot means no objection.
  for (std::uint32_t i = 0; i < count; ++i) errors[i] = nullptr;
}

void ApplicationRccp::startMonitoring(rm_attribute_id_t, std::uint32_t) {}
void ApplicationRccp::stopMonitoring(rm_attribute_id_t) {}

void ApplicationRccp::reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                               moxa_rmf2v::RMAttributeValueResponse* response) {
  // Each monitored class attribute once, with the word 1.
  RMAgRccp::reportDynAttributeValues(ids, count, response);
}

void ApplicationRccp::newResourceApplied(const qn_resource_handle* handle, const rm_attribute_value* values,
                                         std::uint32_t count, const qn_structured_data*) {
  // Only the owning node can judge the commands and users (they live on it).
  if (handle == nullptr || cu_rsrc_is_fixed_1(handle) == 0) return;
  const rm_attribute_value* nodes = findValue(values, count, kAttrNodeIDs);
  const std::vector<std::uint64_t> ids = nodes != nullptr ? u64sOf(*nodes) : std::vector<std::uint64_t>{};
  // The first NodeIDs entry names the owner; without one, the node is taken from the handle.
  const std::uint64_t node = !ids.empty() ? ids[0] : cu_get_resource_node_id_1(handle);
  if (node != getRmcp()->getNodeId()) return;
  // An exception from here is not caught, so it reaches the framework as the refusal.
  checkNewResourceCommands(values, count);
}

void ApplicationRccp::checkNewResourceCommands(const rm_attribute_value* values, std::uint32_t count) {
  // Returns a copy, empty when the attribute is absent, so absent and empty look alike to the user
  // lookup.
  const auto textAt = [&](rm_attribute_id_t id) -> std::string {
    const rm_attribute_value* v = findValue(values, count, id);
    return v != nullptr ? stringOf(*v) : std::string();
  };
  const std::string userName = textAt(kAttrUserName);
  std::string monitorUserName = textAt(kAttrMonitorUserName);
  // The same fallback as in startMonitorRun, so the user checked here is the one the monitor will
  // run under.
  if (monitorUserName.empty()) monitorUserName = userName;
  UserInfo monitorUser, user;
  getUserInfo(monitorUserName.c_str(), &monitorUser);
  getUserInfo(userName.c_str(), &user);
  // With onlyWhenSet false, even a null or empty command goes on to checkCommand, which has to
  // judge it; with true, an unset command is skipped.
  const auto check = [&](rm_attribute_id_t id, const char* attr, const UserInfo& who, bool onlyWhenSet) {
    const rm_attribute_value* v = findValue(values, count, id);
    const char* cmd = v != nullptr ? textOf(*v) : nullptr;
    if (onlyWhenSet && (cmd == nullptr || *cmd == '\0')) return;
    // The result is not looked at, so a refusal takes effect only as an exception. The last two
    // flags are the reverse of those in usableCommand, which wants a quick yes or no.
    checkCommand(cmd, who.name.c_str(), &who, attr, false, true);
  };
  check(kAttrMonitorCommand, "MonitorCommand", monitorUser, false);
  check(kAttrStartCommand, "StartCommand", user, false);
  check(kAttrStopCommand, "StopCommand", user, false);
  // Health commands are checked as the monitor user, but only when set.
  check(kAttrHealthCommand, "HealthCommand", monitorUser, true);
  check(kAttrMovePrepareCommand, "MovePrepareCommand", user, true);
  check(kAttrMoveCompleteCommand, "MoveCompleteCommand", user, true);
  check(kAttrMoveCancelCommand, "MoveCancelCommand", user, true);
  check(kAttrCleanupCommand, "CleanupCommand", user, true);
}

void ApplicationRccp::newResourceCommitted(const qn_resource_handle*, const rm_attribute_value*,
                                           std::uint32_t, const qn_structured_data*) {}

void ApplicationRccp::delResourceApplied(const qn_resource_handle* handle,
                                         const qn_structured_data* options) {
  auto* rcp = dynamic_cast<ApplicationRcp*>(findRcpByHandle(handle));
  // An unknown or non-local resource raises no objection here.
  if (rcp == nullptr || !rcp->isLocal()) return;
  // An OpState nobody monitors is not known: the monitor command says it.
  tarn_opstate_t op = rcp->getOpState();
  if (!rcp->testMonitoringFlag(kDynOpState)) {
    std::uint32_t state = static_cast<std::uint32_t>(op);
    // Blocks the caller while the command runs. With a time-out of 10 it is polled up to 16 times,
    // a second each, before it is killed.
    rcp->runMonitorWait(&state);
    op = static_cast<tarn_opstate_t>(state);
  }
  // Forced only if the first option element is a 32-bit 1; another type or value makes it an
  // ordinary delete.
  const bool force = options != nullptr && options->element_count >= 1 &&
                     options->elements[0].data_type == QN_UINT32 && options->elements[0].value.u32 == 1;
  if (force) {
    // A forced delete skips the state check below, so a critical resource is reported here as
    // going to OFFLINE.
    if (rcp->isCritical()) critRsrcChangedState(static_cast<int>(op), TARN_OPSTATE_OFFLINE);
    return;
  }
  // Every other state refuses the delete, including one the monitor could not determine.
  if (op == TARN_OPSTATE_OFFLINE || op == TARN_OPSTATE_FAILED_OFFLINE || op == TARN_OPSTATE_INELIGIBLE)
    return;
  qn_data_type_t type = QN_UNKNOWN;
  qn_value_t value{};
  std::string name;
  if (getAttributeValue(handle, kAttrName, &type, &value)) {
    if (type == QN_CHAR_PTR && value.str != nullptr) name = value.str;
    // The name has been copied by now, so the value can be freed. If the lookup fails, the delete
    // is still refused, with an empty name in the message.
    RMFreeValue(type, &value);
  }
  TYDException("ApplicationRccp::delResourceApplied", __LINE__, __FILE__, kErrIdAttribute,
               op == TARN_OPSTATE_ONLINE ? kMsgDeleteOnline : kMsgDeleteStateUnknown, name.c_str());
}

void ApplicationRccp::delResourceCommitted(const qn_resource_handle* handle, const qn_structured_data*) {
  auto* rcp = dynamic_cast<ApplicationRcp*>(findRcpByHandle(handle));
  if (rcp == nullptr) return;
  // Its running commands end now (without error-log entries); their ends
  // give the control point back to the framework, which then removes it.
  rcp->setProtectionMode(0);
  // Keep this the last use of rcp: when the runs have given back their reservations, the framework
  // may remove it.
  rcp->endRunsForRemoval();
}

}  // namespace tessaly
