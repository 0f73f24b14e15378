/*
 * Changes the control class's attributes on the master, loads them from the registry and reports
 * the dynamic ones. A set command passes the gate and the checks on each value, is staged as one
 * update, and reaches the core only after that update succeeded. chgClassCommitted() then handles
 * the few attributes that need work on a commit, and readClassAttr() fills the core from stored
 * values or defaults. Cleanup rows go through ControlCleanupList, and its_ClusterState is atomic
 * because it is changed without a lock.
 */
#include "morvane/control/ControlSettings.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMErrors.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/control/ControlCleanupList.h"
#include "morvane/control/ControlCore.h"
#include "morvane/control/ControlResponse.h"
#include "ControlErrors.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/update/DaemonUpdates.h"
#include "moxa_rmf/RMVerUpd.h"
#include "morvane/update/UpdController.h"

namespace {

using namespace control;

constexpr std::uint32_t kPropReadOnly = 0x20;
constexpr std::uint32_t kVersionFlagsApplied = 0x02010000;

// The table is indexed by attribute id without a bounds check, so the id must already be known to
// be below kControlClassAttrCount.
const moxa_rmf::RMPersAttrDefs& row(std::uint32_t id) { return controlClassRows()[id]; }

// The command gate with the exceptions for a single attribute while the
// node is outside the configuration quorum.
cmd_allowed_t gate(ControlCore& core, const rm_attribute_value* values, std::uint32_t count) {
  // Only the refusal for missing quorum can be lifted, and only for a command with exactly one
  // value: automation alone passes, automation together with a timeout does not. Excluded nodes
  // still need the operational quorum. The count test also keeps values[0] from being read when
  // there are no values.
  const cmd_allowed_t allowed = core.cmdAllowed();
  if (allowed != CMD_NOT_INQUORUM || count != 1) return allowed;
  switch (values[0].rm_attribute_id) {
    case kCtlExcludedNodes:
      return core.inOperationalQuorum() ? CMD_OK : CMD_NOT_INOPQUORUM;
    case kCtlEnablePublisher:
    case kCtlAutomation:
    case kCtlOperationalFlags:
      return CMD_OK;
    default:
      return allowed;
  }
}

// Both ends belong to the range.
bool inRange(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return v >= lo && v <= hi; }

// Exactly one of the two deck bits must be set, so both or neither is refused. Once the sticky bit
// is set it has to be sent again with every change: with it set now, a value holding only deck A
// is refused.
bool goodOperationalFlags(std::uint32_t next, std::uint32_t current) {
  const bool a = (next & kOpFlagDeckA) != 0;
  const bool b = (next & kOpFlagDeckB) != 0;
  if (a == b) return false;
  return (current & kOpFlagSticky) == 0 || (next & kOpFlagSticky) != 0;
}

}  // namespace

ControlSettings::ControlSettings(ControlCore& core, UpdController* ctl, ControlCleanupList& cleanup,
                                 ControlNotifier* notifier, std::atomic<std::uint32_t>* opFlagsInRegistry)
    : ControlSettings(core, UpdControllerSource([ctl] { return ctl; }), cleanup, notifier,
                      opFlagsInRegistry) {}

// The notifier and opFlagsInRegistry may be null and are tested before use. The controller is
// fetched through the source when a command needs it.
ControlSettings::ControlSettings(ControlCore& core, UpdControllerSource ctl, ControlCleanupList& cleanup,
                                 ControlNotifier* notifier, std::atomic<std::uint32_t>* opFlagsInRegistry)
    : core_(core),
      ctl_(std::move(ctl)),
      cleanup_(cleanup),
      notifier_(notifier),
      opFlagsInRegistry_(opFlagsInRegistry) {}

