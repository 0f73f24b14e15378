// The protocol engine of one provider's group: decides every protocol from
// the bus's agreed sequence alone, so all members reach the same outcome.
//
// Newcomers on the bus learn the group from a snapshot (wire::Sync) that the
// first up-to-date member sends when no protocol runs; until it arrives they
// keep what is delivered and replay it after the snapshot's position.
//
// Transport loss: when the bus fails (corosync stopped or restarted), the
// provider hears HA_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY, every bit of group
// state is dropped (the provider is no member any more) and the bus thread
// makes a new bus every kReconnectPause until one joins; proposals answer
// HA_GS_NOT_OK meanwhile. The provider then joins again as a newcomer.
//
// Merges: two groups of one name meet when a partition heals (each side
// went on with the members it could reach). Group services do not merge
// them: the group with more members (on a tie, the one whose first member
// has the lower address) stays; the members of the other hear a merge
// notification (HA_GS_MERGE_NOTIFICATION) while still listed in their old
// group, drop it and learn the staying group's snapshot as newcomers. They
// are no members of it until they join.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GSWire.h"
#include "moxa_gscl/GSBus.h"
#include "moxa_gscl/GSProvider.h"
#include "qn/clock.h"
#include "qn/mutex.h"

namespace moxa_gscl_V1 {

struct GSControllerImpl;
namespace wire = moxa_gscl::wire;

class GSGroupEngine : public moxa_gscl::GSBusListener, public std::enable_shared_from_this<GSGroupEngine> {
 public:
  GSGroupEngine(GSControllerImpl* controller, GSProvider* provider, std::string groupName);
  ~GSGroupEngine() override;

  int setAttributes(const GSGroupAttributes& a);
  int setProviderId(std::uint32_t id);
  std::uint32_t providerId();

  int join(const void* state, std::size_t stateLength, const void* msg, std::size_t msgLength);
  int leave(std::uint32_t code, int phases, std::uint32_t timeLimit);
  int expel(const GSExpelRequest& r);
  int message(const void* msg, std::size_t length, int phases, std::uint32_t timeLimit);
  int changeState(const void* state, std::size_t length, int phases, std::uint32_t timeLimit);
  int vote(int vote, int defaultVote, const void* state, std::size_t stateLength, const void* seg,
           std::size_t segLength);
  int goodbye();
  // Stops the bus thread; the provider is going away.
  void detach();

  bool joined();
  bool protocolRunning();

  // GSBusListener (the bus thread).
  void busDeliver(const moxa_gscl::GSBusAddress& from, const void* data, std::size_t length) override;
  void busConfiguration(const std::vector<moxa_gscl::GSBusAddress>& members,
                        const std::vector<moxa_gscl::GSBusAddress>& joined,
                        const std::vector<moxa_gscl::GSBusLeaver>& left) override;

  // The leader's phase timer ran out.
  void timerExpired(std::uint64_t protocol, std::uint32_t phase);
  // What the bus refused for a moment goes out again (the snapshot too).
  void resendDue();
  // The leader's responsiveness timers.
  void pingDue();
  void pingEndDue(std::uint64_t round);
  // The controller's set of admitted nodes changed.
  void admissionChanged();

 private:
  struct Member {
    std::uint32_t id = 0;
    moxa_gscl::GSBusAddress address;
  };
  struct Protocol {
    std::uint64_t seq = 0;
    int request = 0;
    std::uint32_t proposer = 0;
    moxa_gscl::GSBusAddress proposerAddress;
    int phases = HA_GS_N_PHASE;
    std::uint32_t timeLimit = kGSDefaultTimeLimit;
    std::uint32_t leaveCode = 0;
    int groupDefault = HA_GS_VOTE_REJECT;
    std::optional<wire::Bytes> proposedState;
    std::vector<std::uint32_t> voters;
    std::vector<std::uint32_t> expel;
    std::uint32_t deactivatePhase = 1;
    std::string deactivateFlag;
    bool deactivated = false;
    std::uint32_t phase = 0;
    std::map<std::uint32_t, int> votes;
    std::map<std::uint32_t, int> defaults;
    std::map<std::uint32_t, wire::Bytes> attached;
    std::map<std::uint32_t, wire::Bytes> stateVotes;
    std::uint32_t summary = 0;
    std::uint64_t timer = 0;
  };

