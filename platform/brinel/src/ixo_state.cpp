// Common states (derivation documented in ixo_state.h).
#include "ixo_state.h"

#include <cstddef>

// The state tables every reader of engine states shares (the publisher's
// texts among them).
extern const ixo_state_status_t IXO_STATE_CONTROLLABLE[IXO_STATE_CONTROLLABLE_SIZE] = {
    {0, "Null"},
    {1, "Startable"},
    {2, "NotStartable"},
    {4, "StartInhibited"},
    {8, "Denied"},
    {16, "StopInhibited"},
    {32, "NotControllable"},
    {64, "NodeExcluded"},
    {128, "NodeExcludedAndNotControllable"},
    {256, "BrokenReference"},
    {512, "ReferenceInError"},
    {1024, "NonRecoverableError"},
    {2048, "NonRecoverableErrorAndNotControllable"},
    {4096, "ResourceSuspended"},
    {8192, "Planned"},
    {16384, "SuspendedPropagated"},
    {32768, "SuspendedPropagatedAndNotControllable"},
    {32773, "BrokenResource"},
    {32774, "InvalidResource"},
    {32775, "RoleMissmatch"},
    {32776, "StartInhibitedBecauseSuspended"},
    {32777, "StopInhibitedBecauseSuspended"},
    {32784, "SetRoleInhibitedBecauseSuspended"},
    {32785, "MemberInProblemState"},
    {32786, "UnchangeableReference"},
    {32787, "ConfigValiditySet"},
    {32788, "LockedByFailure"},
    {32789, "LockedByFailurePropagated"},
};
// Each number that commonOperational can return must have an entry here, since fill relies on
// finding it. The numbers are separate from the control table's: 32775 is "RoleInProgress" here
// but "RoleMissmatch" there.
extern const ixo_state_status_t IXO_STATE_COMMON_OPERATIONAL[IXO_STATE_COMMON_OPERATIONAL_SIZE] = {
    {0, "Unknown"},
    {1, "Ok"},
    {2, "Degraded"},
    {6, "Error"},
    {7, "NonRecoverableError"},
    {12, "NoContact"},
    {13, "LostCommunication"},
    {15, "Dormant"},
    {16, "SupportingEntityInError"},
    {32762, "InProgress"},
    {32763, "SupportingEntityExcluded"},
    {32764, "StartReqPending"},
    {32765, "StopReqPending"},
    {32766, "StartReqNotWinning"},
    {32767, "StopReqNotWinning"},
    {32768, "StartInhibited"},
    {32769, "StopInhibited"},
    {32770, "InvalidReference"},
    {32771, "BrokenReference"},
    {32772, "ReferenceInError"},
    {32773, "BrokenResource"},
    {32774, "InvalidResource"},
    {32775, "RoleInProgress"},
    {32776, "RoleChangePending"},
    {32777, "StartInhibitedBecauseSuspended"},
    {32778, "StopInhibitedBecauseSuspended"},
    {32779, "SetRoleInhibitedBecauseSuspended"},
    {32780, "MemberInProblemState"},
    {32781, "UnchangeableReference"},
    {32782, "PlannedActionOnMember"},
    {32783, "SetRolePostponedToNextStart"},
    {32784, "ObservedStateMovingAway"},
    {32785, "ConfigValiditySet"},
    {32786, "LockedByFailure"},
    {33024, "Excluded"},
    {33025, "ExcludedPropagated"},
    {33026, "ExcludedAuto"},
    {33027, ""},
};
extern const ixo_state_status_t IXO_STATE_COMMON_COMPOUND[IXO_STATE_COMMON_COMPOUND_SIZE] = {
    {0, "Ok"}, {1, "Warning"}, {2, "Error"}, {4, "Fatal"}};
// These numbers differ from the engine's desired values, so they can't be passed through: engine 2
// becomes 4 here, and engine 4 becomes 3.
extern const ixo_state_status_t IXO_STATE_COMMON_DESIRED[IXO_STATE_COMMON_DESIRED_SIZE] = {
    {0, "NoChange"}, {2, "Online"}, {3, "ForceDown"}, {4, "Offline"}};