// With a response the values go to that one caller, without one they go out through the notifier.
// Unknown, repeated and unmonitored ids are skipped without an error, and a missing notifier means
// no values at all, even for a response. Completing the response is left to the caller.
void ControlSettings::reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                               ControlResponse* r) {
  bool seen[kControlDynAttrCount] = {};
  std::vector<std::uint32_t> excluded;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = ids[i];
    if (id >= kControlDynAttrCount || seen[id] || notifier_ == nullptr || !notifier_->monitoring(id))
      continue;
    seen[id] = true;
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    // Declared outside the switch because v points into this buffer until the value has been
    // handed over at the end of the round.
    std::vector<std::uint8_t> arrayBytes;
    switch (id) {
      case kCtlDynConfigChanged:
        v.rm_data_type = QN_NONE;
        v.rm_value.u32 = 1;
        break;
      case kCtlDynNodeExclusionCompleted: {
        excluded = core_.exclusionComplete();
        // Room for the header and one value per node; resize() also zeroes the bytes.
        arrayBytes.resize(sizeof(qn_array_t) + excluded.size() * sizeof(qn_value_t));
        auto* a = reinterpret_cast<qn_array_t*>(arrayBytes.data());
        a->element_count = static_cast<std::uint32_t>(excluded.size());
        for (std::size_t n = 0; n < excluded.size(); ++n) a->elements[n].u32 = excluded[n];
        v.rm_data_type = QN_UINT32_ARRAY;
        v.rm_value.array = a;
        break;
      }
      case kCtlDynAutomating:
        v.rm_data_type = QN_UINT32;
        v.rm_value.u32 = its_ClusterState.load();
        break;
      default:
        // ResourceDefined and ResourceUndefined: this class has no resources.
        v.rm_data_type = QN_NONE;
        v.rm_value.u32 = 0;
        break;
    }
    if (r != nullptr)
      r->value(v);
    else
      notifier_->reportDynamic(v);
  }
}

