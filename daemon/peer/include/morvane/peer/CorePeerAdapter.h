// PeerCore on the daemon's core object, its node objects and the update
// controller.
//
// Node objects: a node number met before its node object gets a pseudo
// node, registered with the provider; the real node replaces it when it
// is made (Node's constructor forgets the pseudo node's registration).
// The configuration transfer goes to the update controller in gpUpdCtl
// (its least form holds none and refuses what it is given). The control
// class's cluster state takes the quorum bit through the installed sink.
//
// What belongs to rooms above the peer group comes in through Hooks, set
// once before the provider is made: the update controller's join hold and
// its pending internal update, the code-level migration's vote, and the
// engine, which runs on the master only (`masterChanged` is told each time
// this node becomes master or stops being it).
//
// Thread safety: as PeerCore; the core object guards its own fields.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "morvane/peer/PeerCore.h"

class ZENOR;
class Node;
class GroupProvider;

class CorePeerAdapter : public PeerCore {
 public:
  struct Hooks {
    std::function<bool()> joinsHeld;
    std::function<void()> masterInConfig;
    std::function<void(bool master)> masterChanged;
    std::function<int(std::uint32_t)> migrationVote;
    std::function<void(bool, std::uint32_t, bool)> migrationDecided;
    // The code levels (PeerCore::verifyJoinVersion, isCompatible).
    std::function<int(bool, std::uint32_t, std::string*)> verifyJoinVersion;
    std::function<bool(std::uint32_t)> isCompatible;
  };
  // Where the master's quorum bit 0x200 of the control class's cluster
  // state goes: the control class's wiring installs its setter (once, at
  // start-up). Null: the bit is only traced.
  using ClusterQuorumBitSink = void (*)(bool inConfigQuorum);
  static void setClusterQuorumBitSink(ClusterQuorumBitSink sink);
  explicit CorePeerAdapter(ZENOR* core) : core_(core) {}
  void setProvider(GroupProvider* p) { provider_.store(p); }
  // Once, before this node joins.
  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  std::uint32_t myNodeNum() override;
  std::uint32_t installedVersion() override;
  std::uint32_t activeVersion() override;
  void setActiveVersion(std::uint32_t avn) override;
  bool isJoined() override;
  void setJoined(bool v) override;
  bool isMaster() override;
  void setMaster(bool v) override;
  bool isInConfig() override;
  void setInConfig(bool v) override;
  bool isUnsuitableAsMaster() override { return false; }
  bool inSession() override;
  void setDisconnect() override;
  std::uint64_t ourCVN() override { return ourCvn_.load(); }
  void setOurCVN(std::uint64_t cvn) override;
  int quorumCt() override;
  void setInConfigQuorum(bool v) override;
  void setMasterNode(std::uint32_t nodeNum) override;
  std::uint32_t masterNodeNum() override;
  void setItsTime(const std::string& text) override;
  void setMixedEndianness() override;
  void postStatus() override;
  void setClusterQuorumBit(bool inConfigQuorum) override;
  void membershipChanged(bool becameMaster, bool join) override;
  void createCmdThread() override;
  void initRccp() override;
  void setProvider(std::uint32_t nodeNum, bool v) override;
  void setJoining(bool v) override;
  void setLeaveCode(std::uint32_t nodeNum, std::uint32_t leave, std::uint32_t reason) override;
  void setSynchError(std::uint32_t nodeNum, bool v) override;
  void setNodeIVN(std::uint32_t nodeNum, std::uint32_t ivn) override;
  bool getCVN(std::uint64_t* cvn) override;
  bool getAppliedCVN(std::uint64_t* cvn) override;
  bool getConfigDigest(std::uint64_t* digest, bool applied) override;
  bool getConfig(std::vector<std::uint8_t>* config) override;
  int applyUpd(std::uint32_t msgId, const std::vector<std::uint8_t>& data, int vote, bool save) override;
  bool joinsHeld() override;
  void masterInConfig() override;
  int migrationVote(std::uint32_t proposedAVN) override;
  void migrationDecided(bool approved, std::uint32_t proposedAVN, bool onMaster) override;
  bool applyRequest(const RequestPayload& request, bool onMaster) override;
  void queueJoin(int delaySeconds) override;
  void queueLeave(std::uint32_t code, int delaySeconds) override;
  void queueSendAllRequests() override;
  void logTemplate(int index, std::uint32_t a, std::uint32_t b) override;
  int verifyJoinVersion(bool haveGroupState, std::uint32_t groupAVN, std::string* detail) override;
  bool isCompatible(std::uint32_t avn) override;
  std::string installedVersionText() override;
  void logTemplateText(int index, const std::string& detail) override;
  void holdStartupTimer(bool hold) override;
  int startupQuorumCt() override;
  void cancelStartupTimer() override;
  std::uint32_t opFlagsInRegistry() override;
  void queueEnterClusterPeer() override;
  bool nodeKnown(std::uint64_t nodeId) override;

  // Runs `use` on the node object of `nodeNum`, a pseudo node when none is
  // known yet (held while `use` runs).
  void withNode(std::uint32_t nodeNum, const std::function<void(Node*)>& use);

 private:
  ZENOR* core_;
  Hooks hooks_;
  std::atomic<GroupProvider*> provider_{nullptr};
  // Whether masterChanged last said master (only the membership callback,
  // one dispatch thread at a time, changes it).
  std::atomic<bool> engineMaster_{false};
  std::atomic<std::uint64_t> ourCvn_{0};
};