namespace {

using Entry = ixo_state_status_t;

constexpr Entry kCommonObserved[] = {
    {0, "Unknown"}, {1, "NotApplicable"}, {2, "Online"}, {3, "Starting"}, {4, "Offline"}, {5, "Stopping"},
};

// Input value sets (engine state tables).
constexpr int32_t kObserved[] = {0, 1, 2, 4, 8, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr int32_t kDesired[] = {0, 1, 2, 4, 8};
// All of these are accepted, but only 8, 16 and 64 influence the operational state.
constexpr int32_t kAutomation[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256};
// Only 1 and 32 influence the operational state; the others are accepted without effect.
constexpr int32_t kCompound[] = {0, 1, 2, 4, 8, 16, 32, 64};

// Taking the array by reference lets the compiler supply its size. A number without an entry gives
// null, which the public functions use as their test for a valid control state.
template <size_t N>
const Entry* find(const Entry (&table)[N], int32_t num) {
  for (const Entry& e : table) {
    if (e.num == num) return &e;
  }
  return nullptr;
}

// Compares whole values, not bits: 3 is refused for the desired state although 1 and 2 are both in
// the set.
template <size_t N>
bool member(const int32_t (&set)[N], int32_t v) {
  for (int32_t x : set) {
    if (x == v) return true;
  }
  return false;
}

// The number must be in the table, because the result of find is used without a test. Callers
// check their input first or pass a number computed to match an entry. The text is not copied; out
// points at the table's string.
template <size_t N>
void fill(ixo_state_status_t* out, const Entry (&table)[N], int32_t num) {
  const Entry* e = find(table, num);
  out->num = e->num;
  out->string = e->string;
}

// Folds the engine's observed values into the six entries of kCommonObserved. Problem values keep
// their direction: 2048 still counts as "Online" and 8 as "Offline", while commonOperational
// reports the error for both.
int32_t commonObserved(int32_t observed) {
  switch (observed) {
    case 512:
    case 1024:
    case 2048:
      return 2;
    case 256:
      return 3;
    case 4096:
      return 5;
    case 2:
    case 4:
    case 8:
    case 8192:
    case 16384:
      return 4;
    case 65536:
      return 1;
    // Of the accepted values, 0, 1 and 32768 end up here.
    default:
      return 0;
  }
}

// Operational state that follows from the control state alone, or -1.
int32_t operationalFromControl(int32_t control) {
  switch (control) {
    case 256:
      return 32771;
    case 512:
      return 32772;
    case 32773:
      return 32773;
    case 32774:
      return 32774;
    case 1024:
    case 2048:
      return 7;
    case 32788:
    case 32789:
      return 32786;
    case 64:
    case 128:
      return 33024;
    case 16384:
    case 32768:
      return 33025;
    case 4096:
      return 15;
    case 32776:
      return 32777;
    case 32777:
      return 32778;
    case 32784:
      return 32779;
    case 32785:
      return 32780;
    case 32786:
      return 32781;
    case 32787:
      return 32785;
    case 32775:
      return 32775;
    default:
      // The results above are all positive, so -1 can't be mistaken for one. Control states 4, 16
      // and 8192 also come here, because commonOperational ranks them below observed errors.
      return -1;
  }
}

// The first match wins, so the order of the tests is the ranking of the states. Observed 4 with
// desired 1 gives 32764 (StartReqPending) when control is 1, but 32768 (StartInhibited) when
// control is 4.
int32_t commonOperational(int32_t observed, int32_t desired, int32_t automation, int32_t compound,
                          int32_t control) {
  // An invalid reference outranks even the states that follow from control.
  if (observed == 32768) return 32770;
  int32_t fromControl = operationalFromControl(control);
  if (fromControl >= 0) return fromControl;
  // Ahead of the inhibited states on purpose of ranking: observed 8 with control 4 gives 6
  // (Error), not 32768.
  if (observed == 8 || observed == 2048) return 6;
  if (observed == 2) return 13;
  if (observed == 1) return 12;
  if (compound == 1 || automation == 64) return 6;
  if (control == 4) return 32768;
  if (control == 16) return 32769;
  if (control == 8192) return 32782;
  if (observed == 256 || observed == 4096 || automation == 8 || automation == 16) return 32762;
  // Observed 8 and 2048 are missing from these groups because they have already returned as
  // errors.
  bool offlineLike = observed == 4 || observed == 8192 || observed == 16384;
  bool onlineLike = observed == 512 || observed == 1024;
  if (desired == 1 && offlineLike) return 32764;
  if ((desired == 2 || desired == 4) && onlineLike) return 32765;
  // Tested after the pending stop, so observed 1024 is "Degraded" only when no stop is asked for;
  // with desired 2 it gives 32765.
  if (observed == 1024 || compound == 32) return 2;
  if (observed == 0) return 0;
  // Reached, for example, by observed 512 with desired 1, or by observed 4 with desired 2, when
  // nothing above applies.
  return 1;
}

// Whatever isn't listed becomes 1 (Warning), including 0 (Unknown) and the pending and excluded
// states. A new operational state that is an error has to be added to the condition below.
int32_t compoundFromOperational(int32_t op) {
  if (op == 1) return 0;
  if (op == 7) return 4;
  if (op == 6 || op == 13 || op == 16 || (op >= 32770 && op <= 32774) || op == 32780 || op == 32786) {
    return 2;
  }
  return 1;
}

bool suspended(int32_t control) {
  return control == 4096 || control == 16384 || control == 32768 || control == 32776 || control == 32777;
}

}  // namespace

extern "C" {

// Returns 0 on success, 1 for a number the table doesn't have and -1 for a null pointer; status is
// written only on 0.
int ixo_state_getCommonControlState(int32_t control, ixo_state_status_t* status) {
  if (status == nullptr) return -1;
  if (find(IXO_STATE_CONTROLLABLE, control) == nullptr) return 1;
  fill(status, IXO_STATE_CONTROLLABLE, control);
  return 0;
}

int ixo_state_getCommonObservedOperationalStates(int32_t observed, int32_t desired, int32_t automation,
                                                 int32_t compound, int32_t control,
                                                 ixo_state_status_t* observedOut,
                                                 ixo_state_status_t* operationalOut) {
  if (observedOut == nullptr || operationalOut == nullptr) return -1;
  // All five inputs are checked before either output is written, so a result of 1 leaves both as
  // they were.
  if (!member(kObserved, observed) || !member(kDesired, desired) || !member(kAutomation, automation) ||
      !member(kCompound, compound) || find(IXO_STATE_CONTROLLABLE, control) == nullptr) {
    return 1;
  }
  fill(observedOut, kCommonObserved, commonObserved(observed));
  fill(operationalOut, IXO_STATE_COMMON_OPERATIONAL,
       commonOperational(observed, desired, automation, compound, control));
  return 0;
}

// Reads only the number of the operational state, not its text, so a caller may fill in num alone.
// The same object may serve as input and output, as the number is read before anything is written.
int ixo_state_getCommonCompoundState(const ixo_state_status_t* operational, ixo_state_status_t* compound) {
  if (operational == nullptr || compound == nullptr) return -1;
  if (find(IXO_STATE_COMMON_OPERATIONAL, operational->num) == nullptr) return 1;
  fill(compound, IXO_STATE_COMMON_COMPOUND, compoundFromOperational(operational->num));
  return 0;
}

int ixo_state_getCommonDesiredState(int32_t desired, int32_t control, ixo_state_status_t* status) {
  if (status == nullptr) return -1;
  if (!member(kDesired, desired) || find(IXO_STATE_CONTROLLABLE, control) == nullptr) return 1;
  int32_t out = 0;
  // A suspended resource reports 0 (NoChange) whatever is desired: desired 1 gives 2 (Online) with
  // control 0, but 0 with control 4096.
  if (!suspended(control)) {
    switch (desired) {
      case 1:
        out = 2;
        break;
      case 2:
        out = 4;
        break;
      case 4:
        out = 3;
        break;
      // Desired 0 and 8 arrive here.
      default:
        out = 0;
        break;
    }
  }
  fill(status, IXO_STATE_COMMON_DESIRED, out);
  return 0;
}

}  // extern "C"