// The command takes effect as a whole or not at all. Every check comes before staging, the core is
// touched only after a successful end, and each way out answers the client once, by completing the
// response or by a redirect.
void ControlSettings::setClassAttributeValues(ControlResponse& r, const rm_attribute_value* values,
                                              std::uint32_t count) {
  // kWholeCommand in place of an id marks an error that belongs to no single attribute.
  auto fail = [&r](std::uint32_t id, const Error& e) {
    r.error(id, e.get());
    r.complete();
  };
  // The gate comes before the master test, so a node that must refuse does so itself instead of
  // redirecting.
  if (Error e = refusal(gate(core_, values, count))) return fail(kWholeCommand, e);
  if (!core_.isMaster()) return r.redirect(core_.masterId());

  // Per value: what the rows allow. Nothing is staged before all pass.
  std::vector<rm_attribute_value> accepted;
  std::vector<std::uint32_t> notify;
  std::vector<qn_resource_handle> nodes;
  bool nodeNotFound = false;
  bool seen[kControlClassAttrCount] = {};
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    const std::uint32_t id = v.rm_attribute_id;
    // Has to be the first test, because seen[] and row() are both indexed by the id.
    if (id >= kControlClassAttrCount) return fail(id, commonError(kErrAttrId));
    if (seen[id]) return fail(id, rowError(kErrDuplicate, kRowDuplicate, row(id).pName));
    seen[id] = true;
    if ((row(id).properties & kPropReadOnly) != 0) return fail(id, commonError(kErrReadOnly));
    // The type must match before the value is read, since it decides which union member is valid;
    // the node array below relies on this.
    if (v.rm_data_type != row(id).dataType) return fail(id, commonError(kErrDataType));
    // A null array leaves the node list empty, and the core is then given an empty list.
    if (id == kCtlExcludedNodes && v.rm_value.array != nullptr) {
      // Only the nodes found are excluded; a handle that names none is
      // told at the end, and the change goes on (the start-up passes such
      // a handle over too).
      for (std::uint32_t n = 0; n < v.rm_value.array->element_count; ++n) {
        const qn_resource_handle* h = v.rm_value.array->elements[n].rh;
        if (h != nullptr && core_.isNode(*h))
          nodes.push_back(*h);
        else
          nodeNotFound = true;
      }
    }
    accepted.push_back(v);
    // Only collected here; the notifications go out after the update has succeeded.
    if (notifier_ != nullptr && notifier_->notifying(id)) notify.push_back(id);
  }
  if (accepted.empty()) return r.complete();

  UpdController* c = ctl();
  if (c == nullptr) return fail(kWholeCommand, rowError(kErrControl, kRowNoReplication));
  UpdObj* u = c->newUpdObj(COMMAND_UPD);
  const int begun = c->bgnUpdate(u);
  // Without ownership there is nothing to cancel, so the object is just given back.
  if (begun != UPD_OWNED_RC) {
    c->deleteUpdObj(u);
    return fail(kWholeCommand, rowError(kErrControl, kRowNoReplication));
  }
  // From here until the update ends, failures must leave through this and not through fail(), or
  // the update would stay open.
  auto abandon = [&](std::uint32_t id, const Error& e) {
    c->cancelUpd(u);
    c->deleteUpdObj(u);
    fail(id, e);
  };

  // Range and rule checks. The flags are only checked here: the core takes
  // them once the change committed.
  std::string publishers;
  for (rm_attribute_value& v : accepted) {
    const std::uint32_t id = v.rm_attribute_id;
    bool good = true;
    switch (id) {
      case kCtlTimeOut:
        good = inRange(v.rm_value.u32, MinTimeOut, MaxTimeOut);
        break;
      case kCtlRetryCount:
        good = inRange(v.rm_value.u32, MinRetryCount, MaxRetryCount);
        break;
      case kCtlResourceRestartTimeOut:
        good = inRange(v.rm_value.u32, MinResourceRestartTimeOut, MaxResourceRestartTimeOut);
        break;
      case kCtlEnablePublisher:
        // A null or empty list skips the validation; null reaches the core as an empty text.
        if (v.rm_value.str != nullptr && *v.rm_value.str != '\0') {
          if (Error e = Error(core_.validatePublisherList(v.rm_value.str, &publishers)))
            return abandon(id, e);
          v.rm_value.str = publishers.data();
        }
        break;
      case kCtlOperationalFlags:
        good = goodOperationalFlags(v.rm_value.u32, core_.operationalFlags());
        // Compared with the flags the core runs with now, which is how the sticky bit is enforced.
        break;
      case kCtlActivePolicy:
        good = core_.codeEnabled(kVersionActivePolicy);
        break;
      case kCtlCleanupList:
      case kCtlPublisherList:
        good = core_.codeEnabled(kVersionCleanupList);
        break;
      default:
        break;
    }
    // One bad value ends the whole command: a good timeout sent with a retry count above its
    // maximum is not stored either.
    if (!good) return abandon(id, rowError(kErrControl, kRowInvalidValue, row(id).pName));
  }

  // A throw here means the change was not staged, so the update is cancelled and nothing reaches
  // the core.
  try {
    c->registry()->chgClass(kControlObjectType, accepted.data(), static_cast<std::uint32_t>(accepted.size()));
  } catch (const std::exception& e) {
    tarnTrace(1, "control class change not staged: %s", e.what());
    return abandon(kWholeCommand, rowError(kErrControl, kRowReplicationFailed));
  }
  const int ended = c->endUpdate(u);
  bool logicDeckChanged = false;
  if (ended != UPD_SUCCESSFUL_RC) {
    r.error(kWholeCommand, rowError(kErrControl, kRowReplicationFailed).get());
  } else {
    // Attributes without a case, such as the active policy, are stored in the registry but need no
    // call here.
    for (const rm_attribute_value& v : accepted) {
      switch (v.rm_attribute_id) {
        case kCtlTimeOut:
          core_.setTimeOut(v.rm_value.u32);
          break;
        case kCtlRetryCount:
          core_.setRetryCount(v.rm_value.u32);
          break;
        case kCtlResourceRestartTimeOut:
          core_.setResourceRestartTimeOut(v.rm_value.u32);
          break;
        case kCtlAutomation:
          core_.updAutomation(v.rm_value.u32 != 0);
          break;
        case kCtlExcludedNodes:
          core_.updExcludedNodes(nodes);
          break;
        case kCtlEnablePublisher:
          core_.updEnablePublishers(v.rm_value.str != nullptr ? v.rm_value.str : "");
          break;
        case kCtlOperationalFlags:
          // Applied whatever the code level: the change committed, and the
          // core must run with the flags every node now has stored.
          logicDeckChanged = core_.updOperationalFlags(v.rm_value.u32);
          if (!core_.codeEnabled(kVersionFlagsApplied))
            tarnTrace(1, "operational flags %#x applied below 2.1.0.0", v.rm_value.u32);
          break;
        case kCtlCleanupList:
          cleanup_.readStateReplication(v.rm_value.array, kSrCommandOnMaster);
          break;
        default:
          break;
      }
    }
  }
  if (nodeNotFound && ended == UPD_SUCCESSFUL_RC)
    r.error(kCtlExcludedNodes, rowError(kErrControl, kRowNodeNotFound).get());
  // The client has its answer before the notifications and before a possible restart.
  r.complete();
  c->CMDComplete(u);
  c->deleteUpdObj(u);
  // A failed end stops here, so nobody is told of a change that was not made.
  if (ended != UPD_SUCCESSFUL_RC) return;
  if (notifier_ != nullptr) {
    if (!notify.empty()) notifier_->notifyPersistent(notify);
    if (notifier_->monitoring(kCtlDynConfigChanged)) {
      rm_attribute_value c{};
      c.rm_attribute_id = kCtlDynConfigChanged;
      c.rm_data_type = QN_NONE;
      c.rm_value.u32 = 1;
      notifier_->reportDynamic(c);
    }
  }
  // The daemon runs one logic deck for its life: it starts again with the
  // other one, after the client has its answer.
  if (logicDeckChanged) core_.die(4);
}

