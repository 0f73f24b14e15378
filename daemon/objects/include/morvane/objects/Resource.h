// A managed resource: a resource of another resource manager whose state the
// daemon watches and drives, a constituent of a floating or concurrent
// resource, or the companion resource that stands for a group inside an
// outer group (daemon-internal).
//
// Validity: the resource is valid while its own invalid count is 0, and it
// passes only the edges between valid and invalid to its group, one unit at
// a time. With preliminary counting the edges are held back until
// noLongerPreliminaryCnt, which tells the group once.
//
// States: setState/setMoveState store what the resource manager reports,
// settle the action bookkeeping the state ends and queue at most one pending
// report of each kind for the rules engine (the engine reads the current
// state when it runs the report, so repeated changes collapse into one).
//
// Locks: its_Lock guards the states, flags, counters and lists. The group's
// counters are changed while the resource's lock is held (resource, then
// group, then root). Engine queue calls are made after the lock is released,
// except the quorum and health reports (queued with the lock held, the queue
// is told so). Time-outs of other resources are cancelled with no resource
// lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/classes/MoveState.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/ResBase.h"
#include "moxa_rmf/rm_constants.h"
#include "qn/clock.h"

class ManagedRelationship;
class Node;
class ObjectCore;
class UpdObj;

// How a resource is placed: on one node (fixed), on one of several
// (floating), on several at once (concurrent); a group's companion resource
// is none of these.
enum ResourceType : std::uint32_t {
  RSRC_FIXED = 0,
  RSRC_FLOATING = 1,
  RSRC_CONCURRENT = 2,
  RSRC_GROUP_COMPANION = 3,
};

// The kinds of resource time-outs.
enum RESOURCE_TO : std::int32_t {
  RESOURCE_TO_NONE = 0,
  MAXIMUM_TO = 1,
  ONLINE_TO = 2,
  PENDING_TO = 3,
  OFFLINE_TO = 4,
  NODE_SUSPEND_TO = 5,
  RESET_TO = 6,
  RETURN_ACTION_TO = 7,
  CLEANUP_TO = 8,
};

// The work reasons of a resource's own work items.
enum ResourceWork : std::int32_t {
  RSRC_WORK_REGISTER_CONSTITUENTS = 0,  // no parameters
  RSRC_WORK_REQUEST_UPDATE = 2,         // ResBase::kWorkEngineSelection (parm.vp the selection)
  RSRC_WORK_REPORTED_STATE = 3,         // parm.s engine state, parm2.ms packed move state
  RSRC_WORK_TARN_EQUIVALENCY = 4,       // parm.i chgd_t, parm2.vp Equivalency* (one reference held)
  RSRC_WORK_TARN_RESOURCE = 5,          // parm.i chgd_t, parm2.vp Resource* (one reference held)
  RSRC_WORK_TARN_TEXT = 6,              // parm.i chgd_t, parm2.vp a copy of the text (freed by the item)
  RSRC_WORK_CANCEL_TIMEOUTS = 7,        // parm.i, parm2.i, parm3.i: RESOURCE_TO kinds
};

// The selection of a floating or concurrent resource's constituents: the
// low and high 16 bits of its handle's header word, then its four ids.
inline constexpr char kConstituentSelection[] =
    "AggregateResource==\"0x%4.4lx 0x%4.4lx 0x%8.8lx 0x%8.8lx 0x%8.8lx 0x%8.8lx\"";

class Equivalency;

// What a managed resource's control point (the managed-resource class
// control point's per-resource part) is told about its resource.
class ResourceRcpLink {
 public:
  // The resource it stands for; null: the resource is gone or no longer
  // managed, and the control point must not reach it again.
  virtual void setpRsrc(Resource* resource) = 0;

 protected:
  virtual ~ResourceRcpLink() = default;
};

