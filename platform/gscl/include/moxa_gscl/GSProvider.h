// GSProvider: one member (provider) of a named group.
//
// Protocols: the group runs one protocol at a time, in one group-wide order
// that every member sees alike: join, leave, expel, provider message, state
// value change, and the failure leave group services runs itself when a
// member's process goes away. A proposal made while another protocol runs
// is answered HA_GS_COLLIDE, at once when this process already knows of the
// running protocol, else later through delayedErrorCb (errorCode
// HA_GS_COLLIDE); the proposer retries when it likes.
//
// Votes: in each phase every voting member (all members; not the provider
// that proposed its own leave, nor the providers being expelled) votes
// approve, continue or reject, optionally with data for the next phase and
// a new proposed state value. Any reject ends the protocol rejected for
// every member; all approve ends it approved; otherwise the next phase
// starts. A member that does not vote within the phase's time limit counts
// as its default vote (the one it gave with an earlier vote of the
// protocol, else the proposer's group default, reject unless its attributes
// say approve); the limit is kept by the group leader and ended by
// an ordered message of its, so every member decides alike. A member whose
// process goes away while a protocol runs ends that protocol rejected
// (implicitly, HA_GS_EXPLICIT_REJECT clear; for a provider message the
// rejection's requestType is HA_GS_FAILURE_LEAVE, so the proposer learns
// its message protocol ended because of the leave); then comes its failure
// leave (approved, one phase, proposer kGSServicesProviderId). Every
// protocol ends. Approval of a protocol that proposed a state value makes
// it the group's current state value.
//
// Members are listed in join order; the first is the group leader.
//
// Threads: calls may be made from any thread, also from inside call-backs.
// The call-backs run on the controller's dispatch threads, one at a time for
// this provider. Destroy a provider only after it left the group (leave
// protocol approved or goodbyeGroup) and while no call-back of it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "moxa_gscl/GSTypes.h"

namespace moxa_gscl_V1 {

class GSController;
class GSGroupEngine;

class GSProvider {
 public:
  // `groupName` 1..kGSMaxGroupNameSize-1 bytes (checked by joinGroup).
  GSProvider(GSController* controller, const char* groupName, std::uint32_t clientVersion,
             const char* localName);
  virtual ~GSProvider();
  GSProvider(const GSProvider&) = delete;
  GSProvider& operator=(const GSProvider&) = delete;

  // Used by the next joinGroup.
  int setGroupAttributes(const GSGroupAttributes& attributes);
  // This provider's id; the controller's node number unless set before
  // joining.
  int setProviderId(std::uint32_t id);
  std::uint32_t getProviderId() const;

  // Proposes to join with an optional state value proposal and message.
  int joinGroup(const void* state = nullptr, std::size_t stateLength = 0, const void* message = nullptr,
                std::size_t messageLength = 0);
  int leaveGroup(std::uint32_t leaveCode, int numPhases, std::uint32_t timeLimit);
  int expelMembers(const GSExpelRequest& request);
  int send_message(const void* message, std::size_t length, int numPhases, std::uint32_t timeLimit);
  int changeStateValue(const void* state, std::size_t length, int numPhases, std::uint32_t timeLimit);
  // Votes in the phase of the last n-phase notification this provider got.
  // `defaultVote` (approve, reject or null for the group's) stands for this
  // provider in later phases of the protocol it does not vote in. HA_GS_VOTE_
  // NOT_EXPECTED when no phase awaits this provider's vote, or it voted.
  int vote(int vote, int defaultVote, const void* state = nullptr, std::size_t stateLength = 0,
           const void* segment = nullptr, std::size_t segmentLength = 0);
  // Leaves at once, without a protocol: the other members see a failure
  // leave. Nothing is delivered to this provider afterwards; returns once
  // no call-back of it runs on another thread. Idempotent.
  virtual int goodbyeGroup();

  // This process's view (what the group sequence showed it so far).
  bool isJoined() const;
  bool protocolRunning() const;

  // Call-backs (the base versions do nothing).
  virtual void delayedErrorCb(const GSNotification& n);
  virtual void nPhaseCb(const GSNotification& n);
  virtual void approvedCb(const GSNotification& n);
  virtual void rejectedCb(const GSNotification& n);
  virtual void announcementCb(const GSNotification& n);
  virtual void mergeCb(const GSNotification& n);

  GSController* getController() const { return controller_; }
  const std::string& groupName() const { return groupName_; }
  const std::string& localName() const { return localName_; }

 private:
  friend class GSGroupEngine;
  GSController* controller_;
  std::string groupName_;
  std::string localName_;
  std::shared_ptr<GSGroupEngine> engine_;
};

}  // namespace moxa_gscl_V1
