// The peer protocol of the recovery daemons, on top of the daemon's
// provider: joining with the comparison of configuration versions (and the
// transfer of the whole configuration when they differ), leaving, the
// group state value, messages (configuration, forwarded requests,
// installed versions, time stamps) and the membership processing in which
// the first member of the group is the master.
//
// Peer messages are taken only from current members of the group, or from
// the node whose join is running and only within that join; every payload
// is checked before use, and a forwarded request is decoded with every
// length checked and refused when malformed.
//
// Thread safety: the callbacks run one at a time (the provider serialises
// them); the per-protocol state below is touched by them only. Join, Leave,
// sendState and sendMsg may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "morvane/peer/PeerCore.h"
#include "morvane/peer/PeerPayloads.h"
#include "morvane/peer/ZENORProvider.h"

inline constexpr int kJoinRetryDelaySeconds = 20;
inline constexpr int kJoinRetryLimit = 5;
inline constexpr unsigned kMaxContinueRounds = 10000;
inline constexpr std::uint32_t kRejectedRequestAction = 0x80000000u;
inline constexpr std::uint32_t kActiveVersionNoCompare = 0x02000000u;
// Bit of the stored operational flags: members build their objects from
// the commits too.
inline constexpr std::uint32_t kOpFlagMembersBuildObjects = 0x40u;

// Whether the group's active version differs from this node's installed
// one (set when a state value brings a version).
extern std::atomic<bool> gMixVersions;

// System-log templates the protocol writes.
enum PeerTemplate : int {
  kTmplMemberJoined = 3,
  kTmplMemberLeft = 4,
  kTmplNowMaster = 5,
  kTmplNewMaster = 6,
  kTmplJoinedGroup = 7,
  kTmplJoinRetries = 12,
  kTmplIncompatibleVersion = 17,
};

// Leave codes.
enum LEAVECODES : std::uint32_t { NO_Tarn_SESSION = 1, UNSUITABLE_AS_MASTER = 2 };

class ZENORPeer : public PeerCallbacks {
 public:
  // `core` must outlive the protocol; the provider is set once made.
  explicit ZENORPeer(PeerCore* core);
  void setProvider(GroupProvider* provider) { provider_ = provider; }
  GroupProvider* provider() const { return provider_; }

  // ---- proposing ----
  void Join();
  void Leave(std::uint32_t code);
  void sendState(std::uint64_t cvn);
  void sendMsg(std::unique_ptr<Message> msg);
  // The sender of the requests of the peer path (ResBase::RequestSend, with
  // `peer` this protocol): `payload` (an encoded request,
  // encodeRequestPayload) goes to every member as a forwarded request
  // (SENDREQ_MSGID), which the final phase applies on each. True once
  // proposed; false, with nothing proposed, without a protocol or while
  // this node is not joined (a refused proposal would end the daemon).
  static bool forwardRequest(const std::vector<std::uint8_t>& payload, void* peer);
  void disconnect();
  // A message of this node (payload copied).
  std::unique_ptr<Message> newMessage(std::uint32_t msgId, const std::vector<std::uint8_t>& payload);
  // `applied`: the value announces the applied change's version, and its
  // digest is of the configuration that change makes.
  std::vector<std::uint8_t> bldState(std::uint64_t cvn, bool applied = false);

  // ---- callbacks ----
  void JoinCallback(std::unique_ptr<Proposal> p, int protocol) override;
  void LeaveCallback(std::unique_ptr<Proposal> p, int protocol) override;
  void MsgCallback(std::unique_ptr<Proposal> p, int protocol) override;
  void StateCallback(std::unique_ptr<Proposal> p, int protocol) override;
  void ErrorCallback(std::unique_ptr<Proposal> p, bool error, int protocol) override;
  void ExpelCallback(std::unique_ptr<Proposal> p, int protocol) override;

  int joinRetryCount() const { return gJoinRetryCnt.load(); }

 private:
  // Reads the phase: the state values, the provider data (into the
  // proposal's incoming message), the per-protocol flags. False when a
  // segment was refused (the proposal then votes reject).
  bool getPhaseInfo(Proposal* p, bool joinProtocol);
  void testCVN(Proposal* p);
  // Answers 1, or 0 when a non-master refuses an invalid message.
  int processMsg(Proposal* p);
  void processMembership(bool wasJoined, int protocol);
  void voteAndPropose(std::unique_ptr<Proposal> p, int vote);
  void proposeProtocol(std::unique_ptr<Proposal> p);
  void attachConfig(Proposal* p, bool masterText);
  void attachHeaderOnly(Proposal* p, std::uint32_t msgId);
  bool senderAccepted(std::uint32_t sender, bool joinProtocol);
  bool validForwardedRequest(const RequestPayload& r);
  void finishRequest(bool approved);
  // This node's view of the group state value (`cvn` 0: its own version).
  ZENORState_t ownState(std::uint64_t cvn, bool applied = false);
  // Whether a state value at this node's own version `own` names other
  // content than this node's store holds (both carry a digest and they
  // differ). `ownDigest` is read once per decision.
  bool otherContent(const ZENORState_t& s, std::uint64_t own, const std::optional<std::uint64_t>& ownDigest);
  // This node's committed digest, when its store is at version `own`.
  std::optional<std::uint64_t> ownDigestAt(std::uint64_t own);
  // The state value a forwarded request proposes: the group's current one
  // with the request mark.
  std::vector<std::uint8_t> requestMarkedState();

  PeerCore* core_;
  GroupProvider* provider_ = nullptr;

  // Per-protocol state.
  int sVote = 0;
  int sProtocol = 0;
  ZENORState_t sCState{};
  ZENORState_t sPState{};
  bool sHaveCState = false;
  bool sHavePState = false;
  std::uint64_t sCCVN = 0;
  std::uint64_t sPCVN = 0;
  std::uint64_t sHighCVN = 0;
  std::unique_ptr<Message> sConfig;
  bool sSendConfig = false;
  bool sRcvConfig = false;
  bool sReqConfig = false;
  bool sSynchConfig = false;
  bool sFailedSynch = false;
  bool sRCVDcfgMsg = false;
  bool sSendComplete = false;
  bool sSentError = false;
  bool sRCVDError = false;
  bool sSendReq = false;
  bool sSendIVN = false;
  bool sSendMigrationReq = false;
  std::uint32_t sProposedAVN = 0;
  bool sSendTimeSynch = false;
  bool sDecided = false;  // testCVN approves
  bool sRefused = false;  // a segment or payload was refused in this phase
  bool sHeldStartupTimer = false;
  std::atomic<bool> sInCluster{false};
  std::atomic<int> gJoinRetryCnt{0};
};