// The registry updates of a resource's monitoring attributes (built by the
// configuration code, which installs itself with setResourceUpdater). Runs
// on the timer worker; the objects named stay live for the call.
class ResourceUpdater {
 public:
  virtual void update(Resource* r, chgd_t verb, Equivalency* equivalency) = 0;
  virtual void update(Resource* r, chgd_t verb, Resource* other) = 0;
  virtual void update(Resource* r, chgd_t verb, const char* text) = 0;

 protected:
  virtual ~ResourceUpdater() = default;
};
// Null: the updates are traced and dropped.
void setResourceUpdater(ResourceUpdater* updater);
ResourceUpdater* resourceUpdater();

// Resource-based operational quorum states and the health states.
inline constexpr std::uint32_t RBOQ_UNKNOWN = 65535;
inline constexpr std::uint32_t kHealthNotApplicable = 32;
inline constexpr std::uint32_t kHealthInProgress = 33;
// The shortest registration time-out, in seconds.
inline constexpr std::uint32_t kMinRegistrationTO = 30;

// The keeper of the resources' running time-outs (the carrying out of
// actions installs it; without one no time-out runs). cancel() may be called
// with the resource's lock held (`locked`) and must not take it then.
class ResourceTimeOuts {
 public:
  virtual bool cancel(Resource* res, RESOURCE_TO kind, bool locked) = 0;
  // A running time-out of that kind runs its whole length again from now;
  // none running: nothing. Never takes the resource's lock.
  virtual void restart(Resource* /*res*/, RESOURCE_TO /*kind*/) {}

 protected:
  virtual ~ResourceTimeOuts() = default;
};
void setResourceTimeOuts(ResourceTimeOuts* keeper);
ResourceTimeOuts* resourceTimeOuts();

class Resource : public ResBase {
 public:
  explicit Resource(std::uint32_t type = RSRC_FIXED, bool preliminary = false);
  ~Resource() override;

  std::uint32_t getType() const { return its_ResType.load(); }
  std::uint32_t getType(bool) const { return getType(); }
  // A floating or concurrent resource that is registered and not a true
  // aggregate (policy without SELPOL_TRUE_AGGREGATE) is reported through
  // its constituents only; the first time, for a class with aggregates,
  // the registration of its constituents is queued on the timer worker and
  // the resource stays invalid (one unit) until its first constituent
  // comes. That unit is taken once: the first constituent takes it away
  // and the last one leaving brings it back (member counting), so a
  // registration that fails leaves it as it is, and the retry that a later
  // setType or setRegistered(true) makes takes no second one.
  void setType(std::uint32_t type);
  // Waits, at most `bound`, while the registration of the constituents
  // that setType queued has not run; true when none is pending (any more).
  // A command that made this resource a member of a running group waits
  // here before it hands the group's tree back to the rules engine: until
  // the first constituent comes the resource, and with it the tree, is
  // invalid, and an invalid tree leaves the engine, which then knows
  // nothing of where the group's resources run.
  bool awaitConstituents(qn::Duration bound);
  bool isMgdRes() const { return its_MgdRes.load(); }
  void setMgdRes(bool v) { its_MgdRes.store(v); }
  // The nested group this resource stands for, or null.
  RG* RsrcToRG() const { return its_RsrcToRG.load(); }
  void setRsrcToRG(RG* group) { its_RsrcToRG.store(group); }
  Node* getNode() const { return its_pNode.load(); }
  void setNode(Node* node) { its_pNode.store(node); }
  // Attaches the class: the move states it supports and its support
  // entries (see setpClsInfo).
  void setClassInfo(ClassInfo* info);
  ClassInfo* getClassInfo() override { return its_pClass.load(); }
  // The class's id (the handle's without class information).
  std::uint32_t getClassId() override;
  // The class's name, or "Unknown" without class information.
  char* getClassName() override;
  const char* getClassName(bool constant) override;
  // Whether state changes of this resource are reported to the engine (a
  // floating or concurrent resource reports through its constituents).
  void setReport(bool v);

