// Values and records shared by the group-services client: return codes,
// votes, summary and subscription flags, request and notification types, and
// the notification record handed to a provider's call-backs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace moxa_gscl_V1 {

// Return codes of every group-services call (and of dispatch).
enum ha_gs_rc_t : int {
  HA_GS_OK = 0,
  HA_GS_NOT_OK = 1,   // the connection failed (I/O)
  HA_GS_EXISTS = 2,   // already initialised / already joined
  HA_GS_NO_INIT = 3,  // the controller is not initialised
  HA_GS_NAME_TOO_LONG = 4,
  HA_GS_NO_MEMORY = 5,
  HA_GS_NOT_A_MEMBER = 6,  // the provider has not joined its group
  HA_GS_UNKNOWN_GROUP = 7,
  HA_GS_BAD_MEMBER_TOKEN = 8,
  HA_GS_BAD_PARAMETER = 9,
  HA_GS_STATE_TOO_LARGE = 10,
  HA_GS_MSG_TOO_LARGE = 11,
  HA_GS_QUIT = 12,  // dispatch ended by quit()
  HA_GS_BAD_GROUP_ATTRIBUTES = 13,
  HA_GS_DISCONNECTED = 14,  // the provider said goodbye
  HA_GS_DUPLICATE_INSTANCE_NUMBER = 15,
  HA_GS_COLLIDE = 16,  // another protocol is running: retry later
  HA_GS_SOCK_CREATE_FAILED = 17,
  HA_GS_SOCK_INIT_FAILED = 18,
  HA_GS_CONNECT_FAILED = 19,
  HA_GS_VOTE_NOT_EXPECTED = 20,
  HA_GS_NOT_SUPPORTED = 21,
  HA_GS_INVALID_SOURCE_GROUP = 22,
  HA_GS_UNKNOWN_PROVIDER = 23,
  HA_GS_INVALID_DEACTIVATE_PHASE = 24,
  HA_GS_PROVIDER_APPEARS_TWICE = 25,
};

// Votes.
enum ha_gs_vote_value_t : int {
  HA_GS_NULL_VOTE = 0,
  HA_GS_VOTE_APPROVE = 1,
  HA_GS_VOTE_CONTINUE = 2,
  HA_GS_VOTE_REJECT = 3,
};

// Number of phases of a protocol.
enum ha_gs_num_phases_t : int {
  HA_GS_1_PHASE = 1,
  HA_GS_N_PHASE = 2,
};

// Batching of joins and leaves (group attribute; every join and failure
// leave is one protocol here, with every member that changed at once).
enum ha_gs_batch_ctrl_t : int {
  HA_GS_NO_BATCHING = 0,
  HA_GS_BATCH_JOINS = 1,
  HA_GS_BATCH_LEAVES = 2,
  HA_GS_BATCH_BOTH = 3,
};

// Summary code of a notification (bits).
enum ha_gs_summary_code_t : std::uint32_t {
  HA_GS_EXPLICIT_APPROVE = 0x1,
  HA_GS_EXPLICIT_REJECT = 0x2,  // some member voted reject
  HA_GS_DEFAULT_APPROVE = 0x4,
  HA_GS_DEFAULT_REJECT = 0x8,  // a missing vote counted as reject
  HA_GS_TIME_LIMIT_EXCEEDED = 16,
  HA_GS_RESPONSIVENESS_NO_RESPONSE = 64,
  HA_GS_RESPONSIVENESS_RESPONSE = 128,
  HA_GS_GROUP_DISSOLVED = 256,
  HA_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY = 512,
};

// Subscription notification types (bits).
enum ha_gs_subscription_type_t : std::uint32_t {
  HA_GS_SUBSCRIPTION_DELTA_JOIN = 2,
  HA_GS_SUBSCRIPTION_DELTA_LEAVE = 4,
  HA_GS_SUBSCRIPTION_MEMBERSHIP = 8,
  HA_GS_SUBSCRIPTION_DISSOLVED = 128,
  HA_GS_SUBSCRIPTION_GS_HAS_DIED = 0x100,
};

// What a protocol does.
enum ha_gs_request_t : int {
  HA_GS_RESPONSIVENESS = 0,
  HA_GS_JOIN = 1,
  HA_GS_FAILURE_LEAVE = 2,
  HA_GS_LEAVE = 3,
  HA_GS_EXPEL = 4,
  HA_GS_STATE_VALUE_CHANGE = 5,
  HA_GS_PROVIDER_MESSAGE = 6,
};

enum ha_gs_notification_type_t : int {
  HA_GS_N_PHASE_NOTIFICATION = 1,
  HA_GS_APPROVED_NOTIFICATION = 2,
  HA_GS_REJECTED_NOTIFICATION = 3,
  HA_GS_ANNOUNCEMENT_NOTIFICATION = 4,
  HA_GS_MERGE_NOTIFICATION = 5,
  HA_GS_DELAYED_ERROR_NOTIFICATION = 6,
};

// Why a member changed.
enum ha_gs_change_reason_t : int {
  HA_GS_CHANGE_JOINED = 1,
  HA_GS_CHANGE_LEFT = 2,    // a leave protocol it proposed
  HA_GS_CHANGE_FAILED = 3,  // its process or node went away, or it said goodbye
  HA_GS_CHANGE_EXPELLED = 4,
};

