// Action: the record of one order for the daemon, built and destroyed by the
// daemon through this library, and the names of its kinds.
//
// The record is plain data owned by whoever holds it; it refers to daemon
// objects (ResBase, a daemon type this library never looks into) only by
// address. Thread safety: none of its own; one thread uses a record at a
// time. ActTypeString and ActTypeName may be used from any thread.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "cu_handle.h"

class ResBase;

enum ActType : int {
  ACT_NONE = 0,
  ACT_SEND_ONLINE = 1,
  ACT_SEND_OFFLINE = 2,
  ACT_SEND_RESET = 3,
  ACT_SEND_PREPARE_MOVE = 4,
  ACT_SEND_CANCEL_MOVE = 5,
  ACT_SEND_COMPLETE_MOVE = 6,
  ACT_UPDATE_AUTOMATION_DETAILS = 7,
  ACT_NODE_JOINED = 8,
  ACT_NODE_LEFT = 9,
  ACT_SEND_CLEANUP = 10,
  ACT_SEND_CLEANUP_RESET = 11,
};
inline constexpr int ACT_TYPE_COUNT = 12;

// Names of the kinds, indexed by ActType (ACT_TYPE_COUNT entries).
extern const char* const ActTypeString[ACT_TYPE_COUNT];
// The same, with "ACT_UNKNOWN" for a value outside the table.
const char* ActTypeName(int type);

// One parameter of an action, laid out like the daemon's work parameter:
// the members are read by name (`parm.i` holds flag bits or a nature).
union IxoActionParm {
  bool b;
  std::int32_t i;
  void* vp;
  std::int32_t s;  // an operational state
  std::uint32_t ms;
  std::int32_t l;
  qn_resource_handle rh;
};

// The operational state "none" of reject_state.
inline constexpr std::int32_t kActionNoRejectState = 127;

class Action {
 public:
  Action(ActType type, ResBase* target);
  // Frees nothing the record points to: `automation_states` is deleted by
  // the holder (delete[]) before the record, and `target`, `supporters` and
  // `activeRequest` are the daemon's.
  ~Action() = default;

  ActType requestedAction;
  ResBase* target;
  qn_resource_handle targetHndl;  // all zero when constructed
  IxoActionParm parm;             // all zero when constructed
  std::uint32_t error = 0;
  std::uint32_t numResponses = 0;
  std::list<ResBase*> supporters;
  std::int32_t reject_state = kActionNoRejectState;
  std::int32_t automation_state_length = 0;
  std::int32_t* automation_states = nullptr;  // allocated with new[]
  std::string actConstituent;
  void* activeRequest = nullptr;
};