  // ---- validity ----
  // The group learns of the edge 0 -> 1 unless `quiet` or preliminary.
  void incInvalidCnt(bool locked, bool quiet);
  // The group learns of the edge 1 -> 0 unless preliminary.
  void decInvalidCnt(bool locked);
  // The virtual forms: n single steps, never quiet.
  void incInvalidCnt(int n, bool locked) override;
  void decInvalidCnt(int n, bool locked) override;
  void noLongerPreliminaryCnt(bool locked);
  // Puts the resource in `group` (null: in none) and its tree `root`, and
  // moves the unit it gives a group while invalid (none while it counts
  // preliminarily) from the group it had to the new one, under its lock:
  // an invalid edge taken before the resource had its group (a
  // registration that answers first) is then taken back from the group
  // that holds it, never from one that never had it.
  void enterGroup(RG* group, Root* root);
  int getInvalidCt() override { return its_InvalidCt.load(); }
  int getPreliminaryInvalidCt() const { return its_PreliminaryInvalidCt.load(); }

  // ---- members ----
  // The first member (0 -> non-zero) makes the resource valid and tells its
  // equivalencies and relationships; the last (-> 0) makes it invalid.
  void incMembCnt(int n, bool locked) override;
  bool decMembCnt(int n, bool locked) override;

  // ---- time-out values (seconds) ----
  void initTimeoutValues(std::uint32_t start, std::uint32_t monitorPeriod, std::uint32_t monitorTimeout,
                         std::uint32_t stop, std::uint32_t reset, std::uint32_t cleanup,
                         std::uint32_t runSync);
  void setOnlineTO(std::uint32_t s);
  void setOfflineTO(std::uint32_t s);
  void setResetTO(std::uint32_t s);
  void setCleanupTO(std::uint32_t s);
  void setRegistrationTO(std::uint32_t s) { itsRegistrationTimeOut.store(s); }
  // Never less than kMinRegistrationTO.
  std::uint32_t getRegistrationTO() const;
  struct TimeOuts {
    bool hasOnline, hasOffline, hasReset, hasCleanup;
    std::uint32_t online, pending, offline, reset, cleanup;
  };
  TimeOuts getTimeOuts();

  // ---- running time-outs ----
  // The carrying out of actions starts them and keeps them (ResourceTimeOuts);
  // a cancel answers true when a running time-out of that kind was stopped,
  // false when none runs or it has fired already. The caller may hold the
  // resource's lock.
  virtual bool cancelMaxTO() { return cancelRunningTO(MAXIMUM_TO); }
  virtual bool cancelOnlineTO() { return cancelRunningTO(ONLINE_TO); }
  virtual bool cancelPendingTO() { return cancelRunningTO(PENDING_TO); }
  virtual bool cancelOfflineTO() { return cancelRunningTO(OFFLINE_TO); }
  virtual bool cancelResetTO() { return cancelRunningTO(RESET_TO); }
  virtual bool cancelCleanupTO() { return cancelRunningTO(CLEANUP_TO); }
  bool cancelTimeOut(RESOURCE_TO kind);
  virtual void cancelALLTimeOuts();

  // ---- states ----
  // The manual bit is dropped; MIXED and values above INELIGIBLE are
  // refused (nothing changes).
  void setState(tarn_opstate_t state);
  // Without `noRecord` the engine's read is recorded as ReportedState.
  tarn_opstate_t getState(bool noRecord);
  tarn_opstate_t getResState() const { return its_ResState.load(); }
  void setMoveState(std::uint32_t packed, const qn_resource_handle* target);
  std::uint32_t getMoveState();
  zenor_movestate_t getFullMoveState();
  zenor_movestate_t getReportedMoveState();
  void setReportedState(tarn_opstate_t engineState, std::uint32_t packedMoveState, tarn_opstate_t newState);
  tarn_opstate_t getReportedState();
  // The state the engine was last given.
  tarn_opstate_t getEngineState();
  // The engine took `state`: it is now both the reported and the engine
  // state.
  void reportedToEngine(tarn_opstate_t state);
  // The engine took the move state `ms`.
  void moveStateReportedToEngine(const zenor_movestate_t& ms);
  // The engine bridge clears a report once it has run it.
  void stateReportDone();
  void moveStateReportDone();
  void setOpQuorumState(std::uint32_t value, bool store);
  std::uint32_t getOpQuorumState();
  void setHealthState(std::uint32_t value, bool store);
  std::uint32_t getHealthState();
  // The first registration of a floating or concurrent resource runs
  // setType again, which starts the registration of its constituents.
  void setRegistered(bool v);
  bool getReport();
  // The session or the resource's node is back: reporting resumes. When the
  // engine knows the resource and was last given another state than the
  // current one, the current one becomes the engine's and is answered in
  // `state` (true): the caller reports it. One step under the lock, so that
  // a state set meanwhile is either reported here or queued by setState.
  bool resumeReporting(tarn_opstate_t* state);
  bool getRegistered() const { return its_Registered.load(); }

