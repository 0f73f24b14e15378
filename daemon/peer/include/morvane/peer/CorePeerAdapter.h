// PeerCore on the daemon's core object, its node objects and the update
// controller.
//
// Node objects: a node number met before its node object gets a pseudo
// node, registered with the provider; the real node replaces it when it
// is made (Node's constructor forgets the pseudo node's registration).
// The configuration transfer goes to the update controller in gpUpdCtl
// (its least form holds none and refuses what it is given). Not built here
// yet: the control class's cluster state (traced).
//
// Thread safety: as PeerCore; the core object guards its own fields.
#pragma once

#include <atomic>

#include "morvane/peer/PeerCore.h"

class ZENOR;
class Node;
class GroupProvider;

class CorePeerAdapter : public PeerCore {
 public:
  explicit CorePeerAdapter(ZENOR* core) : core_(core) {}
  void setProvider(GroupProvider* p) { provider_.store(p); }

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
  bool getConfig(std::vector<std::uint8_t>* config) override;
  int applyUpd(std::uint32_t msgId, const std::vector<std::uint8_t>& data, int vote, bool save) override;
  bool applyRequest(const RequestPayload& request, bool onMaster) override;
  void queueJoin(int delaySeconds) override;
  void queueLeave(std::uint32_t code, int delaySeconds) override;
  void queueSendAllRequests() override;
  void logTemplate(int index, std::uint32_t a, std::uint32_t b) override;

  // The node object of `nodeNum`, a pseudo node when none is known yet.
  Node* nodeFor(std::uint32_t nodeNum);

 private:
  ZENOR* core_;
  std::atomic<GroupProvider*> provider_{nullptr};
  std::atomic<std::uint64_t> ourCvn_{0};
};
