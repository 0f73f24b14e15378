// The control class's replicated cleanup list (the engine bridge keeps its
// own working copy of the committed rows, wexa/WexaResets.h): per managed resource the observed and the
// desired state and the flag word the engine bridge drives cleanup with.
// Kept in memory (under its own lock), merged with the engine's rows,
// written to the control class's ControlCleanupList attribute through an internal
// update of the update controller, and merged again with what the registry
// holds at start-up, after a command and after a commit.
//
// Registry form: a QN_SD_PTR_ARRAY of {ResourceHandle QN_RSRC_HANDLE_PTR,
// ObservedState, DesiredState, Flags QN_UINT32}. Arrays built here are
// freed with freeStateReplication.
//
// Thread safety: every call from any thread. The list lock guards the rows
// and the update count; it is never held while the update controller or the
// registry are called. saveStateReplication may block in the controller.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cu_handle.h"
#include "moxa_rmf/qn_value.h"
#include "morvane/classes/StateRecords.h"
#include "qn/mutex.h"
#include "qn/thread_annotations.h"

class ControlCore;
class ControlNotifier;
class UpdController;
class UpdObj;

// Where the logic finds the update controller: the daemon's is made with
// the peer group, after the control class's control point may exist.
using UpdControllerSource = std::function<UpdController*()>;

// Flags the registry merge writes.
inline constexpr std::uint32_t kSrAddedFromRegistry = 0x41000001u;
inline constexpr std::uint32_t kSrConfirmed = 0x81000001u;
inline constexpr std::uint32_t kSrAwaitingConfirm = 0x20000000u;

// Merge modes of readStateReplication.
enum SrReadMode : int {
  kSrCommitOnMaster = 0,
  kSrCommandOnMaster = 1,
  kSrStartup = 2,
  kSrCommitElsewhere = 3,
};

class ControlCleanupList {
 public:
  // `notifier` may be null. All three must outlive the list.
  ControlCleanupList(ControlCore& core, UpdController* ctl, ControlNotifier* notifier);
  ControlCleanupList(ControlCore& core, UpdControllerSource ctl, ControlNotifier* notifier);

  void lockStateRep() QN_ACQUIRE(lock_) { lock_.lock(); }
  void unlockStateRep() QN_RELEASE(lock_) { lock_.unlock(); }
  StateRepList& getStateReplication() QN_REQUIRES(lock_) { return list_; }

  // Merges the engine's rows; the registry array of the whole list when
  // something changed (the caller writes it with saveStateReplication or
  // frees it), else null.
  qn_array_t* prepareStateReplicationUpdate(const std::vector<StateReplication>& rows);
  // Writes the array (taken: freed here) as one internal update; answers 1.
  int saveStateReplication(qn_array_t* array);
  // Stages the array of `update` as the ControlCleanupList class change and ends
  // the update; the endUpdate result.
  int doStateReplUpd(int beginResult, UpdObj* update);
  // Merges an array read from the registry (not taken).
  void readStateReplication(const qn_array_t* array, int mode);
  // Gives the resource its own copy of its row (cleared when it has none).
  void updateResourceReplicationState(const qn_resource_handle& handle);
  // The same for a resource not yet listed in the core: `give` gets the
  // row (null: none) and copies it while the list's lock is held.
  void updateResourceReplicationState(const qn_resource_handle& handle,
                                      const std::function<void(const StateReplication*)>& give);
  // The row's flag for handleDirtyBit; false when the resource has no row.
  bool flagOf(const qn_resource_handle& handle, std::uint32_t* flag);
  std::uint32_t updateCount();
  // A copy of the rows (tests, dumps).
  std::vector<StateReplication> snapshot();

  static void freeStateReplication(qn_array_t* array);

 private:
  int updateStateReplicationList(const std::vector<StateReplication>& rows) QN_REQUIRES(lock_);

  UpdController* ctl() const { return ctl_ ? ctl_() : nullptr; }

  ControlCore& core_;
  UpdControllerSource ctl_;
  ControlNotifier* notifier_;
  qn::Mutex lock_;
  StateRepList list_ QN_GUARDED_BY(lock_);
  std::uint32_t its_srListUpdateCnt QN_GUARDED_BY(lock_) = 0;
};

// Stages a class change of the control class in the current update; a
// registry exception gives message 2621-008 (traced) and false.
bool stageControlClassChange(UpdController* ctl, const rm_attribute_value& value, ControlNotifier* notifier);