  // Action bookkeeping (kept by the carrying out of actions).
  struct ActionFlags {
    bool onlineSent = false, offlineSent = false, resetSent = false, pendingTO = false, maximumTO = false,
         failedSent = false, priorReject = false, tarnResponse = false;
    std::uint32_t retries = 0, offlineRetries = 0, resetRetries = 0;
  };
  ActionFlags getActionFlags();
  void setActionFlags(const ActionFlags& f);
  // One read-modify-write of the flags under the resource's lock, for every
  // change that depends on what the flags hold: an answer on the session's
  // thread and a time-out on the timer worker change the same resource's
  // flags, and a read and a separate write would lose one of the changes.
  // `change` runs with the lock held: it only looks at and changes the
  // flags (no time-out, engine, port or other lock-taking call; anything
  // those need is decided inside and done after). Answers the flags as
  // `change` left them.
  template <class Change>
  ActionFlags updateActionFlags(Change&& change) {
    lock();
    change(its_Act);
    const ActionFlags after = its_Act;
    unlock();
    return after;
  }

  // ---- node lists and the cleanup list ----
  // The nodes with these ids (unknown ids skipped) become the node list
  // unless none is known. True only when the previous list had the same
  // length and differs at some position (the tree is then defined again).
  bool setNodeList(const std::vector<std::uint64_t>& nodeIds);
  void setMoveFromNodes(const std::vector<std::uint64_t>& nodeIds);
  std::uint32_t getNodeIDCnt();
  // Floating and concurrent resources only (FIXED: false, unchanged). True
  // when the list changed; the same handles in any order change nothing.
  bool setCleanupList(const std::vector<qn_resource_handle>& handles);
  // A changed attribute for the rules engine: the modification mark takes
  // `mask` and MODIFY_ATTRIBUTES work is queued for the resource (nothing is
  // queued without an engine queue).
  void attributesModified(long mask);
  std::vector<qn_resource_handle> getCleanupList();
  // The first resource of the cleanup list that is reported and whose move
  // state is not FAILED; handles that name no managed resource leave the
  // list on the way.
  Resource* getNextEligibleCleanupResource(ObjectCore* core);

  void setIPVersion(std::uint32_t v) { its_IPVersion = v; }
  // The container of a storage resource and its class name.
  void setContainer(const qn_resource_handle* container, const char* className);
  // The container of a floating or concurrent storage resource (a FIXED
  // resource: nothing). A storage resource without group whose definition
  // names none first joins the core's default (storage) group, as an
  // internal managed resource with policy ANY. Then only a handle whose
  // class `containerClass` (the class of the handle's class id) is a
  // storage class, and only the first one, is recorded, and the DependsOn
  // relationship to it is made later on the timer worker (a placeholder
  // relationship carries the item, ManagedRelationship::doWork). True when
  // the container was recorded.
  bool setContainerResource(const qn_resource_handle* container, const char* className,
                            const ClassInfo* containerClass);
  qn_resource_handle getContainerRH();
  // The Tarn client layer's link of this resource, made once by `make` and
  // destroyed with the resource by `destroy` (see ManagedResourceLink.h).
  void* tarnLink(void* (*make)(Resource*), void (*destroy)(void*));

