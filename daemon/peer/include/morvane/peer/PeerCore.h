// What the peer protocol needs of the daemon around it: the core object's
// peer-group fields, its node objects, the stored configuration and the
// work it queues. The daemon's adapter (CorePeerAdapter) maps these onto
// the core object, its node objects and the update controller; tests run
// several protocols in one process, each with its own fake.
//
// Thread safety: called from the provider's callbacks (one at a time) and
// from the threads that join or leave; implementations guard their own
// state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morvane/objects/Request.h"

class PeerCore {
 public:
  virtual ~PeerCore() = default;

  // ---- identity and versions ----
  virtual std::uint32_t myNodeNum() = 0;
  virtual std::uint32_t installedVersion() = 0;
  virtual std::uint32_t activeVersion() = 0;
  virtual void setActiveVersion(std::uint32_t avn) = 0;

  // ---- the core object's peer-group state ----
  virtual bool isJoined() = 0;
  virtual void setJoined(bool v) = 0;
  virtual bool isMaster() = 0;
  virtual void setMaster(bool v) = 0;
  virtual bool isInConfig() = 0;
  virtual void setInConfig(bool v) = 0;
  virtual bool isUnsuitableAsMaster() = 0;
  virtual bool inSession() = 0;
  virtual void setDisconnect() = 0;
  virtual std::uint64_t ourCVN() = 0;
  virtual void setOurCVN(std::uint64_t cvn) = 0;
  virtual int quorumCt() = 0;
  virtual void setInConfigQuorum(bool v) = 0;
  // The master: its node number and, from its node object, id and name.
  virtual void setMasterNode(std::uint32_t nodeNum) = 0;
  virtual std::uint32_t masterNodeNum() = 0;
  virtual void setItsTime(const std::string& text) = 0;
  virtual void setMixedEndianness() = 0;
  virtual void postStatus() = 0;
  // The master's quorum bit 0x200 of the control class's cluster state.
  virtual void setClusterQuorumBit(bool inConfigQuorum) = 0;
  // The master's start-up: after a change of membership (joins delay the
  // start-up timer, Part of the core object).
  virtual void membershipChanged(bool becameMaster, bool join) = 0;
  virtual void createCmdThread() = 0;
  virtual void initRccp() = 0;

  // ---- node objects (by node number; made when missing) ----
  virtual void setProvider(std::uint32_t nodeNum, bool v) = 0;
  virtual void setJoining(bool v) = 0;
  virtual void setLeaveCode(std::uint32_t nodeNum, std::uint32_t leave, std::uint32_t reason) = 0;
  virtual void setSynchError(std::uint32_t nodeNum, bool v) = 0;
  virtual void setNodeIVN(std::uint32_t nodeNum, std::uint32_t ivn) = 0;

  // ---- the stored configuration ----
  // The committed configuration version; false when it cannot be read.
  virtual bool getCVN(std::uint64_t* cvn) = 0;
  // The version of the change applied and not yet committed (the
  // committed one when none is); false when it cannot be read.
  virtual bool getAppliedCVN(std::uint64_t* /*cvn*/) { return false; }
  // The whole configuration; false when there is none.
  virtual bool getConfig(std::vector<std::uint8_t>* config) = 0;
  // Applies a received configuration or deltas with the vote so far (0 in
  // the phase that applies, the final vote afterwards); `save` keeps the
  // replaced configuration. Answers the vote: approve (1) or reject (3).
  virtual int applyUpd(std::uint32_t msgId, const std::vector<std::uint8_t>& data, int vote, bool save) = 0;

  // ---- code-level migration ----
  // This node's vote on a proposed active version: approve (1) when it can
  // run it, else reject (3). Without migration rules every proposal is
  // rejected.
  virtual int migrationVote(std::uint32_t /*proposedAVN*/) { return 3; }
  // The final vote on a proposal; `onMaster` when this node is master.
  virtual void migrationDecided(bool /*approved*/, std::uint32_t /*proposedAVN*/, bool /*onMaster*/) {}

  // ---- forwarded requests ----
  // Applies a request to the group or managed resource its handle names;
  // false when no target is known.
  virtual bool applyRequest(const RequestPayload& request, bool onMaster) = 0;

  // ---- work on the timer worker ----
  virtual void queueJoin(int delaySeconds) = 0;
  virtual void queueLeave(std::uint32_t code, int delaySeconds) = 0;
  virtual void queueSendAllRequests() = 0;

  // ---- the system log (template index, node numbers) ----
  virtual void logTemplate(int index, std::uint32_t a, std::uint32_t b) = 0;
};
