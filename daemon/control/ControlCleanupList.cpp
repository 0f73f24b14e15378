/*
 * Keeps a list of StateReplication rows in memory and moves it to and from the kCtlCleanupList
 * class attribute. prepareStateReplicationUpdate() merges given rows and packs the whole list, and
 * saveStateReplication() writes that array in an update of its own and frees it.
 * readStateReplication() takes the attribute's rows back in, confirming rows that were waiting.
 * lock_ guards the list and its_srListUpdateCnt, and is not taken by the code that runs the
 * update.
 */
#include "morvane/control/ControlCleanupList.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "morvane/classes/ResEnums.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/core/ControlClassPort.h"
#include "morvane/control/ControlCore.h"
#include "morvane/control/ControlResponse.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/update/DaemonUpdates.h"
#include "moxa_rmf/RMVerUpd.h"
#include "morvane/update/UpdController.h"
#include "ControlErrors.h"

namespace {

// The position of ConfigChanged in the class's dynamic attribute table.
constexpr std::uint32_t kDynConfigChanged = 2;

void traceRow(const char* prefix, const StateReplication& row) {
  char text[86];
  row.toString(text, sizeof text);
  tarnTrace(2, "%s%s", prefix, text);
}

// The row an element of the registry form holds; false for an element that
// is not {handle, u32, u32, u32}.
bool rowOf(const qn_value_t& element, StateReplication* row) {
  // The row is written only after all four types have passed, so a refused element leaves it as it
  // was. Elements after the fourth are ignored.
  const qn_structured_data* sd = element.sd;
  if (sd == nullptr || sd->element_count < 4 || sd->elements[0].data_type != QN_RSRC_HANDLE_PTR ||
      sd->elements[0].value.rh == nullptr)
    return false;
  for (std::uint32_t i = 1; i < 4; ++i)
    if (sd->elements[i].data_type != QN_UINT32) return false;
  row->rsrcHndl = *sd->elements[0].value.rh;
  row->observedState = sd->elements[1].value.u32;
  row->desiredState = sd->elements[2].value.u32;
  row->flag = sd->elements[3].value.u32;
  return true;
}

// Sends the value only if a notifier exists and the attribute is being monitored.
void reportConfigChanged(ControlNotifier* notifier) {
  if (notifier == nullptr || !notifier->monitoring(kDynConfigChanged)) return;
  rm_attribute_value v{};
  v.rm_attribute_id = kDynConfigChanged;
  v.rm_data_type = QN_NONE;
  v.rm_value.u32 = 1;
  notifier->reportDynamic(v);
}

}  // namespace

// Wraps the fixed pointer in a source, so the rest of the class asks ctl() in either case.
ControlCleanupList::ControlCleanupList(ControlCore& core, UpdController* ctl, ControlNotifier* notifier)
    : ControlCleanupList(core, UpdControllerSource([ctl] { return ctl; }), notifier) {}

ControlCleanupList::ControlCleanupList(ControlCore& core, UpdControllerSource ctl, ControlNotifier* notifier)
    : core_(core), ctl_(std::move(ctl)), notifier_(notifier) {}

// The caller must hold lock_. Returns how many rows changed, 0 meaning there is nothing to write.
// If a listed row arrives altered with flag 0, and two unlisted ones arrive with flags 1 and 2,
// the first is erased, the second added, the third ignored, and the result is 2.
int ControlCleanupList::updateStateReplicationList(const std::vector<StateReplication>& given) {
  int changes = 0;
  for (const StateReplication& g : given) {
    auto have = list_.findRH(g.rsrcHndl);
    if (have != list_.end()) {
      if (!(*have != g)) {
        traceRow("No change :", g);
        continue;
      }
      ++changes;
      if (g.flag != 0) {
        *have = g;
        traceRow("Updated: ", g);
      } else {
        traceRow("Removed: ", g);
        list_.erase(have);
      }
    } else if ((g.flag & 1u) != 0) {
      list_.push_back(g);
      ++changes;
      traceRow("Added: ", g);
    } else {
      traceRow("No change :", g);
    }
  }
  return changes;
}

// Returns null when nothing changed or no memory was left. Otherwise the caller owns the array,
// which saveStateReplication() frees.
qn_array_t* ControlCleanupList::prepareStateReplicationUpdate(const std::vector<StateReplication>& given) {
  qn::MutexLock g(lock_);
  if (updateStateReplicationList(given) == 0) return nullptr;
  // Raised once for each changed list; readStateReplication() lowers it again.
  ++its_srListUpdateCnt;
  // Rows of resources that are gone leave the list rather than the registry.
  list_.remove_if([this](const StateReplication& r) { return !core_.isManagedResource(r.rsrcHndl); });
  const StateRepList& kept = list_;
  const std::size_t bytes = sizeof(qn_array_t) + kept.size() * sizeof(qn_value_t);
  auto* array = static_cast<qn_array_t*>(std::calloc(1, bytes));
  if (array == nullptr) return nullptr;
  for (const StateReplication& r : kept) {
    // Only bit 0 of the flag goes to the registry, so a row with flag 3 is written with 1. The
    // other bits stay in this list.
    qn_structured_data* sd = RMMakeSdImm(4, QN_RSRC_HANDLE_PTR, &r.rsrcHndl, QN_UINT32, r.observedState,
                                         QN_UINT32, r.desiredState, QN_UINT32, r.flag & 1u);
    if (sd == nullptr) break;
    array->elements[array->element_count++].sd = sd;
  }
  return array;
}

void ControlCleanupList::freeStateReplication(qn_array_t* array) {
  // Every element is one packed block, the handle inside it.
  freeStateReplicationArray(array);
}

