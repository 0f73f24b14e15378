// Single engine variables corrected outside the flow of states and orders:
// the cleanup flags of the replicated cleanup list, one resource's dirty
// bit, a resource's automation state out of its problem value, and the
// suspension of recovery on a node. Each takes effect at the engine's next
// evaluation, when the sequence closes.
//
// Answers: the bridge's code, reset on entry. An object the engine does not
// hold answers RC_NOGO and changes nothing; a failed configuration push
// answers RC_OH_NO (the queue then ends the daemon).
//
// Thread safety: run on the engine queue thread with the engine lock held.
// The cleanup list has its own lock, held for the whole pass; an object's
// own copy of its row is written under the object's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "morvane/classes/StateRecords.h"
#include "morvane/wexa/WexaRc.h"
#include "qn/mutex.h"
#include "qn/thread_annotations.h"

class Node;
class ResBase;
class WexaBridge;

// Bit 24 of a row's flag: the flag still has to reach the engine. The other
// bits are the cleanup flag itself.
inline constexpr std::uint32_t kCleanupFlagPending = 0x01000000u;

// The managed resource of a handle, or null (the daemon's form asks the
// core object's managed-resource list).
using HandleLookup = std::function<ResBase*(const qn_resource_handle&)>;
ResBase* managedResourceOf(const qn_resource_handle& handle);

// The replicated cleanup list: rows of (resource handle, observed, desired,
// flag), the control class's "CleanupList" once committed.
class CleanupList {
 public:
  // A committed list: each row replaces the row with its handle (or is
  // added) and is marked to reach the engine.
  void commit(const std::vector<StateReplication>& rows);
  std::vector<StateReplication> rows();

 private:
  friend WEXA_RC triggerCleanupFlags(WexaBridge& bridge, CleanupList& list, const HandleLookup& lookup);
  qn::Mutex lock_;
  StateRepList rows_ QN_GUARDED_BY(lock_);
};

// The daemon's cleanup list.
CleanupList& cleanupList();

// Passes every marked row's flag into "flag/cleanup" of its resource (and
// into the object's own copy), clears the mark, and removes a row whose
// flag is then 0. A row whose resource is unknown to the daemon or to the
// engine is logged, unmarked, and removed all the same when 0.
WEXA_RC triggerCleanupFlags(WexaBridge& bridge, CleanupList& list,
                            const HandleLookup& lookup = managedResourceOf);

// "flag/cleanup" of `res` (or of the engine resource `name` when `res` is
// null) by operation code: 0 unchanged, 1 0x20000001, 2 toggles between 0
// and 0x20000001 by bit 0, 3 0, 4 1, 5 toggles between 0 and 1 by bit 0;
// other codes write nothing. `result`, when given, receives the old value.
WEXA_RC flipDirtyBit(WexaBridge& bridge, ResBase* res, const char* name, unsigned flag, unsigned* result);

// `flag` 1, or 0 with the resource's "status/automation" at its problem
// value 64: the automation state goes back to idle (4) with the progress
// of its last order cleared; other values of `flag` do nothing.
WEXA_RC resetAutomationState(WexaBridge& bridge, ResBase* res, unsigned flag, unsigned* result);

// "flag/suspended" of the node's engine resource.
WEXA_RC setSuspended(WexaBridge& bridge, Node* node, bool suspended);
