// A node of the peer domain: its number, 64-bit id, name, whether it is up
// for the object model, whether its recovery daemon is a member of the peer
// group, its exclusion flags and its usability state, and the fixed
// resources on it (RESOURCES).
//
// Two counters shared by all nodes count the nodes that are up
// (getSubscriberCt) and those whose daemon is a peer-group provider
// (getProviderCt). Each node contributes at most one unit to each: a join
// of a node that is already up, or a leave of one that is not, changes no
// counter, so joins and leaves on any threads keep both exact.
//
// Names are owned copies of any length; the core object keeps its own
// copies of the local node's and the master's names.
//
// Locks: its_Lock guards the state change, the join-in-progress flag and
// the usability state; itsLock the exclusion flags. Engine reports are
// queued after the locks are released.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "morvane/objects/ResBase.h"

class Equivalency;
class UpdObj;

class Node : public ResBase {
 public:
  // A node with no name (the bare form; state UNKNOWN).
  Node(std::uint32_t nodeNum, std::uint64_t nodeId);
  // A real node: `up` gives NODE_UP, else NODE_DOWN. Takes the place of a
  // pseudo node of the same number in LISTNODE (the pseudo node is marked
  // and released) and records the master's id and name when the number is
  // the master's. Throws RMOperError when the name cannot be copied.
  Node(const char* name, std::uint32_t nodeNum, std::uint64_t nodeId, const qn_resource_handle* handle,
       bool up, std::uint32_t usability);
  // A pseudo node, which only holds a node number until its node is known.
  // The caller holds a reference on it (decRef when done with it): the
  // node's own object may take its place on another thread at any time.
  static Node* makePseudoNode(std::uint32_t nodeNum);
  ~Node() override;

  std::uint32_t getNodeNum() const { return its_NodeNum.load(); }
  void setNodeNum(std::uint32_t n) { its_NodeNum.store(n); }
  std::uint64_t getNodeID() const { return its_NodeID.load(); }
  void setNodeID(std::uint64_t id) { its_NodeID.store(id); }
  node_state_t getState() const { return its_State.load(); }
  void setState(node_state_t s) { its_State.store(s); }
  bool getNodeDeletion() const { return its_NodeDeletion.load(); }
  void setNodeDeletion(bool v) { its_NodeDeletion.store(v); }
  bool getPseudoNode() const { return its_PseudoNode.load(); }
  void setPseudoNode(bool v) { its_PseudoNode.store(v); }
  bool getItsRemoved() const { return its_Removed.load(); }
  void setItsRemoved(bool v) { its_Removed.store(v); }

  // Up for the object model: counted once until the next leave.
  void nodeJoin();
  // Down: uncounted once; the engine learns of it again on every call for
  // a node it knows.
  void nodeLeave();
  bool isSubscriber() const { return its_Joined.load(); }
  void setJoining(bool v);
  // False: no join is in progress and its_Lock stays held until
  // allowJoin() on the same thread. True: a join is in progress (no lock).
  bool preventJoin() QN_TRY_ACQUIRE(false, its_Lock);
  void allowJoin() QN_RELEASE(its_Lock);
  void setProvider(bool v);
  bool isProvider() const { return its_Provider.load(); }
  void setExcluded(bool value, bool forced);
  bool checkExcluded(bool forcedOnly);
  bool getExcluded();
  // The exclusion the engine was last told (the engine work's copy).
  bool getReportedExcluded() {
    itsLock.lock();
    const bool r = its_ReportedExcluded;
    itsLock.unlock();
    return r;
  }
  void setReportedExcluded(bool v) {
    itsLock.lock();
    its_ReportedExcluded = v;
    itsLock.unlock();
  }
  void setLeaveCode(std::uint32_t leave, std::uint32_t reason);
  // Its daemon reported a failed configuration synchronisation (cleared
  // when it joins again).
  void setSynchError(bool v) { its_SynchError.store(v); }
  bool getSynchError() const { return its_SynchError.load(); }
  void updateOpUsabilityState(std::uint32_t value);
  std::uint32_t getOpUsabilityState();
  std::uint32_t getOldOpUsabilityState();
  // The engine bridge ran the queued usability report: a change may queue
  // the next one; `reported` becomes the old (last reported) value.
  void usabilityReportDone(std::uint32_t reported);
  void ConfigRMHasSeenNodeDown();
  struct timespec getConfigRMHasSeenNodeDown();

