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
#include "morvane/shell/ZENORMigration.h"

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
  // A digest of the committed configuration (`applied`: of the one the
  // applied change makes once committed). Two stores at one version whose
  // contents differ (each side of a split committed its own change) have
  // different digests; false when none can be read (the join then goes by
  // versions alone).
  virtual bool getConfigDigest(std::uint64_t* /*digest*/, bool /*applied*/) { return false; }
  // The whole configuration; false when there is none.
  virtual bool getConfig(std::vector<std::uint8_t>* config) = 0;
  // Applies a received configuration or deltas with the vote so far (0 in
  // the phase that applies, the final vote afterwards); `save` keeps the
  // replaced configuration. Answers the vote: approve (1) or reject (3).
  virtual int applyUpd(std::uint32_t msgId, const std::vector<std::uint8_t>& data, int vote, bool save) = 0;

  // ---- the update controller ----
  // Whether joins are held off: this node's controller is committing a
  // change alone and announces it by a state proposal. A member refuses a
  // join meanwhile (the joiner tries again), so no joiner takes a
  // configuration that changes under it.
  virtual bool joinsHeld() { return false; }
  // The group entered configuration with this node as master: an internal
  // update held back until then is sent now.
  virtual void masterInConfig() {}

  // ---- code levels at a join and at a state change ----
  // A node not joined yet takes its active version from its registry and
  // the group's state value (`haveGroupState`: there is one). 0: it may
  // join (the version is taken); otherwise the system-log template it
  // writes with `detail` before it ends without restart. Without rules
  // every join may go on and the active version stays.
  virtual int verifyJoinVersion(bool /*haveGroupState*/, std::uint32_t /*groupAVN*/,
                                std::string* /*detail*/) {
    return 0;
  }
  // Whether this node can run `avn` as the group's active version.
  virtual bool isCompatible(std::uint32_t avn) { return avn <= installedVersion(); }
  virtual std::string installedVersionText() { return ZENORMigration::versionText(installedVersion()); }
  // The active version differs from the installed one (or no longer).
  virtual void setMixVersions(bool /*v*/) {}
  // A system-log template with a text detail.
  virtual void logTemplateText(int /*index*/, const std::string& /*detail*/) {}

  // ---- the master's start-up ----
  // The start-up timer is pushed back and held while a join runs (true),
  // and released at its end (false).
  virtual void holdStartupTimer(bool /*hold*/) {}
  // Members needed before the master loads the configuration.
  virtual int startupQuorumCt() { return 1; }
  // Below start-up quorum after a leave: the timer that has not fired goes.
  virtual void cancelStartupTimer() {}
  // The control class's operational flags as stored (bit 0x40: members
  // build their objects from the commits too).
  virtual std::uint32_t opFlagsInRegistry() { return 0; }
  // A member that has just joined such a group enters the cluster as a
  // peer (work item 17 on the engine timer worker).
  virtual void queueEnterClusterPeer() {}

  // ---- code-level migration ----
  // This node's vote on a proposed active version: approve (1) when it can
  // run it, else reject (3). Without migration rules every proposal is
  // rejected.
  virtual int migrationVote(std::uint32_t /*proposedAVN*/) { return 3; }
  // The final vote on a proposal; `onMaster` when this node is master.
  virtual void migrationDecided(bool /*approved*/, std::uint32_t /*proposedAVN*/, bool /*onMaster*/) {}

  // ---- forwarded requests ----
  // Whether a node of that 64-bit id is known (the node ids a request
  // names are checked as a local request's are).
  virtual bool nodeKnown(std::uint64_t /*nodeId*/) { return true; }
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