  // Runs a work item of this resource on its worker (see ResourceWork);
  // other reasons do nothing.
  void doWork(WorkBlock* work) override;
  // An item of this resource that will not run (the resource is marked for
  // deletion) releases what its parameters hold.
  void dropWork(WorkBlock* work) override;

  // ---- registry updates of the monitoring attributes ----
  // Queue the update on the timer worker at once (reasons 4, 5, 6). The
  // equivalency and resource forms hold a reference on the named object
  // (null names nothing) until the item has run or been dropped; the
  // resource form does nothing but trace while this resource is marked and
  // unreferenced. The text form queues a copy of the text. Without a timer
  // worker the update is traced and dropped.
  void scheduleTarnUpd(chgd_t verb, Equivalency* equivalency);
  void scheduleTarnUpd(chgd_t verb, Resource* other);
  void scheduleTarnUpd(chgd_t verb, const char* text);
  // Run the update: through the installed ResourceUpdater when there is
  // one, else as an internal update begun and run here (doTarnBgn): a
  // change of the resource's membership in `equivalency`, of its aggregate
  // (`other`), the resource itself coming (CHG_ADD, no equivalency) or
  // going, or a monitored rename (`text`).
  void TarnUpd(chgd_t verb, Equivalency* equivalency);
  void TarnUpd(chgd_t verb, Resource* other);
  void TarnUpd(chgd_t verb, const char* text);
  // The work of an internal update once begun (`RC` its begin's answer):
  // the trees of what changed are gathered in the thread's Trees, the
  // change is applied, and with an update the trees are reported when it
  // ends. `Aggregate`: `pChgObj` is the aggregate named by the change.
  void doTarnBgn(int RC, UpdObj* update, chgd_t chg, ResBase* pChgObj, bool Aggregate);

  // ---- undefinition ----
  // Takes the resource out of the object model (see ObjChgUndef).
  bool objUnDef(bool recursing, del_t del);
  bool objUnDef(bool recursing) override { return objUnDef(recursing, DEL_NONE); }
  // A resource that disappeared from the monitored system.
  bool ResUnDef(bool Repl, del_t del);
  void ResDef(bool Repl);
  // Deletes a managed resource's registry entry and deletes or rewrites
  // the relationships that name it.
  cu_error_t* delfromReg(bool Repl, bool Tarn, del_t del, ResBasePtrList* SRel, ResBasePtrList* TRel);
  // Makes `pRes` this resource's aggregate (null: none).
  void ResSwitch(Resource* pRes);
  // Writes the member's new group name as "MemberOf" (its own command
  // update); a failure leaves the name changed here only.
  void chgRGName(const char* name);

  // ---- definition ----
  qn_resource_handle getMgdResHndl();
  std::uint32_t getInstances() const { return its_ResInstance.load(); }
  void setInstances(std::uint32_t v) { its_ResInstance.store(v); }
  // The group name of the definition ("" without one).
  std::string getRGName();
  void setRGName(const char* name);
  ResourceRcpLink* getpRcp();
  // With a handle: MgdResHndl becomes a copy and the object managed. The
  // control point is not told (see chgMgdRes).
  void setpRcp(ResourceRcpLink* rcp, const qn_resource_handle* handle);
  // Applies a changed definition: a new group name moves the resource to
  // `newGroup` (switchRG; both needed); a different instance, policy, or
  // triple of mandatory, ordering and recovery policy is stored (the
  // triple also given to the group a companion stands for). A resource in
  // error loses the mark and one invalid unit. When anything changed, the
  // tree of the resource's group is marked changed. True: something changed.
  bool changeRsrcObj(const qn_resource_handle* handle, const char* newGroupName, std::uint32_t instance,
                     std::uint32_t mandatory, std::uint32_t ordering, std::uint32_t recoveryPolicy,
                     RG* newGroup, ResSelPolicy policy);
  // Turns an internal placeholder into a managed resource (nothing for one
  // that is not internal): the managed handle (zero without one), the
  // managed-resource list, the control point (told its resource), the
  // attributes and the instance. True when it was turned.
  bool chgMgdRes(const qn_resource_handle* handle, std::uint32_t instance, std::uint32_t mandatory,
                 std::uint32_t ordering, std::uint32_t recoveryPolicy, ResSelPolicy policy,
                 ResourceRcpLink* controlPoint);
  // Turns a managed resource back into an internal placeholder (nothing for
  // an internal one): out of the managed-resource list, internal, and
  // without control point (which is told it has no resource any more).
  // True when it was turned.
  bool chgMgdRes();
  // Moves this group member to `group` with its validity: out of the old
  // group's members, the own invalid units (a nested group's) moved from
  // the old group to the new one, into the new group's members; both trees
  // marked changed. Nothing without a group now or a new one. A nested
  // group moved into another tree is refused (false): moving whole trees
  // is not built here.
  bool switchRG(RG* group);

