/*
 * Lets the peer-group logic act on the daemon without knowing its objects. Plain queries and state
 * changes go to core_, configuration work goes to the global update controller, and decisions
 * about versions, migration and mastership go to optional hooks. Where a hook or a global may be
 * absent, the method has a fallback: a default answer, a fixed code or no action. Joins, leaves
 * and similar delayed steps are not run here but queued as work blocks on a timer thread.
 * Forwarded requests are matched to a resource object by handle and applied there.
 */
#include "morvane/peer/CorePeerAdapter.h"

#include "morvane/config/ControlClassSettings.h"
#include "morvane/core/ControlClassPort.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/peer/GroupProvider.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/SysLog.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"
#include "morvane/shell/ZENORMigration.h"
#include "moxa_base/CTraceManager.h"

namespace {
constexpr char kRevision[] = "1.1";
constexpr std::uint32_t kTpAdapter = 1740;

// Shared by the whole process and not by one adapter. It is atomic so that setClusterQuorumBit can
// load it while another thread installs a sink.
std::atomic<CorePeerAdapter::ClusterQuorumBitSink> gQuorumBitSink{nullptr};

void trace(const char* what) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpAdapter, "peer group: %s", what);
}

// Work is dropped silently when the controller, the timer thread or a free work block is missing,
// so callers must not count on it being run. The delay travels inside the block, which is why
// scheduleWork gets no time. The meaning of parm2 depends on the reason; for a leave it is the
// leave code.
void queueTimerWork(ZENOR* core, int reason, std::uint32_t seconds, std::int32_t parm2) {
  if (gpUpdCtl == nullptr || gpTimerWorkerThread == nullptr) return;
  WorkBlock* w = gpUpdCtl->newResWork(core, reason);
  if (w == nullptr) return;
  w->parm.ms = seconds;
  w->parm2.i = parm2;
  gpTimerWorkerThread->scheduleWork(w, false);
}
}  // namespace

std::uint32_t CorePeerAdapter::myNodeNum() { return core_->getMyNodeNum(); }
// Before the migration object exists the built-in version stands in, so callers get a usable
// number at any time.
std::uint32_t CorePeerAdapter::installedVersion() {
  return gpZENORMigration != nullptr ? gpZENORMigration->getZENORInstallVersionNum()
                                     : ZENORMigration::kBuiltInVersion;
}
std::uint32_t CorePeerAdapter::activeVersion() { return gActiveZENOR_VN.load(); }
void CorePeerAdapter::setActiveVersion(std::uint32_t avn) { gActiveZENOR_VN.store(avn); }
bool CorePeerAdapter::isJoined() { return core_->isJoined(); }
void CorePeerAdapter::setJoined(bool v) { core_->setJoined(v); }
bool CorePeerAdapter::isMaster() { return core_->isMaster(); }
void CorePeerAdapter::setMaster(bool v) { core_->setMaster(v); }
bool CorePeerAdapter::isInConfig() { return core_->isInConfig(); }
void CorePeerAdapter::setInConfig(bool v) { core_->setInConfig(v); }
bool CorePeerAdapter::inSession() { return core_->getInSession(); }
void CorePeerAdapter::setDisconnect() { core_->setDisconnect(true); }
// The version is kept twice, here and in the core, so both copies must be written together.
void CorePeerAdapter::setOurCVN(std::uint64_t cvn) {
  ourCvn_.store(cvn);
  core_->setOurCVN(cvn);
}
int CorePeerAdapter::quorumCt() { return core_->getQuorumCt(); }
void CorePeerAdapter::setInConfigQuorum(bool v) {
  // The old value is read before the write so that only the change from false to true counts. A
  // repeated true does not call masterInConfig again.
  const bool was = core_->isInConfigQuorum();
  core_->setInConfigQuorum(v);
  // The master's own updates wait without the quorum; they go out when it
  // is back (a member rejoined).
  if (v && !was && core_->isMaster() && core_->isInConfig()) masterInConfig();
}