// Works on values that are already committed, so nothing is checked against ranges or refused.
void ControlSettings::chgClassCommitted(const rm_attribute_value* values, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    switch (v.rm_attribute_id) {
      case kCtlActiveVersion:
        if (notifier_ != nullptr) notifier_->notifyPersistent({kCtlActiveVersion});
        break;
      case kCtlCleanupList:
        // A value of another type has no row array to read.
        if (v.rm_data_type != QN_SD_PTR_ARRAY) break;
        if (core_.isMaster()) {
          // Confirms the rows that were waiting and lowers the count of pending list updates; no
          // rows are added in this mode.
          cleanup_.readStateReplication(v.rm_value.array, kSrCommitOnMaster);
          // The bridge has the rows before the work that passes them on.
          core_.cleanupListCommitted(cleanup_.snapshot());
          core_.queueEngineWork(kEngineTriggerCleanupFlag, nullptr, 0);
        } else {
          cleanup_.readStateReplication(v.rm_value.array, kSrCommitElsewhere);
        }
        break;
      case kCtlOperationalFlags:
        // Records only what the registry holds. The flags the core runs with are changed
        // elsewhere, by the set command and by readClassAttr().
        if (v.rm_data_type == QN_UINT32 && opFlagsInRegistry_ != nullptr)
          opFlagsInRegistry_->store(v.rm_value.u32);
        break;
      default:
        break;
    }
  }
}