  // ---- constituents ----
  bool getHasConstInfo() const { return its_HasConstInfo.load(); }
  void setHasConstInfo(bool v) { its_HasConstInfo.store(v); }
  // Registers for the events of the resources of `className` that match
  // `selection` on behalf of this resource (the Tarn client layer's
  // selection registration); true when every registration was made.
  virtual bool regConstituents(const char* selection, const char* className);

  // ---- default relationships ----
  // Called once, after the resource was made and entered in its group: a
  // member whose class's start sequence names this resource's class gets
  // an internal DependsOn relationship to this resource (one per naming
  // entry), and this resource one internal DependsOn relationship to all
  // members whose classes its own start sequence names (the resource
  // itself included). A relationship the core object refuses to make is
  // left out; the others are still made. Needs the core object.
  void mkDftStartAfter();

  // ---- support entries ----
  // One entry per support class of the resource's class: how many
  // qualifying targets of that class the resource's relationships of that
  // kind have. A resource is kept invalid (one unit) while an entry of the
  // kind last counted stands at 0; only the edges change its validity.
  struct SupportEntry {
    std::uint32_t count;
    std::uint32_t classId;
    Relationship rel;
  };
  // Attaches the class information and makes its support entries afresh,
  // each at 0 (no class: none). Validity is not changed here.
  void setpClsInfo(ClassInfo* cls);
  // One target of `rel` came (add) or went; without entries nothing
  // happens. Counts never fall below 0. Takes the resource's lock; the
  // target's lock is taken before it, never with it.
  void changeTarget(ManagedRelationship* rel, ResBase* target, bool add);
  // The same for every member of `rel`.
  void validRelationship(ManagedRelationship* rel, bool add);
  bool isSupported();
  std::vector<SupportEntry> getSupport();

  void getTrees(TreeList& trees, ResBase* pRes) override;
  bool hasPtr(ObjChg_t type, bool locked) override;

 protected:
  bool keepsList(ObjChg_t type) const override;
  // A copy of NODELIST leaves out nodes being removed from the cluster.
  bool copyKeeps(ObjChg_t type, ResBase* element) override;

 private:
  // Queues a report for this resource on the engine queue.
  void queueReport(int selector, bool locked, std::uint32_t parm);
  void cancelStateTimeOuts(tarn_opstate_t s) QN_REQUIRES(its_Lock);
  bool cancelRunningTO(RESOURCE_TO kind);
  // Counts the qualifying class ids of `targets` into the entries of kind
  // `kind` and applies the edge rule.
  void countSupport(Relationship kind, const std::vector<std::uint32_t>& classIds, bool add);
  void makeSupportEntries(ClassInfo* cls);
  void joinDefaultStorageGroup();
  void scheduleContainerRelationship(const qn_resource_handle& container);

  std::atomic<std::uint32_t> its_ResType;
  std::atomic<bool> its_MgdRes{false};
  std::atomic<RG*> its_RsrcToRG{nullptr};
  std::atomic<Node*> its_pNode{nullptr};
  std::atomic<ClassInfo*> its_pClass{nullptr};