  int checkCanPropose() QN_REQUIRES(m_);
  int send(const wire::Bytes& b) QN_REQUIRES(m_);
  int startBus() QN_REQUIRES(m_);
  void busLoop();
  // A bus with a descriptor is waited on by the controller's dispatch
  // threads, which make its deliveries (busReady) and run the call-backs
  // they post at once; the bus thread then only connects again after a
  // failure. Without one, the bus thread makes the deliveries.
  void startPolling(moxa_gscl::GSBus* bus) QN_REQUIRES(m_);
  void stopPolling() QN_EXCLUDES(m_);
  void busReady() QN_EXCLUDES(m_);
  // The bus failed: tells the provider and forgets the group.
  void transportLost() QN_REQUIRES(m_);
  // Drops the replicated group and the bus bookkeeping of this member.
  void forgetGroup() QN_REQUIRES(m_);
  // A snapshot of another group of this name (a healed partition): the
  // losing side's members leave theirs and wait for the winner's snapshot.
  void onForeignSync(const wire::Sync& s) QN_REQUIRES(m_);
  // Such a member asks for the snapshot: to this group it has left.
  void onHello(const moxa_gscl::GSBusAddress& from) QN_REQUIRES(m_);

  void process(const moxa_gscl::GSBusAddress& from, const void* data, std::size_t length) QN_REQUIRES(m_);
  void refuse(bool mine, const wire::Propose& p, int code) QN_REQUIRES(m_);
  void removeMember(std::uint32_t id) QN_REQUIRES(m_);
  void onPropose(const moxa_gscl::GSBusAddress& from, const wire::Propose& p) QN_REQUIRES(m_);
  void onVote(const moxa_gscl::GSBusAddress& from, const wire::Vote& v) QN_REQUIRES(m_);
  void onTimeout(const wire::Timeout& t) QN_REQUIRES(m_);
  void onSync(const wire::Sync& s) QN_REQUIRES(m_);
  void install(const wire::Sync& s) QN_REQUIRES(m_);
  // Once in step with the group: tells the provider of a join of its that
  // was dropped with a superseded configuration.
  void answerLostJoin() QN_REQUIRES(m_);
  // Notes a join of this member among the first `count` kept messages.
  void noteOwnJoin(std::size_t count) QN_REQUIRES(m_);
  void handleLeavers(const std::vector<moxa_gscl::GSBusLeaver>& left) QN_REQUIRES(m_);
  void startPhase(std::uint32_t phase, std::vector<GSProviderData> data) QN_REQUIRES(m_);
  // (Re)arms the leader's timer of the running phase.
  void armPhaseTimer(qn::Duration after) QN_REQUIRES(m_);
  void tally() QN_REQUIRES(m_);
  void finish(bool approved, std::vector<GSProviderData> data, int requestType,
              std::vector<GSMember> changing) QN_REQUIRES(m_);
  void maybeDeactivate() QN_REQUIRES(m_);
  void trySendSync() QN_REQUIRES(m_);
  void maybeArmPing() QN_REQUIRES(m_);
  // Keeps `b` to send again shortly: the bus refused it for a moment
  // (corosync re-forming its membership or its queue full).
  void sendLater(wire::Bytes b, std::uint64_t protocol, std::uint32_t phase) QN_REQUIRES(m_);
  // The same for this provider's join, which is told apart: it must reach
  // the group or its proposer must hear that it did not.
  void sendJoinLater(wire::Bytes join) QN_REQUIRES(m_);
  // Takes this provider's join out of the refused messages (none: nullopt).
  std::optional<wire::Bytes> takeUnsentJoin() QN_REQUIRES(m_);
  bool hasUnsentJoin() QN_REQUIRES(m_);
  // Arms the timer of resendDue() (the refused messages and a snapshot the
  // bus refused), unless it runs.
  void armResend() QN_REQUIRES(m_);
  void onRound(const moxa_gscl::GSBusAddress& from, wire::Kind kind, const wire::Round& r) QN_REQUIRES(m_);
  std::vector<GSProviderData> attachedInOrder() QN_REQUIRES(m_);
  // The leader gives its node's admitted set to the group when it differs
  // from the group's (once per value until that is delivered).
  void maybePublishAdmission() QN_REQUIRES(m_);
  void onAdmit(const moxa_gscl::GSBusAddress& from, const wire::Admit& a) QN_REQUIRES(m_);
  // Whether the group's set admits processes of `nodeId`.
  bool admits(std::uint32_t nodeId) QN_REQUIRES(m_);
  // A join held back goes once the group admits this node (or is empty)
  // and no process of the older form is on the bus.
  void maybeReleaseHeldJoin() QN_REQUIRES(m_);
  bool olderFormInConfig() QN_REQUIRES(m_);
  // Keeps this provider's join `join` until the group admits this node.
  void holdJoin(wire::Bytes join) QN_REQUIRES(m_);