  static int getSubscriberCt() { return sNodeCount.load(); }
  static int getProviderCt() { return sProviderCount.load(); }

  const char* getClassName(bool) override { return kClassName; }
  static constexpr char kClassName[] = "Quor.PeerNode";

  // ---- registry updates of the node's membership ----
  // The node joined (CHG_ADD) or left the cluster, `pRes` the peer-node
  // equivalency concerned (or null): an internal update, begun and run on
  // the calling thread (doTarnBgn).
  void TarnUpd(chgd_t chg, Equivalency* pRes);
  // The same on the timer worker (at once without one), holding a
  // reference on `pRes` until it ran: the session's callbacks must not
  // wait for an update's turn.
  void scheduleTarnUpd(chgd_t chg, Equivalency* pRes);
  static constexpr int NODE_WORK_TARN_UPD = 1;  // parm.i chgd_t, parm2.vp Equivalency*
  void doWork(WorkBlock* work) override;
  void dropWork(WorkBlock* work) override;
  // A monitored rename: a node the engine knows takes the new name.
  void TarnUpd(chgd_t chg, const char* pName);
  // The work of the update once begun (`RC` its begin's answer).
  void doTarnBgn(int RC, UpdObj* update, chgd_t chg, Equivalency* pChgObj);
  // A node joined: a member of the default equivalency when accepted.
  void ResDef();
  // A node left: its resources, memberships, allowed and excluded lists
  // and targets are undefined or rewritten, then the node goes.
  bool ResUnDef(bool Repl);

  void getTrees(TreeList& trees, ResBase* pRes) override;
  bool hasPtr(ObjChg_t type, bool locked) override;

 protected:
  bool keepsList(ObjChg_t type) const override;

 private:
  void queueEngine(int selector, bool parmTrue);
  // The units this node holds in the two counters go to `into` (a real
  // node taking a pseudo node's place), or are dropped (null: the node
  // goes). A unit `into` holds already is not counted twice.
  void handOverCounts(Node* into);

  static std::atomic<int> sNodeCount;
  static std::atomic<int> sProviderCount;

  std::atomic<std::uint32_t> its_NodeNum;
  std::atomic<std::uint64_t> its_NodeID;
  std::atomic<node_state_t> its_State{NODE_UNKNOWN};
  std::atomic<bool> its_NodeDeletion{false};
  std::atomic<bool> its_PseudoNode{false};
  std::atomic<bool> its_Removed{false};
  std::atomic<bool> its_Joined{false};
  std::atomic<bool> its_Provider{false};
  std::atomic<bool> its_Suspended{false};
  std::atomic<bool> its_SynchError{false};
  bool its_Counted QN_GUARDED_BY(its_Lock) = false;
  bool its_JoinInProgress QN_GUARDED_BY(its_Lock) = false;
  std::uint32_t its_OpUsabilityState QN_GUARDED_BY(its_Lock) = 1;
  std::uint32_t its_OldOpUsabilityState QN_GUARDED_BY(its_Lock) = 0;
  bool its_UsabilityWork QN_GUARDED_BY(its_Lock) = false;
  struct timespec its_SeenDown QN_GUARDED_BY(its_Lock) = {0, 0};
  std::uint32_t its_leave QN_GUARDED_BY(its_Lock) = 0;
  std::uint32_t its_reason QN_GUARDED_BY(its_Lock) = 0;

  Ixo_Mutex itsLock;
  bool its_Excluded QN_GUARDED_BY(itsLock) = false;
  bool its_ForcedExclude QN_GUARDED_BY(itsLock) = false;
  bool its_ReportedExcluded QN_GUARDED_BY(itsLock) = false;
};