  std::atomic<bool> its_UsePreliminaryCt;
  std::atomic<int> its_PreliminaryInvalidCt{0};

  std::atomic<tarn_opstate_t> its_ResState{TARN_OPSTATE_UNKNOWN};
  tarn_opstate_t ReportedState QN_GUARDED_BY(its_Lock) = TARN_OPSTATE_UNKNOWN;
  tarn_opstate_t PriorState QN_GUARDED_BY(its_Lock) = TARN_OPSTATE_UNKNOWN;
  tarn_opstate_t EngineState QN_GUARDED_BY(its_Lock) = TARN_OPSTATE_UNKNOWN;
  zenor_movestate_t ResMoveState QN_GUARDED_BY(its_Lock);
  zenor_movestate_t ReportedMoveState QN_GUARDED_BY(its_Lock);
  std::uint32_t ResBasedOpQuorumState QN_GUARDED_BY(its_Lock) = RBOQ_UNKNOWN;
  std::uint32_t ResHealthState QN_GUARDED_BY(its_Lock) = kHealthNotApplicable;
  bool its_StateWork QN_GUARDED_BY(its_Lock) = false;
  bool its_MoveStateWork QN_GUARDED_BY(its_Lock) = false;
  bool its_Report QN_GUARDED_BY(its_Lock) = true;
  ActionFlags its_Act QN_GUARDED_BY(its_Lock);
  std::atomic<bool> its_Registered{false};
  std::atomic<bool> its_HasConstInfo{false};
  // The unit that waits for the first constituent was taken (never again).
  std::atomic<bool> its_ConstUnitTaken{false};
  // The registration of the constituents is queued or running.
  void endConstituentRegistration();
  std::mutex its_ConstLock;
  std::condition_variable its_ConstCV;
  bool its_ConstPending = false;
  std::atomic<std::uint32_t> its_ResInstance{0};
  qn_resource_handle MgdResHndl QN_GUARDED_BY(its_Lock) = {0, 0, 0, 0, 0};
  std::string ResRGName QN_GUARDED_BY(its_Lock);
  ResourceRcpLink* pRcp QN_GUARDED_BY(its_Lock) = nullptr;

  bool itHasOnlineTimeout QN_GUARDED_BY(its_Lock) = false;
  bool itHasOfflineTimeout QN_GUARDED_BY(its_Lock) = false;
  bool itHasResetTimeout QN_GUARDED_BY(its_Lock) = false;
  bool itHasCleanupTimeout QN_GUARDED_BY(its_Lock) = false;
  std::uint32_t itsTimeOut QN_GUARDED_BY(its_Lock) = 0;
  std::uint32_t itsPendingTO QN_GUARDED_BY(its_Lock) = 0;
  std::uint32_t itsOfflineTO QN_GUARDED_BY(its_Lock) = 0;
  std::uint32_t itsResetTO QN_GUARDED_BY(its_Lock) = 0;
  std::uint32_t itsCleanupTO QN_GUARDED_BY(its_Lock) = 0;
  std::atomic<std::uint32_t> itsRegistrationTimeOut{kMinRegistrationTO};
  std::uint32_t its_NodeIDCnt QN_GUARDED_BY(its_Lock) = 0;
  std::vector<qn_resource_handle> cleanupList QN_GUARDED_BY(its_Lock);
  qn_resource_handle containerRH QN_GUARDED_BY(its_Lock) = {0, 0, 0, 0, 0};
  std::string containerClassName QN_GUARDED_BY(its_Lock);
  std::vector<SupportEntry> its_Support QN_GUARDED_BY(its_Lock);
  bool its_Supported QN_GUARDED_BY(its_Lock) = true;
  void* its_Link QN_GUARDED_BY(its_Lock) = nullptr;
  void (*its_LinkDestroy)(void*) QN_GUARDED_BY(its_Lock) = nullptr;
};