void CorePeerAdapter::setMasterNode(std::uint32_t nodeNum) {
  core_->setMasterNodeNum(nodeNum);
  // Zero is stored as a number but has no node to look up, so the master ID and name in the core
  // keep their last values. The same happens for an unknown node or a pseudo node.
  if (nodeNum == 0) return;
  if (Node* n = core_->nodeNum2nodeObj(nodeNum); n != nullptr && !n->getPseudoNode()) {
    core_->setMasterID(n->getNodeID());
    if (const char* name = n->getName(true); name != nullptr) core_->setMasterName(name);
  }
}

std::uint32_t CorePeerAdapter::masterNodeNum() { return core_->getMasterNodeNum(); }
void CorePeerAdapter::setItsTime(const std::string& text) { core_->setItsTime(text.c_str()); }
void CorePeerAdapter::setMixedEndianness() { core_->setMixedEndianness(); }
void CorePeerAdapter::postStatus() { ::postStatus(); }
void CorePeerAdapter::setClusterQuorumBitSink(ClusterQuorumBitSink sink) { gQuorumBitSink.store(sink); }

void CorePeerAdapter::setClusterQuorumBit(bool inConfigQuorum) {
  // An installed sink replaces the control-class write entirely; the pointer is loaded once, so
  // the one tested is the one called.
  if (ClusterQuorumBitSink sink = gQuorumBitSink.load()) {
    sink(inConfigQuorum);
    return;
  }
  // Only this bit: the engine's bits of the word stay as they are.
  if (ControlClassPort* port = controlClassPort())
    port->updateClusterStateBits(kClusterStateConfigQuorum, inConfigQuorum ? kClusterStateConfigQuorum : 0);
  else
    trace("cluster state quorum bit (no control class yet)");
}

void CorePeerAdapter::membershipChanged(bool, bool join) {
  // The master's start-up timer and configuration quorum follow joins.
  const bool master = core_->isMaster();
  // Joins matter to the core on the master alone; this runs before the takeover logic below.
  if (join && master) core_->nodeJoin();
  // engineMaster_ holds the mastership seen at the last call, and the exchange reads and updates
  // it in one step. If two calls in a row find this node master, the second gets true back, so
  // neither the takeover nor the masterChanged hook runs twice.
  const bool wasMaster = engineMaster_.exchange(master);
  // A member that takes over from a master that left enters the cluster as
  // master, so that it holds the stored configuration the engine needs.
  if (!join && master && !wasMaster) core_->tookOverAsMaster();
  // The engine runs on the master only: started when this node becomes
  // master, stopped when another takes over or this node leaves.
  if (wasMaster != master && hooks_.masterChanged) hooks_.masterChanged(master);
}

// Without a hook joins are not held.
bool CorePeerAdapter::joinsHeld() { return hooks_.joinsHeld && hooks_.joinsHeld(); }

void CorePeerAdapter::masterInConfig() {
  if (hooks_.masterInConfig) hooks_.masterInConfig();
}

int CorePeerAdapter::migrationVote(std::uint32_t proposedAVN) {
  // With no hook installed, the base class answers, so a vote is returned in either case.
  return hooks_.migrationVote ? hooks_.migrationVote(proposedAVN) : PeerCore::migrationVote(proposedAVN);
}

void CorePeerAdapter::migrationDecided(bool approved, std::uint32_t proposedAVN, bool onMaster) {
  if (hooks_.migrationDecided) hooks_.migrationDecided(approved, proposedAVN, onMaster);
}

void CorePeerAdapter::createCmdThread() { core_->createCmdThread(); }
void CorePeerAdapter::initRccp() { core_->initRccp(); }

void CorePeerAdapter::withNode(std::uint32_t nodeNum, const std::function<void(Node*)>& use) {
  // A known node is used directly and the method ends here; the code below is for numbers the core
  // has no object for.
  if (Node* n = core_->nodeNum2nodeObj(nodeNum)) return use(n);
  Node* pseudo = Node::makePseudoNode(nodeNum);
  // Registering makes later lookups by number return this pseudo node. Register refuses if another
  // object already holds the number; the pseudo node then still serves this one call.
  if (GroupProvider* p = provider_.load()) p->Register(pseudo, nodeNum);
  use(pseudo);
  // Gives up this method's own reference after the callback, so code in the callback must not keep
  // the bare pointer beyond its return.
  pseudo->decRef(false);
}

