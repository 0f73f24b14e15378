// One request of this daemon to group services: join, leave, expel, a
// message, a state change or a vote, with the message and state value it
// carries and the return codes of its submission.
//
// Ownership: a proposal owns its message and its state value. Whoever holds
// the unique_ptr owns the proposal: the provider while it is queued, the
// callback it is handed to afterwards.
// Thread safety: none; a proposal is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "morvane/peer/Message.h"

enum Protocol_t : int {
  NO_PROTOCOL = 0,
  JOIN_PROTOCOL = 1,
  LEAVE_PROTOCOL = 2,
  EXPEL_PROTOCOL = 3,
  MESSAGE_PROTOCOL = 4,
  STATE_PROTOCOL = 5,
  VOTE_PROTOCOL = 6,
  ERROR_PROTOCOL = 7,
};
const char* protocol_name(int protocol);

enum Phases_t : int { ONE_PHASE = 1, N_PHASE = 2 };

enum Provider_RC : int {
  OK_RC = 0,
  NOT_CONNECTED_RC = 1,
  INVALID_MSG_RC = 2,
  VOTE_OWED_RC = 3,
  INVALID_STATE_RC = 4,
  VOTE_INVALID_RC = 5,
  INVALID_VOTE_RC = 6,
  INVALID_PROTOCOL_RC = 7,
};

// Votes of the peer protocol (group services' values).
enum PeerVote : int { VOTE_NULL = 0, VOTE_APPROVE = 1, VOTE_CONTINUE = 2, VOTE_REJECT = 3 };

class Proposal {
 public:
  Proposal() = default;
  explicit Proposal(Protocol_t protocol, Phases_t phases = N_PHASE) : protocol_(protocol), phases_(phases) {}

  // Replaces the message (the old one is deleted).
  void setMsg(std::unique_ptr<Message> msg) { msg_ = std::move(msg); }
  Message* getMsg() const { return msg_.get(); }
  std::unique_ptr<Message> takeMsg() { return std::move(msg_); }
  void setState(std::vector<std::uint8_t> state) { state_ = std::move(state); }
  const std::vector<std::uint8_t>& getState() const { return state_; }
  void clearState() { state_.clear(); }
  // Deletes message and state; protocol, vote and leave code to 0.
  void clearAll();
  // Rewinds the message and clears state, protocol, vote and leave code.
  void reset();
  // Counts one round; true once more than `n` were counted.
  bool incAndTestMoreThanNRounds(unsigned n) { return ++rounds_ > n; }

  int getVote() const { return vote_; }
  void setVote(int v) { vote_ = v; }
  Protocol_t getProtocol() const { return protocol_; }
  void setProtocol(Protocol_t p) { protocol_ = p; }
  Phases_t getPhases() const { return phases_; }
  void setPhases(Phases_t p) { phases_ = p; }
  std::uint32_t getLeaveCode() const { return leaveCode_; }
  void setLeaveCode(std::uint32_t c) { leaveCode_ = c; }
  int getGsRc() const { return gsRc_; }
  void setGsRc(int rc) { gsRc_ = rc; }
  int getProviderRc() const { return providerRc_; }
  void setProviderRc(int rc) { providerRc_ = rc; }
  void clearRcs() {
    gsRc_ = 0;
    providerRc_ = OK_RC;
  }
  unsigned getRounds() const { return rounds_; }
  bool isOwn() const { return own_; }
  void setOwn(bool own) { own_ = own; }

 private:
  std::unique_ptr<Message> msg_;
  int vote_ = VOTE_NULL;
  Protocol_t protocol_ = NO_PROTOCOL;
  std::vector<std::uint8_t> state_;
  Phases_t phases_ = N_PHASE;
  std::uint32_t leaveCode_ = 0;
  int gsRc_ = 0;
  int providerRc_ = OK_RC;
  unsigned rounds_ = 0;
  bool own_ = false;
};
