/*
 * Turns return codes and votes into their constants' names. Both functions return string literals,
 * so callers need not free them, and an unlisted value gives a fixed fallback text instead of
 * null.
 */
#include "moxa_gscl/GSTypes.h"

namespace moxa_gscl {

const char* gscl_rc_name(int rc) {
  using namespace moxa_gscl_V1;
  switch (rc) {
// Writes the case and its text from one token, so the two cannot drift apart. A new code needs its
// own line below, and two codes with equal values would not compile.
#define QN_GS_RC(x) \
  case x:           \
    return #x;
    QN_GS_RC(HA_GS_OK)
    QN_GS_RC(HA_GS_NOT_OK)
    QN_GS_RC(HA_GS_EXISTS)
    QN_GS_RC(HA_GS_NO_INIT)
    QN_GS_RC(HA_GS_NAME_TOO_LONG)
    QN_GS_RC(HA_GS_NO_MEMORY)
    QN_GS_RC(HA_GS_NOT_A_MEMBER)
    QN_GS_RC(HA_GS_UNKNOWN_GROUP)
    QN_GS_RC(HA_GS_BAD_MEMBER_TOKEN)
    QN_GS_RC(HA_GS_BAD_PARAMETER)
    QN_GS_RC(HA_GS_STATE_TOO_LARGE)
    QN_GS_RC(HA_GS_MSG_TOO_LARGE)
    QN_GS_RC(HA_GS_QUIT)
    QN_GS_RC(HA_GS_BAD_GROUP_ATTRIBUTES)
    QN_GS_RC(HA_GS_DISCONNECTED)
    QN_GS_RC(HA_GS_DUPLICATE_INSTANCE_NUMBER)
    QN_GS_RC(HA_GS_COLLIDE)
    QN_GS_RC(HA_GS_SOCK_CREATE_FAILED)
    QN_GS_RC(HA_GS_SOCK_INIT_FAILED)
    QN_GS_RC(HA_GS_CONNECT_FAILED)
    QN_GS_RC(HA_GS_VOTE_NOT_EXPECTED)
    QN_GS_RC(HA_GS_NOT_SUPPORTED)
    QN_GS_RC(HA_GS_INVALID_SOURCE_GROUP)
    QN_GS_RC(HA_GS_UNKNOWN_PROVIDER)
    QN_GS_RC(HA_GS_INVALID_DEACTIVATE_PHASE)
    QN_GS_RC(HA_GS_PROVIDER_APPEARS_TWICE)
#undef QN_GS_RC
    default:
      return "HA_GS_UNKNOWN_RC";
  }
}

// The votes are qualified by namespace here, so their texts are written out by hand and must be
// kept equal to the constants.
const char* gscl_vote_name(int vote) {
  switch (vote) {
    case moxa_gscl_V1::HA_GS_NULL_VOTE:
      return "HA_GS_NULL_VOTE";
    case moxa_gscl_V1::HA_GS_VOTE_APPROVE:
      return "HA_GS_VOTE_APPROVE";
    case moxa_gscl_V1::HA_GS_VOTE_CONTINUE:
      return "HA_GS_VOTE_CONTINUE";
    case moxa_gscl_V1::HA_GS_VOTE_REJECT:
      return "HA_GS_VOTE_REJECT";
    default:
      return "UNKNOWN_TYPE";
  }
}

}  // namespace moxa_gscl