// Without a table nothing is loaded and the core keeps what it has.
void ControlSettings::readClassAttr(moxa_rmf::RMCachedTable* table) {
  if (table == nullptr) return;
  const char* columns[kControlClassAttrCount];
  // The columns are asked for in id order, so v[id] is the value of attribute id.
  for (std::uint32_t i = 0; i < kControlClassAttrCount; ++i) columns[i] = row(i).pName;
  rm_attribute_value v[kControlClassAttrCount] = {};
  table->getClassValues(columns, kControlClassAttrCount, v);
  // v starts zeroed, and a value that is not of type QN_UINT32 gives way to the default: 60 for
  // the timeout, 3 for the retry count, 5 for the resource restart timeout, and automation on.
  auto u32 = [&](std::uint32_t id, std::uint32_t dflt) {
    return v[id].rm_data_type == QN_UINT32 ? v[id].rm_value.u32 : dflt;
  };
  core_.setTimeOut(u32(kCtlTimeOut, 60));
  core_.setRetryCount(u32(kCtlRetryCount, 3));
  core_.updAutomation(u32(kCtlAutomation, 1) != 0);
  core_.setResourceRestartTimeOut(u32(kCtlResourceRestartTimeOut, 5));
  std::vector<qn_resource_handle> excluded;
  // The handles are copied, because the array is freed at the end. Unlike the set command, this
  // does not ask the core whether each one names a node.
  if (v[kCtlExcludedNodes].rm_data_type == QN_RSRC_HANDLE_PTR_ARRAY && v[kCtlExcludedNodes].rm_value.array) {
    const qn_array_t* a = v[kCtlExcludedNodes].rm_value.array;
    for (std::uint32_t n = 0; n < a->element_count; ++n)
      if (a->elements[n].rh != nullptr) excluded.push_back(*a->elements[n].rh);
  }
  core_.updExcludedNodes(excluded);
  // From the active-policy level on, the deck B bit is added whatever was stored. The result of
  // the update is dropped, so a deck change during loading does not end the daemon as it does
  // after a command.
  std::uint32_t flags = u32(kCtlOperationalFlags, kDefOperationalFlags);
  if (core_.codeEnabled(kVersionActivePolicy)) flags |= kOpFlagDeckB;
  (void)core_.updOperationalFlags(flags);
  const rm_attribute_value& pub = v[kCtlEnablePublisher];
  // The default stands in only for a missing or null value; a stored empty text stays empty.
  core_.updEnablePublishers(pub.rm_data_type == QN_CHAR_PTR && pub.rm_value.str != nullptr ? pub.rm_value.str
                                                                                           : kDefPublisher);
  if (core_.codeEnabled(kVersionCleanupList) && v[kCtlCleanupList].rm_data_type == QN_SD_PTR_ARRAY) {
    // Startup mode replaces the list, and the core then gets a copy of the result.
    cleanup_.readStateReplication(v[kCtlCleanupList].rm_value.array, kSrStartup);
    core_.cleanupListCommitted(cleanup_.snapshot());
  }
  // Freed last, since the strings and arrays used above belong to these values.
  for (rm_attribute_value& x : v) RMFreeValue(x.rm_data_type, &x.rm_value);
}

// Mode 0 replaces the whole word, mode 1 all but the low four bits, mode 2 only the low four. With
// state 0x25 and value 0x13 they give 0x13, 0x15 and 0x23. Any other mode changes nothing.
void ControlSettings::setClusterState(std::uint32_t value, int mode) {
  switch (mode) {
    case 0:
      return updateClusterStateBits(~0u, value);
    case 1:
      return updateClusterStateBits(~0xfu, value);
    case 2:
      return updateClusterStateBits(0xfu, value);
    default:
      return;
  }
}

void ControlSettings::updateClusterStateBits(std::uint32_t mask, std::uint32_t bits) {
  std::uint32_t old = its_ClusterState.load();
  std::uint32_t next = 0;
  // A failed exchange loads the current state into old, so the next round works from it. Two
  // threads changing different bits therefore both keep their change.
  do {
    next = (old & ~mask) | (bits & mask);
  } while (!its_ClusterState.compare_exchange_weak(old, next));
  // An unchanged state is not reported. The report carries next and does not read the state again,
  // so it shows this call's own result even if another thread has moved on.
  if (next == old || notifier_ == nullptr || !notifier_->monitoring(kCtlDynAutomating)) return;
  rm_attribute_value a{};
  a.rm_attribute_id = kCtlDynAutomating;
  a.rm_data_type = QN_UINT32;
  a.rm_value.u32 = next;
  notifier_->reportDynamic(a);
}