void CorePeerAdapter::setProvider(std::uint32_t nodeNum, bool v) {
  withNode(nodeNum, [&](Node* n) {
    // Registration happens only when the node becomes a provider; clearing the flag leaves the
    // entry in place. For a pseudo node withNode has registered the same object already, and
    // Register accepts that repeat.
    if (GroupProvider* p = provider_.load(); p != nullptr && v) p->Register(n, nodeNum);
    n->setProvider(v);
  });
}

void CorePeerAdapter::setJoining(bool v) {
  if (Node* self = core_->getSelf()) self->setJoining(v);
}

void CorePeerAdapter::setLeaveCode(std::uint32_t nodeNum, std::uint32_t leave, std::uint32_t reason) {
  withNode(nodeNum, [&](Node* n) { n->setLeaveCode(leave, reason); });
}

void CorePeerAdapter::setSynchError(std::uint32_t nodeNum, bool v) {
  withNode(nodeNum, [&](Node* n) { n->setSynchError(v); });
}
void CorePeerAdapter::setNodeIVN(std::uint32_t nodeNum, std::uint32_t ivn) {
  withNode(nodeNum, [&](Node* n) { n->set_ZENOR_IVN(ivn); });
}

int CorePeerAdapter::verifyJoinVersion(bool haveGroupState, std::uint32_t groupAVN, std::string* detail) {
  // Without a hook the result is 0 and detail is left as it was.
  return hooks_.verifyJoinVersion ? hooks_.verifyJoinVersion(haveGroupState, groupAVN, detail) : 0;
}

bool CorePeerAdapter::isCompatible(std::uint32_t avn) {
  return hooks_.isCompatible ? hooks_.isCompatible(avn) : PeerCore::isCompatible(avn);
}

std::string CorePeerAdapter::installedVersionText() {
  return gpZENORMigration != nullptr ? gpZENORMigration->getZENOR_IVN_STR()
                                     : PeerCore::installedVersionText();
}

void CorePeerAdapter::logTemplateText(int index, const std::string& detail) {
  // The length includes the terminating null character: a detail of "abc" is passed with length 4.
  log_sysmsg(index, __FILE__, __LINE__, kRevision, 1, detail.c_str(), static_cast<int>(detail.size()) + 1,
             nullptr);
}

void CorePeerAdapter::holdStartupTimer(bool hold) {
  if (hold)
    core_->holdStartupTimer();
  else
    core_->releaseStartupTimer();
}

int CorePeerAdapter::startupQuorumCt() { return core_->getStartupQuorumCt(); }
void CorePeerAdapter::cancelStartupTimer() { core_->cancelStartupTimer(); }
std::uint32_t CorePeerAdapter::opFlagsInRegistry() { return gOpFlagsInRegistry.load(); }

void CorePeerAdapter::queueEnterClusterPeer() {
  // This work goes to the engine's timer thread and not to the one queueTimerWork uses, so its
  // guard tests a different global.
  if (gpUpdCtl == nullptr || gpEngineTimerWorkerThread == nullptr) return;
  if (WorkBlock* w = gpUpdCtl->newResWork(core_, ZENOR::kWorkEnterClusterPeer))
    gpEngineTimerWorkerThread->scheduleWork(w, false);
}

bool CorePeerAdapter::nodeKnown(std::uint64_t nodeId) { return core_->findNodeByID(&nodeId) != nullptr; }

bool CorePeerAdapter::getCVN(std::uint64_t* cvn) {
  *cvn = 0;
  // Without a controller nothing is stored: version 0.
  return gpUpdCtl == nullptr || gpUpdCtl->getCommittedCVN(cvn);
}

