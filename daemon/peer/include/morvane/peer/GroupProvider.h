// This daemon's provider in its peer group: it turns group services'
// notifications into one protocol at a time, queues the daemon's proposals
// (join, leave, expel, message, state change, vote) and submits them one
// after the other, keeps the phase information of the running protocol,
// and hands every notification with its proposal to a callback.
//
// Proposals: propose() takes the proposal. A vote goes to the front of the
// queue and is submitted at once; a protocol proposal waits at the back
// while another protocol runs. A collision (group services ran another
// protocol first) is retried on a timer two seconds later, never by a
// sleep with the provider's mutex held. A connection failure (HA_GS_NOT_OK)
// ends the daemon (fatal exit 4) instead of leaving it a member that can
// no longer propose anything.
//
// Callbacks: JoinCB .. ExpelCB run on group services' dispatch threads or
// on the retry timer's thread, one at a time (a callback lock serialises
// them), so the per-protocol state of the callbacks is never touched by two
// threads at once. Each gets the proposal of this node for that protocol
// (or none) and owns it: it proposes it again (a vote) or lets it go.
//
// Registrations: the node objects that stand for the group's providers,
// by provider id (the node number).
//
// Thread safety: every public member may be called from any thread. The
// provider mutex guards the queue, registrations, member lists, state
// values, flags and the count of protocols in progress; it is released
// around every call into group services and every callback. Destroy the
// provider after it left the group and after its controller's dispatch
// threads stopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "morvane/peer/Proposal.h"
#include "morvane/shell/Group.h"
#include "moxa_gscl/GSProvider.h"
#include "qn/clock.h"
#include "qn/mutex.h"

class Node;

// The provider's group attributes.
struct Attr {
  std::string groupName = "Quor.Morvane";
  std::uint32_t clientVersion = 1;
  std::uint32_t timeLimit = 180;
  std::uint32_t instanceNumber = 0;
  std::uint32_t providerId = 0;
  std::string localName = "Quor.Morvane";
};

struct CBRegister {
  Node* object = nullptr;
  std::uint32_t id = 0;
};

struct MEMBER_INFO {
  Node* object = nullptr;
  std::uint32_t id = 0;
  std::uint32_t leaveCode = 0;
  int reason = 0;
};

// What a group-services return code means for a submission.
enum class GsRcAction {
  Accept,    // submitted
  Refuse,    // not submitted; the caller decides
  Retry,     // a collision: submitted again after kCollisionRetry
  ConnLost,  // the connection failed: fatal exit 4
  Fatal,     // fatal exit 5
  Rejoin,    // group services unreachable: the exit to rejoin (kPeerExitRejoin)
};
GsRcAction judgeGsRc(int code);

inline constexpr std::chrono::seconds kCollisionRetry{2};

class GroupProvider : public Provider, public moxa_gscl_V1::GSProvider {
 public:
  GroupProvider(moxa_gscl_V1::GSController* controller, const Attr& attr);
  ~GroupProvider() override;

  // 1 when queued or submitted; 0 when refused (the proposal is gone).
  int propose(std::unique_ptr<Proposal> proposal);
  // Submits the front proposal when no protocol runs.
  void doNextProtocol();

  // ---- registrations ----
  bool Register(Node* object, std::uint32_t id);
  void UnRegister(std::uint32_t id);
  int RegisterChange(std::uint32_t id, Node* object);
  Node* findReg(std::uint32_t id, bool remove);
  void forgetRegistration(std::uint32_t id, const void* object) override;
  // The sender's id of this notification and its registered object.
  std::uint32_t getSender(Node** object);

  // ---- the running protocol (valid during a callback) ----
  int getCurrMembers(std::vector<CBRegister>* out);
  int getChgMembers(std::vector<MEMBER_INFO>* out);
  int getMemberCt() const override;
  int getChangeCt();
  bool findCurrMembers(std::uint32_t id);
  // Up to `size` bytes of the proposed / current state value; the length.
  // A current value of exactly 4 bytes counts as none.
  int getPState(void* buffer, int size);
  int getCState(void* buffer, int size);
  // The provider data of this notification: the first attached message,
  // and all of them with their senders.
  std::vector<std::uint8_t> getMsg();
  std::vector<moxa_gscl_V1::GSProviderData> getMsgs();
  int getVote();
  std::uint32_t getPhase();
  int getProtocol();
  std::uint32_t getSenderID();
  std::uint32_t getGrpLdr();
  bool getImplicitReject();
  bool isOnePhase();
  bool isProviderJoined();
  bool isDisconnected();
  std::uint32_t getMyId() const { return attr_.providerId; }
  void setExpelReq(const moxa_gscl_V1::GSExpelRequest& request);
  // Submitted protocols and others' protocols not yet ended.
  int inProgress();
  std::size_t queued();

