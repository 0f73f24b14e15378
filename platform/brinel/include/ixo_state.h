/* Common states: the administrator-facing summary of a resource's engine
 * states, derived deterministically by the rules below.
 *
 * Value sets (num and name):
 *  - common control: the controllable values (0 "Null", 1 "Startable",
 *    2 "NotStartable", 4 "StartInhibited", ... 32789
 *    "LockedByFailurePropagated": the 28 controllable values);
 *  - common observed: 0 "Unknown", 1 "NotApplicable", 2 "Online",
 *    3 "Starting", 4 "Offline", 5 "Stopping";
 *  - common operational: the 38 common operational values (0 "Unknown",
 *    1 "Ok", 2 "Degraded", 6 "Error", 7 "NonRecoverableError", ...);
 *  - common compound: 0 "Ok", 1 "Warning", 2 "Error", 4 "Fatal";
 *  - common desired: 0 "NoChange", 2 "Online", 3 "ForceDown", 4 "Offline".
 *
 * Every call answers 0 and fills its records on success. A value outside
 * its input table answers 1 and leaves the records untouched; a NULL record
 * answers -1. The `string` of a filled record is a static text.
 *
 * Derivations (inputs are engine state values; first matching rule wins):
 *
 * ixo_state_getCommonControlState(control):
 *   a controllable value maps to itself; anything else fails.
 *
 * ixo_state_getCommonObservedOperationalStates(observed, desired,
 *   automation, compound, control):
 *   common observed from observed:
 *     512 Online, 1024 Degraded, 2048 StuckOnline      -> 2 Online
 *     256 PendingOnline                                -> 3 Starting
 *     4096 PendingOffline                              -> 5 Stopping
 *     2 SystemGone, 4 Offline, 8 Failed, 8192 WasOnline,
 *     16384 Ineligible                                 -> 4 Offline
 *     65536 NotApplicable                              -> 1 NotApplicable
 *     0 Null, 1 Unknown, 32768 InvalidReference        -> 0 Unknown
 *   common operational:
 *     1. observed 32768 InvalidReference               -> 32770 InvalidReference
 *     2. control (common control value):
 *        256 -> 32771 BrokenReference, 512 -> 32772 ReferenceInError,
 *        32773 -> 32773 BrokenResource, 32774 -> 32774 InvalidResource,
 *        1024, 2048 -> 7 NonRecoverableError,
 *        32788, 32789 -> 32786 LockedByFailure,
 *        64, 128 -> 33024 Excluded,
 *        16384, 32768 -> 33025 ExcludedPropagated,
 *        4096 -> 15 Dormant,
 *        32776 -> 32777 StartInhibitedBecauseSuspended,
 *        32777 -> 32778 StopInhibitedBecauseSuspended,
 *        32784 -> 32779 SetRoleInhibitedBecauseSuspended,
 *        32785 -> 32780 MemberInProblemState,
 *        32786 -> 32781 UnchangeableReference,
 *        32787 -> 32785 ConfigValiditySet,
 *        32775 -> 32775 RoleInProgress
 *     3. observed 8 Failed or 2048 StuckOnline         -> 6 Error
 *        observed 2 SystemGone                         -> 13 LostCommunication
 *        observed 1 Unknown                            -> 12 NoContact
 *     4. compound 1 Problem or automation 64 Problem   -> 6 Error
 *     5. control 4 StartInhibited                      -> 32768 StartInhibited
 *        control 16 StopInhibited                      -> 32769 StopInhibited
 *        control 8192 Planned                          -> 32782 PlannedActionOnMember
 *     6. observed 256 or 4096 (pending), or
 *        automation 8 Ordered or 16 Busy               -> 32762 InProgress
 *     7. desired 1 Online, observed offline-like (4, 8192, 16384)
 *                                                      -> 32764 StartReqPending
 *        desired 2 Offline or 4 ForceOffline, observed online-like
 *        (512, 1024)                                   -> 32765 StopReqPending
 *     8. observed 1024 Degraded or compound 32 Degraded -> 2 Degraded
 *     9. observed 0 Null                               -> 0 Unknown
 *    10. otherwise                                     -> 1 Ok
 *   Fails when observed, desired, automation or compound is not a value of
 *   its table (observed, desired, automation, compound state tables) or
 *   control is not a controllable value.
 *
 * ixo_state_getCommonCompoundState(operational):
 *     1 Ok                                             -> 0 Ok
 *     7 NonRecoverableError                            -> 4 Fatal
 *     6, 13, 16, 32770..32774, 32780, 32786           -> 2 Error
 *     any other common operational value               -> 1 Warning
 *   Fails for a value that is no common operational value.
 *
 * ixo_state_getCommonDesiredState(desired, control):
 *     control 4096, 16384, 32768, 32776 or 32777 (suspended) -> 0 NoChange
 *     desired 1 Online                                 -> 2 Online
 *     desired 2 Offline                                -> 4 Offline
 *     desired 4 ForceOffline                           -> 3 ForceDown
 *     desired 0 Null, 8 NoChange                       -> 0 NoChange
 *   Fails for a desired value outside the desired table or a control value
 *   that is no controllable value.
 *
 * Thread safety: pure functions over constant tables.
 */
#ifndef QN_BRINEL_IXO_STATE_H
#define QN_BRINEL_IXO_STATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _ixo_state_status {
  int32_t num;
  const char* string;
} ixo_state_status_t;

/* The controllable states and the common states a state maps to. */
enum {
  IXO_STATE_CONTROLLABLE_SIZE = 28,
  IXO_STATE_COMMON_OPERATIONAL_SIZE = 38,
  IXO_STATE_COMMON_COMPOUND_SIZE = 4,
  IXO_STATE_COMMON_DESIRED_SIZE = 4
};
extern const ixo_state_status_t IXO_STATE_CONTROLLABLE[IXO_STATE_CONTROLLABLE_SIZE];
extern const ixo_state_status_t IXO_STATE_COMMON_OPERATIONAL[IXO_STATE_COMMON_OPERATIONAL_SIZE];
extern const ixo_state_status_t IXO_STATE_COMMON_COMPOUND[IXO_STATE_COMMON_COMPOUND_SIZE];
extern const ixo_state_status_t IXO_STATE_COMMON_DESIRED[IXO_STATE_COMMON_DESIRED_SIZE];

int ixo_state_getCommonControlState(int32_t control, ixo_state_status_t* status);

int ixo_state_getCommonObservedOperationalStates(int32_t observed, int32_t desired, int32_t automation,
                                                 int32_t compound, int32_t control,
                                                 ixo_state_status_t* observedOut,
                                                 ixo_state_status_t* operationalOut);

int ixo_state_getCommonCompoundState(const ixo_state_status_t* operational, ixo_state_status_t* compound);

int ixo_state_getCommonDesiredState(int32_t desired, int32_t control, ixo_state_status_t* status);

#ifdef __cplusplus
}
#endif

#endif /* QN_BRINEL_IXO_STATE_H */
