/*
 * Maps action codes to printable names and builds actions with zeroed handle and parameters.
 */
#include "wexae_action.h"

#include <cstring>

// Indexed by the code itself, so order matters: 1 must stay ACT_SEND_ONLINE.
const char* const ActTypeString[ACT_TYPE_COUNT] = {
    "ACT_NONE",
    "ACT_SEND_ONLINE",
    "ACT_SEND_OFFLINE",
    "ACT_SEND_RESET",
    "ACT_SEND_PREPARE_MOVE",
    "ACT_SEND_CANCEL_MOVE",
    "ACT_SEND_COMPLETE_MOVE",
    "ACT_UPDATE_AUTOMATION_DETAILS",
    "ACT_NODE_JOINED",
    "ACT_NODE_LEFT",
    "ACT_SEND_CLEANUP",
    "ACT_SEND_CLEANUP_RESET",
};

// Codes such as -1 or ACT_TYPE_COUNT never index the table.
const char* ActTypeName(int type) {
  return type >= 0 && type < ACT_TYPE_COUNT ? ActTypeString[type] : "ACT_UNKNOWN";
}

// Stores t unchecked, so target may be null.
Action::Action(ActType type, ResBase* t) : requestedAction(type), target(t) {
  std::memset(&targetHndl, 0, sizeof targetHndl);
  std::memset(&parm, 0, sizeof parm);
}