// The provider id group services itself sends as (ids at or above it are
// not providers).
inline constexpr std::uint32_t kGSServicesProviderId = 65535;

// Limits the controller reports.
inline constexpr int kGSMaxMessageSize = 2048;
inline constexpr int kGSMaxStateSize = 256;
inline constexpr int kGSMaxGroupNameSize = 32;
// Time limit of a phase when a proposal gives none (seconds).
inline constexpr std::uint32_t kGSDefaultTimeLimit = 180;
// The framework level this client reports as active (3.1.3.0).
inline constexpr std::uint32_t kGSDefaultActiveVersion = 0x03010300;

struct GSMember {
  std::uint32_t providerId = 0;
  std::uint32_t leaveCode = 0;
  int reason = HA_GS_CHANGE_JOINED;  // ha_gs_change_reason_t
};

// Data a member attached in a phase (the proposal's own message in phase 1,
// a vote's segment afterwards).
struct GSProviderData {
  std::uint32_t providerId = 0;
  std::vector<std::uint8_t> data;
};

// One notification. Buffers are copies the call-back may keep.
//
// Data attached in one phase: the proposal's message reaches every member
// with phase 1; the segments members attach to their votes in phase n reach
// every member with the notification that follows phase n (phase n+1, or
// the approval or rejection). When several members attach data in one
// phase, all of it is delivered, in member order (join order, the leader
// first); `messages` holds it and firstMessage() is the first.
struct GSNotification {
  int type = 0;                // ha_gs_notification_type_t
  int requestType = 0;         // ha_gs_request_t
  std::uint64_t protocol = 0;  // group-wide number of the protocol
  std::uint32_t phase = 0;     // 1.. for phase, approval and rejection
  std::uint32_t summary = 0;   // ha_gs_summary_code_t bits
  int phases = HA_GS_N_PHASE;  // of the protocol
  // The proposing provider; kGSServicesProviderId for protocols of group
  // services itself (failure leaves).
  std::uint32_t proposer = kGSServicesProviderId;
  std::uint32_t timeLimit = 0;  // seconds, per phase

  bool hasProposedState = false;
  std::vector<std::uint8_t> proposedState;
  bool hasCurrentState = false;
  bool currentStateUpdated = false;  // this notification changed it
  std::vector<std::uint8_t> currentState;

  std::vector<GSProviderData> messages;

  // Members that join, leave or are expelled by this protocol (for an
  // announcement: the providers it names). Phase notifications list them
  // too: the joiner of a join, the providers an expel removes (which do
  // not vote).
  std::vector<GSMember> changing;
  // Current members in join order; the first is the group leader. During a
  // join the joiners are already listed (after the others).
  std::vector<std::uint32_t> members;

  // Delayed error: the group-services code of the proposal that failed
  // late (HA_GS_COLLIDE when another protocol ran first, ...).
  int errorCode = HA_GS_OK;

  const std::vector<std::uint8_t>* firstMessage() const {
    return messages.empty() ? nullptr : &messages.front().data;
  }
  std::uint32_t leader() const { return members.empty() ? 0 : members.front(); }
};

// The group attributes a provider joins with.
struct GSGroupAttributes {
  std::string groupName;
  std::uint32_t clientVersion = 1;
  int batchControl = HA_GS_BATCH_BOTH;            // ha_gs_batch_ctrl_t
  int numPhases = HA_GS_N_PHASE;                  // phases of joins
  int defaultVote = HA_GS_VOTE_REJECT;            // a missing vote (approve or reject)
  int mergeControl = 0;                           // no merge
  std::uint32_t timeLimit = kGSDefaultTimeLimit;  // seconds per phase
};

// Removes providers from the group. The expelled providers' processes run
// the controller's deactivate script with `deactivateFlag` as its argument
// when phase `deactivatePhase` starts (1 = at once); the remaining members
// vote on the expel.
struct GSExpelRequest {
  std::vector<std::uint32_t> providers;
  std::uint32_t timeLimit = kGSDefaultTimeLimit;
  std::uint32_t deactivatePhase = 1;
  std::string deactivateFlag;
  int numPhases = HA_GS_N_PHASE;
};

// Responsiveness check of the members: every `interval` seconds the leader
// asks every member's dispatch to answer; members that do not answer within
// `responseTimeLimit` seconds are announced (HA_GS_RESPONSIVENESS_NO_RESPONSE).
// kind 0 turns it off.
struct GSResponsiveness {
  int kind = 0;
  std::uint32_t interval = 300;
  std::uint32_t responseTimeLimit = 180;
};

}  // namespace moxa_gscl_V1

namespace moxa_gscl {
// The name of a group-services return code ("HA_GS_OK", ...); "HA_GS_UNKNOWN_RC"
// for a value that is none.
const char* gscl_rc_name(int rc);
// The name of a vote ("HA_GS_NULL_VOTE", ...); "UNKNOWN_TYPE" for others.
const char* gscl_vote_name(int vote);
}  // namespace moxa_gscl