bool CorePeerAdapter::getAppliedCVN(std::uint64_t* cvn) {
  // Unlike getCVN, a missing controller is a failure here, and *cvn is then not written.
  return gpUpdCtl != nullptr && gpUpdCtl->getAppliedCVN(cvn);
}

bool CorePeerAdapter::getConfigDigest(std::uint64_t* digest, bool applied) {
  return gpUpdCtl != nullptr && gpUpdCtl->getConfigDigest(digest, applied);
}

bool CorePeerAdapter::getConfig(std::vector<std::uint8_t>* config) {
  if (gpUpdCtl != nullptr && gpUpdCtl->getConfig(config)) return true;
  trace("no configuration to send");
  return false;
}

int CorePeerAdapter::applyUpd(std::uint32_t msgId, const std::vector<std::uint8_t>& data, int vote,
                              bool save) {
  if (gpUpdCtl == nullptr) {
    trace("configuration not applied (no update controller)");
    // The same return value is used whatever the vote or save flag, and the data is not looked at.
    return 3;
  }
  return gpUpdCtl->applyUpd(msgId, data.data(), static_cast<std::uint32_t>(data.size()), vote, save);
}

bool CorePeerAdapter::applyRequest(const RequestPayload& request, bool onMaster) {
  // Groups are searched first, then managed resources, so a handle found in both lists would be
  // treated as a group. The flag is passed on to modifyRequest.
  ResBase* target = core_->findRsrcByRH(LISTRG, &request.handle, true);
  bool group = target != nullptr;
  if (target == nullptr) target = core_->findRsrcByRH(LISTMGDRSRC, &request.handle, true);
  if (target == nullptr && !onMaster) {
    // A node that has not built the object keeps its requests on a
    // placeholder of that handle, which the object takes over once made.
    target = core_->findRsrcByRH(LISTTEMPRSRC, &request.handle, true);
    if (target == nullptr) {
      auto* placeholder = new ResBase();
      placeholder->setRsrcHndl(&request.handle);
      // Pairs with the decRef at the end of the method, which runs for a found target and a new
      // placeholder alike. The placeholder must stay alive in the list after this call.
      placeholder->upRef(false, false);
      core_->enqueue(LISTTEMPRSRC, placeholder);
      target = placeholder;
    }
    // What the placeholder stands for is not known yet, so its requests are handled the way a
    // group's are.
    group = true;
  }
  if (target == nullptr) {
    // Neither a group nor a managed resource: the request has nowhere to go.
    trace("forwarded request for an unknown resource");
    // This can be reached on the master alone, since the other nodes end up with a placeholder.
    return false;
  }
  AppliedRequest applied = target->modifyRequest(request, onMaster, group);
  // The master's engine takes what the request changed.
  target->queueRequestChanges(RequestList(applied.changes.begin(), applied.changes.end()));
  target->decRef(false);
  return true;
}

void CorePeerAdapter::queueJoin(int delaySeconds) {
  queueTimerWork(core_, ZENOR::kWorkJoin, static_cast<std::uint32_t>(delaySeconds), 0);
}
void CorePeerAdapter::queueLeave(std::uint32_t code, int delaySeconds) {
  // The leave code is carried in the signed parm2 field, hence the cast.
  queueTimerWork(core_, ZENOR::kWorkLeave, static_cast<std::uint32_t>(delaySeconds),
                 static_cast<std::int32_t>(code));
}
void CorePeerAdapter::queueSendAllRequests() { queueTimerWork(core_, ZENOR::kWorkSendAllRequests, 0, 1); }

void CorePeerAdapter::logTemplate(int index, std::uint32_t a, std::uint32_t b) {
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 1, kTpAdapter, "peer group: system-log template %d, nodes %u %u", index, a,
                         b);
  // Each value is preceded by its type marker and kSysMsgEnd closes the list; without the end
  // marker the reader of the arguments would not know where to stop.
  log_sysmsg2(index, __FILE__, __LINE__, kRevision, 1, kSysMsgInt, static_cast<int>(a), kSysMsgInt,
              static_cast<int>(b), kSysMsgEnd);
}
