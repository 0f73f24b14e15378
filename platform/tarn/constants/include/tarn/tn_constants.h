/* Constants of the Tarn client that the resource managers, the framework and
 * the C publishers share: operational states, move states and the variable
 * types of dynamic attributes. Usable from C and C++. The framework's users
 * reach them through moxa_rmf/rm_constants.h too. */
#ifndef QN_TARN_TN_CONSTANTS_H
#define QN_TARN_TN_CONSTANTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Operational state of a resource. The low seven bits hold the state; the
 * bit TARN_OPSTATE_MANUAL_MODE marks a state reported while the resource is
 * under manual control. */
typedef enum tarn_opstate {
  TARN_OPSTATE_UNKNOWN = 0,
  TARN_OPSTATE_ONLINE = 1,
  TARN_OPSTATE_OFFLINE = 2,
  TARN_OPSTATE_FAILED_OFFLINE = 3,
  TARN_OPSTATE_STUCK_ONLINE = 4,
  TARN_OPSTATE_PENDING_ONLINE = 5,
  TARN_OPSTATE_PENDING_OFFLINE = 6,
  TARN_OPSTATE_MIXED = 7,
  TARN_OPSTATE_INELIGIBLE = 8,
  TARN_OPSTATE_MANUAL_MODE = 128,
  TARN_OPSTATE_ONLINE_MANUAL = 129,
  TARN_OPSTATE_OFFLINE_MANUAL = 130,
  TARN_OPSTATE_FAILED_OFFLINE_MANUAL = 131,
  TARN_OPSTATE_STUCK_ONLINE_MANUAL = 132,
  TARN_OPSTATE_PENDING_ONLINE_MANUAL = 133,
  TARN_OPSTATE_PENDING_OFFLINE_MANUAL = 134,
  TARN_OPSTATE_MIXED_MANUAL = 135,
  TARN_OPSTATE_INELIGIBLE_MANUAL = 136,
  TARN_OPSTATE_32BIT = 0x7fffffff
} tarn_opstate_t;

/* Mask that gives the state without the manual-mode bit. */
#define TARN_OPSTATE_MASK 127u

/* Move state of a resource (a 32-bit value). */
typedef enum qn_movestate {
  QN_MOVESTATE_NONE = 0,
  QN_MOVESTATE_PREPARING = 1,
  QN_MOVESTATE_READY = 2,
  QN_MOVESTATE_FAILED = 3,
  QN_MOVESTATE_ENDING = 4,
  QN_MOVESTATE_UNKNOWN = 99,
  QN_MOVESTATE_WAS_PREPARING = 100,
  QN_MOVESTATE_FAILED_IMMED = 101,
  QN_MOVESTATE_IGNORE_NOW = 998,
  QN_MOVESTATE_NOTSUPPORTED = 999,
  QN_MOVESTATE_32BIT = 0x7fffffff
} qn_movestate_t;

/* Variable type of a dynamic attribute: counters and quantities are sampled
 * by the framework's monitor; states and quanta are pushed by the program. */
typedef enum tarn_var_type {
  TARN_COUNTER = 0,
  TARN_QUANTITY = 1,
  TARN_STATE = 2,
  TARN_QUANTUM = 3,
  TARN_VAR_TYPE_32BIT = 0x7fffffff
} tarn_var_type_t;

#if defined(__cplusplus)
static_assert(sizeof(tarn_opstate_t) == 4, "operational states are 32 bits");
static_assert(sizeof(qn_movestate_t) == 4, "move states are 32 bits");
static_assert(sizeof(tarn_var_type_t) == 4, "variable types are 32 bits");
#else
_Static_assert(sizeof(tarn_opstate_t) == 4, "operational states are 32 bits");
_Static_assert(sizeof(qn_movestate_t) == 4, "move states are 32 bits");
_Static_assert(sizeof(tarn_var_type_t) == 4, "variable types are 32 bits");
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QN_TARN_TN_CONSTANTS_H */