// Must run inside an update the caller owns. False means nothing was staged, and the caller has to
// cancel the update; ConfigChanged is reported only when staging worked.
bool stageControlClassChange(UpdController* ctl, const rm_attribute_value& value, ControlNotifier* notifier) {
  try {
    ctl->registry()->chgClass(kControlObjectType, &value, 1);
  } catch (const std::exception& e) {
    tarnTrace(1, "control class change of attribute %u not staged: %s", value.rm_attribute_id, e.what());
    if (cu_error_t* err =
            pkgError(control::kErrControl, control::kRowReplicationFailed, __func__, __LINE__, __FILE__, ""))
      cu_rel_error_1(err);
    return false;
  }
  reportConfigChanged(notifier);
  return true;
}

// Stages and ends the update only if the begin made this caller its owner; any other begin result
// is returned unchanged. The array is freed on every path.
int ControlCleanupList::doStateReplUpd(int beginResult, UpdObj* update) {
  auto* array = static_cast<qn_array_t*>(update->getTarnParms().changedObject);
  int rc = beginResult;
  if (beginResult == UPD_OWNED_RC) {
    rm_attribute_value v{};
    v.rm_attribute_id = kCtlCleanupList;
    v.rm_data_type = QN_SD_PTR_ARRAY;
    v.rm_value.array = array;
    if (stageControlClassChange(ctl(), v, notifier_)) {
      rc = ctl()->endUpdate(update);
    } else {
      ctl()->cancelUpd(update);
      rc = UPD_CANCEL_RC;
    }
  }
  // Freed only now, because the staged value points at this array until the update has ended or
  // been cancelled.
  freeStateReplication(array);
  // Clears the pointer to the freed array before the object goes back to the pool.
  update->setTarnParms(CHG_CLEANUPLIST, nullptr, nullptr, this);
  return rc;
}

// Takes over the array, even when there is no controller. The result is 1 on every path, so how
// the write went shows only in the trace.
int ControlCleanupList::saveStateReplication(qn_array_t* array) {
  UpdController* c = ctl();
  if (c == nullptr) {
    freeStateReplication(array);
    return 1;
  }
  // Unbound: the begin blocks while another update runs, and the update
  // object goes back to the pool here whatever the end answered.
  UpdObj* u = c->newUpdObj(Tarn_UPD);
  u->setTarnParms(CHG_CLEANUPLIST, nullptr, array, this);
  const int begun = c->bgnUpdate(u);
  const int rc = doStateReplUpd(begun, u);
  tarnTrace(2, "cleanup list written: begin %s, end %s", updRcName(begun), updRcName(rc));
  c->deleteUpdObj(u);
  return 1;
}

// A null array counts as an empty one. Commits elsewhere are only traced; startup replaces the
// whole list; a command on the master adds rows not yet listed. In the remaining mode, rows
// already listed can be confirmed but none are added.
void ControlCleanupList::readStateReplication(const qn_array_t* array, int mode) {
  const std::uint32_t n = array != nullptr ? array->element_count : 0;
  if (mode == kSrCommitElsewhere) {
    for (std::uint32_t i = 0; i < n; ++i) {
      StateReplication r{};
      if (rowOf(array->elements[i], &r)) traceRow("Committed: ", r);
    }
    return;
  }
  qn::MutexLock g(lock_);
  // Stops at 0, since a read need not follow a list prepared here and the unsigned count would
  // wrap.
  if (its_srListUpdateCnt != 0) --its_srListUpdateCnt;
  if (mode == kSrStartup) {
    list_.clear();
    core_.wipeSRData();
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    StateReplication r{};
    if (!rowOf(array->elements[i], &r)) continue;
    auto have = list_.findRH(r.rsrcHndl);
    if (have != list_.end()) {
      // Confirming replaces the whole flag, not just the waiting bit.
      if ((have->flag & kSrAwaitingConfirm) != 0) have->flag = kSrConfirmed;
    } else if (mode == kSrCommandOnMaster || mode == kSrStartup) {
      r.flag = kSrAddedFromRegistry;
      list_.push_back(r);
      // The core gets rows of managed resources only. Other rows stay listed until
      // prepareStateReplicationUpdate() next finds a change and drops them.
      if (core_.isManagedResource(r.rsrcHndl)) core_.setResourceRow(r.rsrcHndl, &r);
    }
  }
  for (const StateReplication& r : list_) traceRow("List: ", r);
}

void ControlCleanupList::updateResourceReplicationState(const qn_resource_handle& handle) {
  updateResourceReplicationState(
      handle, [this, &handle](const StateReplication* row) { core_.setResourceRow(handle, row); });
}

// give runs with lock_ held and gets null if the handle has no row. The pointer leads into the
// list, so it must not be kept after the call; locks taken by give come after lock_.
void ControlCleanupList::updateResourceReplicationState(
    const qn_resource_handle& handle, const std::function<void(const StateReplication*)>& give) {
  qn::MutexLock g(lock_);
  auto r = list_.findRH(handle);
  give(r != list_.end() ? &*r : nullptr);
}

// On false the caller's flag is left untouched.
bool ControlCleanupList::flagOf(const qn_resource_handle& handle, std::uint32_t* flag) {
  qn::MutexLock g(lock_);
  auto r = list_.findRH(handle);
  if (r == list_.end()) return false;
  *flag = r->flag;
  return true;
}

std::uint32_t ControlCleanupList::updateCount() {
  qn::MutexLock g(lock_);
  return its_srListUpdateCnt;
}

// Copies the rows under the lock, so callers can walk them without holding it.
std::vector<StateReplication> ControlCleanupList::snapshot() {
  qn::MutexLock g(lock_);
  return {list_.begin(), list_.end()};
}
