// What the engine concluded, brought back into the daemon: the engine's
// observer role "CMObserver" hands the agent-queue drain observations (a
// group's state, a fixed resource that lost its node, an empty node or
// cluster, a confirmation, the cluster's summary state, a node exclusion,
// a disconnected object), and the drain gives each to processObservation.
//
// The observer also keeps the two per-drain sets of the drain: the objects
// the engine reported disconnected (their later orders and observations in
// the same drain are dropped) and the objects that got a cleanup or
// move-prepare order in it. beginDrain empties both; the drain calls it
// first.
//
// Answers: every observation resets the bridge's code on entry and records
// its failures with WexaBridge::setRc. Bad data from the engine (a missing
// required variable, an unknown id, a reference that does not parse) is
// RC_SNO: logged and skipped. A reference that parses but names an object
// that is gone (the table of live objects no longer vouches for it) is
// RC_NOGO: the observation is skipped. RC_OH_NO is kept for engine calls
// that fail.
//
// Thread safety: used by the thread that holds the engine lock inside a
// sequence, like the bridge it works on. The daemon objects it writes
// (group state, busy flag, lock and move status) are written through their
// own setters, which take the object's lock or are atomic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morvane/classes/StateRecords.h"
#include "moxa_rmf/rm_constants.h"
#include "wexae.h"

class Node;
class RG;
class ResBase;
class WexaBridge;

// Observation ids of the "CMObserver" role (one bit each).
enum WexaObservation : unsigned {
  OBS_UPDATE = 1,
  OBS_NODE_EMPTY = 2,
  OBS_CLUSTER_EMPTY = 4,
  OBS_CONFIRM = 8,
  OBS_CLUSTER_UPDATE = 0x20,
  OBS_SET_EXCLUDE_FLAG = 0x40,
  OBS_DISCONNECT = 0x1000,
};

// The variables of a group's Update observation, with the defaults an
// absent optional variable reads as. `has*` tell which required ones came.
struct GroupObservation {
  bool hasObserved = false, hasBinding = false, hasDesired = false, hasPhase = false;
  std::int32_t observed = 0, binding = 0, desired = 0, phase = 0;
  std::int32_t busy = 0, lock = 0, automation = 0, desiredDefault = 0;
  bool nullElement = false;
  std::uint32_t token[4] = {0, 0, 0, 0};
};

// The state a group observation gives. `valid` false: the observed or
// desired value is outside the tables (`place` and `message` name the
// error, `value` its number); lock, busy and move status still apply.
struct GroupVerdict {
  bool valid = false;
  tarn_opstate_t state = TARN_OPSTATE_UNKNOWN;
  int simulationCode = 0;
  const char* eventLine = nullptr;
  const char* place = nullptr;
  const char* message = nullptr;
  std::int32_t value = 0;
  // Written before the state's line for desired 0.
  bool noValidDesired = false;
};

// The move status a move phase gives; `valid` false for a phase outside
// the table (the status is then not published).
struct MoveVerdict {
  bool valid = false;
  std::uint32_t status = 0;
  const char* eventLine = nullptr;
};

// The published state of a group from its observation: the adjustments
// (LoopProtection counts as Sacrificed, the null element, the default
// desired state, manual automation) and the two tables.
GroupVerdict groupStateOf(const GroupObservation& observation);
MoveVerdict moveStatusOf(std::int32_t phase);

// True when `name` is one of the blank-separated words of `list` (a node
// named n1 is not in "n10 n11").
bool containsToken(const char* list, const std::string& name);

class WexaObserver {
 public:
  explicit WexaObserver(WexaBridge& bridge) : bridge_(bridge) {}
  WexaObserver(const WexaObserver&) = delete;
  WexaObserver& operator=(const WexaObserver&) = delete;

  // Empties the two per-drain sets.
  void beginDrain();
  // Handles one observation (the order stays the caller's). True when the
  // engine must evaluate again because an engine variable changed here
  // (Confirm, or a Set exclude flag that set the flag).
  bool processObservation(AgentOrder* order);
  // Publishes the state of `group` from an Update observation: the group
  // object keeps it, and the group state sink hears every state set.
  void SetRGState(RG* group, AgentOrder* order);
  // Where a group's published state goes besides the group object (the
  // group's control point, which reports its OpState to the framework's
  // clients); null: nowhere. Called on the engine's thread, with no object
  // lock held. Set once at start-up.
  using GroupStateSink = void (*)(RG* group, tarn_opstate_t state);
  static void setGroupStateSink(GroupStateSink sink);

  bool isDisconnected(const ResBase* obj) const;
  bool isInCleanup(const ResBase* obj) const;
  // Appends a non-null object and deletes its configuration from the
  // chain.
  void markDisconnected(ResBase* obj);
  // Repeats are kept.
  void markInCleanup(ResBase* obj);

  // Adds (`create`) or removes the engine relationship
  // "CleanUp/Constituent" from the object's engine resource (its cleanup
  // form for a concurrent resource) to the constituent's; removing names
  // the constituent the relationship has now (`constituent` unused). The
  // configuration update it opens is completed on every path.
  void handleCleanupConstituentRel(ResBase* obj, ResBase* constituent, bool create);
  // Appends to `text` the names of the failed constituents below the
  // engine resource (groups and aggregates expanded through "HasMember",
  // each resource once): the name and a blank for a resource failure,
  // "NodeHosting " + name + " " for a node failure. Each flag reported is
  // cleared, so a failure is told once.
  void gatherFailedMembers(IxoResource* resource, std::string& text);

  // While a simulation runs, the observations that change the daemon
  // (node and cluster empty, cluster update, disconnect) do nothing and a
  // group's state is not published: the simulation code is recorded.
  void setSimulating(bool on) { simulating_ = on; }
  // The simulation codes of the group states seen while simulating,
  // oldest first.
  const std::vector<int>& simulationCodes() const { return simCodes_; }

  // Rows for the replicated cleanup list that the drain merges after it
  // has finished (a disconnected object's row, all zero).
  std::vector<StateReplication>& changedStateReplications() { return changed_; }

  const std::vector<ResBase*>& disconnectedResources() const { return disconnected_; }
  const std::vector<ResBase*>& cleanupResources() const { return cleanup_; }

 private:
  bool update(ResBase* obj, AgentOrder* order);
  bool nodeEmpty(ResBase* obj, AgentOrder* order);
  bool clusterEmpty(ResBase* obj, AgentOrder* order);
  bool confirm(ResBase* obj, AgentOrder* order);
  bool clusterUpdate(ResBase* obj, AgentOrder* order);
  bool setExcludeFlag(ResBase* obj, AgentOrder* order);
  bool disconnect(ResBase* obj, AgentOrder* order);
  // "flag/mode" of the observation; false (RC_SNO at `place`) when missing.
  bool readMode(AgentOrder* order, const char* place, Ixo_Int* mode);

  WexaBridge& bridge_;
  bool simulating_ = false;
  std::vector<int> simCodes_;
  std::vector<ResBase*> disconnected_;
  std::vector<ResBase*> cleanup_;
  std::vector<StateReplication> changed_;
};