  // Leaves at once; nothing is submitted afterwards.
  int goodbyeGroup() override;

  // ---- group-services notifications ----
  void delayedErrorCb(const moxa_gscl_V1::GSNotification& n) override;
  void nPhaseCb(const moxa_gscl_V1::GSNotification& n) override;
  void approvedCb(const moxa_gscl_V1::GSNotification& n) override;
  void rejectedCb(const moxa_gscl_V1::GSNotification& n) override;
  void announcementCb(const moxa_gscl_V1::GSNotification& n) override;
  void mergeCb(const moxa_gscl_V1::GSNotification& n) override;

 protected:
  // The protocol callbacks; the base versions only let the proposal go.
  virtual void JoinCB(std::unique_ptr<Proposal> p, int protocol);
  virtual void LeaveCB(std::unique_ptr<Proposal> p, int protocol);
  virtual void MessageCB(std::unique_ptr<Proposal> p, int protocol);
  virtual void StateCB(std::unique_ptr<Proposal> p, int protocol);
  virtual void ErrorCB(std::unique_ptr<Proposal> p, bool error, int protocol);
  virtual void ExpelCB(std::unique_ptr<Proposal> p, int protocol);
  // Whether this node is the master (for expels after announcements).
  bool isLeader();

 private:
  void setPhaseInfo(const moxa_gscl_V1::GSNotification& n);
  // Submits `p` (in the queue); false when it was not accepted.
  bool gs_propose(Proposal* p);
  bool process_gsrc(Proposal* p, int code);
  void doCB(std::unique_ptr<Proposal> p, int protocol);
  std::unique_ptr<Proposal> removeFromQueue(Proposal* p) QN_REQUIRES(mutex_);
  void scheduleRetry(qn::Duration after);
  void retryLoop();
  void stopRetry();

  mutable qn::Mutex mutex_;
  const Attr attr_;
  std::uint32_t grpLdr_ QN_GUARDED_BY(mutex_) = 0;
  std::vector<std::uint8_t> cState_ QN_GUARDED_BY(mutex_);
  std::vector<std::uint8_t> pState_ QN_GUARDED_BY(mutex_);
  std::vector<moxa_gscl_V1::GSProviderData> msgs_ QN_GUARDED_BY(mutex_);
  int vote_ QN_GUARDED_BY(mutex_) = VOTE_NULL;
  bool implicitReject_ QN_GUARDED_BY(mutex_) = false;
  int protocol_ QN_GUARDED_BY(mutex_) = NO_PROTOCOL;
  std::uint32_t sender_ QN_GUARDED_BY(mutex_) = 0;
  std::uint32_t phase_ QN_GUARDED_BY(mutex_) = 0;
  std::vector<MEMBER_INFO> changing_ QN_GUARDED_BY(mutex_);
  std::vector<std::uint32_t> members_ QN_GUARDED_BY(mutex_);
  std::deque<std::unique_ptr<Proposal>> queue_ QN_GUARDED_BY(mutex_);
  std::vector<CBRegister> regs_ QN_GUARDED_BY(mutex_);
  moxa_gscl_V1::GSExpelRequest expelReq_ QN_GUARDED_BY(mutex_);
  bool errorToDo_ QN_GUARDED_BY(mutex_) = false;
  int inProgress_ QN_GUARDED_BY(mutex_) = 0;
  bool disconnected_ QN_GUARDED_BY(mutex_) = false;
  bool joining_ QN_GUARDED_BY(mutex_) = false;
  bool joined_ QN_GUARDED_BY(mutex_) = false;
  bool voteOwed_ QN_GUARDED_BY(mutex_) = false;
  bool onePhase_ QN_GUARDED_BY(mutex_) = false;
  bool ioError_ QN_GUARDED_BY(mutex_) = false;
  bool beingExpelled_ QN_GUARDED_BY(mutex_) = false;
  // The proposal whose group-services call runs (outside the mutex).
  Proposal* submitting_ QN_GUARDED_BY(mutex_) = nullptr;
  std::condition_variable submitted_;

  // Serialises the callbacks (and the refusals doNextProtocol reports).
  std::recursive_mutex cbMutex_;

  // The retry timer.
  qn::Mutex timerMutex_;
  std::condition_variable timerCv_;
  bool timerArmed_ QN_GUARDED_BY(timerMutex_) = false;
  qn::MonoTime timerDue_ QN_GUARDED_BY(timerMutex_){};
  bool timerStop_ QN_GUARDED_BY(timerMutex_) = false;
  std::thread timerThread_;
};