  bool isSelfMember() QN_REQUIRES(m_);
  bool isLeader() QN_REQUIRES(m_);
  const Member* findById(std::uint32_t id) QN_REQUIRES(m_);
  GSNotification base(int type, int requestType) QN_REQUIRES(m_);
  void deliver(GSNotification n) QN_REQUIRES(m_);
  void delayedError(int request, int code) QN_REQUIRES(m_);
  static void runCallback(GSProvider* p, const GSNotification& n);
  // Waits until no call-back of this provider runs on another thread.
  void awaitNoCallback(qn::MutexLock& lk) QN_REQUIRES(m_);

  GSControllerImpl* const controller_;
  const std::string groupName_;

  qn::Mutex m_;
  GSProvider* provider_ QN_GUARDED_BY(m_);
  GSGroupAttributes attrs_ QN_GUARDED_BY(m_);
  std::uint32_t id_ QN_GUARDED_BY(m_);
  std::unique_ptr<moxa_gscl::GSBus> bus_;  // set under m_ before the bus thread starts
  std::thread busThread_;
  bool busStarted_ QN_GUARDED_BY(m_) = false;
  // The bus is a source of the controller's (see startPolling).
  bool polled_ QN_GUARDED_BY(m_) = false;
  bool disconnected_ QN_GUARDED_BY(m_) = false;
  // The bus failed; the bus thread is making a new one.
  bool busDown_ QN_GUARDED_BY(m_) = false;
  std::condition_variable reconnectWake_;
  moxa_gscl::GSBusAddress self_ QN_GUARDED_BY(m_);

  // Replicated group state.
  std::vector<Member> members_ QN_GUARDED_BY(m_);
  std::optional<wire::Bytes> state_ QN_GUARDED_BY(m_);
  std::uint64_t nextProtocol_ QN_GUARDED_BY(m_) = 1;
  std::optional<Protocol> proto_ QN_GUARDED_BY(m_);

  // Bus-level bookkeeping of this member.
  bool seenConfig_ QN_GUARDED_BY(m_) = false;
  bool synced_ QN_GUARDED_BY(m_) = false;
  std::vector<moxa_gscl::GSBusAddress> config_ QN_GUARDED_BY(m_);
  std::set<moxa_gscl::GSBusAddress> syncedSet_ QN_GUARDED_BY(m_);
  std::set<moxa_gscl::GSBusAddress> olders_ QN_GUARDED_BY(m_);
  std::set<moxa_gscl::GSBusAddress> cohort_ QN_GUARDED_BY(m_);
  std::vector<std::pair<moxa_gscl::GSBusAddress, wire::Bytes>> buffer_ QN_GUARDED_BY(m_);
  std::uint32_t position_ QN_GUARDED_BY(m_) = 0;
  // The position of buffer_[0] in the configuration (non-zero for a member
  // that became a newcomer during one, after a merge).
  std::uint32_t bufferBase_ QN_GUARDED_BY(m_) = 0;
  // See wire::Sync::history.
  std::uint64_t history_ QN_GUARDED_BY(m_) = 0;
  bool pendingSync_ QN_GUARDED_BY(m_) = false;
  // Processes that asked for the snapshot with a hello (they lost a merge),
  // by the position of their hello: a snapshot taken before it does not
  // bring them in step. Kept alike by every member in step.
  std::map<moxa_gscl::GSBusAddress, std::uint32_t> helloAt_ QN_GUARDED_BY(m_);
  // The position of the message being processed.
  std::uint32_t at_ QN_GUARDED_BY(m_) = 0;
  // The group as it was just before the running protocol, when that is the
  // join of a newcomer not yet in step: the newcomer cannot vote on its own
  // join before it has a snapshot, and no snapshot of the group goes out
  // while a protocol runs, so this one (taken before the join's proposal,
  // which the newcomer then replays) is sent instead. Without it the join
  // waits for its time limit, and every proposal of the group with it.
  std::optional<wire::Sync> joinSnapshot_ QN_GUARDED_BY(m_);
  std::uint64_t joinSnapshotProtocol_ QN_GUARDED_BY(m_) = 0;
  // process() runs for a live delivery (not a newcomer's replay).
  bool live_ QN_GUARDED_BY(m_) = false;
  bool joinLost_ QN_GUARDED_BY(m_) = false;

