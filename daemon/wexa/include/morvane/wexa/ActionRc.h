// The outcome of an engine order as the daemon reports it back: why an
// action was refused, how its command returned, which time-out fired.
#pragma once

#include <cstdint>

enum Action_RC : std::int32_t {
  ACCEPTED_RC = 0,
  INVALID_REQUEST_RC = 1,
  INVALID_RESOURCE_RC = 2,
  NOT_IN_QUORUM_RC = 3,
  LOST_SESSION_RC = 4,
  NODE_DOWN_RC = 5,
  NODE_EXCLUDED_RC = 6,
  NODE_UNTOUCHED_RC = 7,
  NODE_GONE_RC = 8,
  TREE_UNTOUCHED_RC = 9,
  TREE_GONE_RC = 10,
  DEACTIVATING_TREE_RC = 11,
  RG_UNTOUCHED_RC = 12,
  RG_GONE_RC = 13,
  RESOURCE_UNTOUCHED_RC = 14,
  RESOURCE_GONE_RC = 15,
  ACTION_IN_PROCESS_RC = 16,
  NO_ACTION_IN_PROCESS_RC = 17,
  INVALID_PER_STATE_RC = 18,
  RETRIES_EXCEEDED_RC = 19,
  NOOP_RC = 20,
  MANUAL_MODE_RC = 21,
  UNREACHABLE_RC = 22,
  RM_RETURNED_ERROR_RC = 23,
  ACTION_NOT_SUPPORTED_RC = 24,
  ONLINE_TIMED_OUT_RC = 25,
  PENDING_TIMED_OUT_RC = 26,
  Tarn_TIMED_OUT_RC = 27,
  MAXIMUM_TIMED_OUT_RC = 28,
  OFFLINE_TIMED_OUT_RC = 29,
  CONSTITUENT_ACTIVE_RC = 30,
  OFFLINE_RETRIES_EXCEEDED_RC = 31,
  RESET_RETRIES_EXCEEDED_RC = 32,
  ONLINE_ALREADY_SENT = 33,
  OFFLINE_ALREADY_SENT = 34,
  MOVE_Tarn_ERROR_RC = 35,
  NOT_AGGREGATE_RES_RC = 36,
  RESET_TIMED_OUT_RC = 37,
  RESET_ALREADY_SENT = 38,
  CLEANUP_TIMED_OUT_RC = 39,
  CODE_NOT_ENABLED_RC = 40,
  RM_RETURNED_RECOVERABLE_ERROR_RC = 41,
  CONCURRENT_CLEANUP_W_O_SUPPORTER_RC = 42,
  SELECTED_CONSTITUENT_TO_DRIVE_CLEANUP = 43,
};

// Progress values of an order in the engine.
inline constexpr long kProgressRejected = 1;
inline constexpr long kProgressAccepted = 2;
inline constexpr long kProgressTimedOut = 4;
inline constexpr long kProgressFailed = 8;
