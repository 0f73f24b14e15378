/*
 * Names protocols and returns a proposal to its empty state, either with or without its message.
 */
#include "morvane/peer/Proposal.h"

namespace {
constexpr const char* kProtocolNames[] = {"NO_PROTOCOL",    "JOIN_PROTOCOL",    "LEAVE_PROTOCOL",
                                          "EXPEL_PROTOCOL", "MESSAGE_PROTOCOL", "STATE_PROTOCOL",
                                          "VOTE_PROTOCOL",  "ERROR_PROTOCOL"};
}  // namespace

const char* protocol_name(int protocol) {
  // Protocol numbers are signed, so negative ones are ruled out too.
  if (protocol >= 0 && protocol < static_cast<int>(sizeof kProtocolNames / sizeof kProtocolNames[0]))
    return kProtocolNames[protocol];
  return "UNKNOWN_PROTOCOL";
}

void Proposal::clearAll() {
  msg_.reset();
  state_.clear();
  protocol_ = NO_PROTOCOL;
  vote_ = VOTE_NULL;
  leaveCode_ = 0;
}

void Proposal::reset() {
  // Rewinds the message itself and keeps it for another sending, whereas clearAll lets go of it.
  if (msg_ != nullptr) msg_->reset();
  state_.clear();
  protocol_ = NO_PROTOCOL;
  vote_ = VOTE_NULL;
  leaveCode_ = 0;
}