  // Admission: the transport nodes whose processes the group lets join, as
  // its leader last gave them in the agreed sequence (none: every node;
  // the node of the first member alone from the join that forms the group
  // until that member speaks). Kept alike by every member in step;
  // newcomers get it with the snapshot.
  std::optional<std::vector<std::uint32_t>> admitted_ QN_GUARDED_BY(m_);
  // What this member sent as leader and has not yet seen delivered.
  std::optional<std::optional<std::vector<std::uint32_t>>> admitSent_ QN_GUARDED_BY(m_);
  // Nodes whose waiting join this process logged as leader (said once).
  std::set<std::uint32_t> refusalLogged_ QN_GUARDED_BY(m_);
  // This provider's join that the group did not admit (or that waits for
  // a process of the older form to go): proposed again when it may go.
  std::optional<wire::Bytes> heldJoin_ QN_GUARDED_BY(m_);
  // The wait was logged (once, until the join goes).
  bool heldLogged_ QN_GUARDED_BY(m_) = false;
  // The bytes of the join joinLost_ is about.
  std::optional<wire::Bytes> lostJoin_ QN_GUARDED_BY(m_);
  // Processes heard speaking the older form (said once each).
  std::set<moxa_gscl::GSBusAddress> olderForm_ QN_GUARDED_BY(m_);

  // Responsiveness rounds (from the ordered Ping, Pong and PingEnd).
  std::uint64_t pingRound_ QN_GUARDED_BY(m_) = 0;
  bool pingOpen_ QN_GUARDED_BY(m_) = false;
  std::set<std::uint32_t> pongs_ QN_GUARDED_BY(m_);
  std::set<std::uint32_t> unresponsive_ QN_GUARDED_BY(m_);
  std::uint64_t pingTimer_ QN_GUARDED_BY(m_) = 0;

  // The phase this provider owes a vote in (from its last n-phase call-back).
  std::uint64_t voteProtocol_ QN_GUARDED_BY(m_) = 0;
  std::uint32_t votePhase_ QN_GUARDED_BY(m_) = 0;
  bool voteOpen_ QN_GUARDED_BY(m_) = false;

  // Messages the bus refused for a moment, with the protocol and phase a
  // vote is for (0: not a vote), oldest first; sent again on a timer, since
  // a vote or a hello lost here would leave the group waiting (a vote until
  // the phase's time limit, a hello for ever). This provider's join among
  // them is marked: forgetting it with the group would leave the provider
  // waiting for an answer that never comes, outside its group for good.
  struct Unsent {
    wire::Bytes bytes;
    std::uint64_t protocol = 0;
    std::uint32_t phase = 0;
    bool join = false;
  };
  std::vector<Unsent> unsent_ QN_GUARDED_BY(m_);
  std::uint64_t resendTimer_ QN_GUARDED_BY(m_) = 0;

  // The dispatch thread running a call-back of this provider (none: id()).
  std::thread::id callbackThread_ QN_GUARDED_BY(m_);
  std::condition_variable idle_;
};

}  // namespace moxa_gscl_V1
