// The recovery daemon's core object: one instance (gpZENOR), made by the
// init thread and kept for the life of the process.
//
// It is an automation object itself (kind ZENOROBJ) and the registry of all
// others: twelve typed lists and a map of the managed resources by handle,
// each under its own list lock, and the class information by id and by name
// under mapLock. It holds the peer-group, quorum and start-up state, the
// cluster-wide settings of the control class and the status text, and its
// constructor makes the daemon's process-wide services.
//
// Thread safety: every member may be called from any thread. The flags and
// counters are atomics; the logic deck is guarded by its_Lock, the
// verification count by itsZENORLock, the status text by its own lock. Lock
// order: its_CmdThreadStart, then its_Lock; a list lock before an object's
// lock; the core object's lock before a worker's lock; mapLock alone.
// Walks (getFirst/getNext) keep one position per thread and list, so walkers
// on different threads do not disturb each other; a walk sees every object
// that stays in the list throughout it exactly once.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "morvane/shell/CoreSeam.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/shell/MorvanePaths.h"
#include "morvane/objects/ResBase.h"
#include "ixolock.h"
#include "moxa_rmf/qn_value.h"

class MorvaneRmcp;
class Node;
class Equivalency;
class ManagedRelationship;
class Resource;
class TimeBlock;
class Provider;
class ZENORControlRccp;
class UpdObj;

enum op_quorum_state_t : std::uint32_t { HAS_QUORUM = 0, PENDING_QUORUM = 1, NO_QUORUM = 2 };
enum quorum_type_t : std::uint32_t {
  NORMAL_MODE = 0,
  QUICK_STARTUP_MODE = 1,
  OLVEX_MODE = 2,
  BRASK_MODE = 3,
};
enum crit_rsrc_prot_method_t : std::uint32_t {
  OVERRIDE_BY_CLASS_MODE = 0,
  HARD_RESET_MODE = 1,
  HALT_MODE = 2,
  HARD_RESET_WITH_SYNC_MODE = 3,
  HALT_WITH_SYNC_MODE = 4,
  NOOP_MODE = 5,
  RESTART_MOXA_MODE = 6,
  DISABLE_MODE = 7,
};
enum cmd_allowed_t : std::int32_t {
  CMD_OK = 0,
  CMD_TOO_EARLY = 1,
  CMD_NOT_INQUORUM = 2,
  CMD_REPLICATE_ERR = 3,
  CMD_MIGRATION_INPROCESS = 4,
  CMD_NEWCONFIG_INIT_INPROCESS = 5,
  CMD_NOT_INOPQUORUM = 6,
};

// The fixed texts (the paths are in morvane/shell/MorvanePaths.h).
inline constexpr char kGroupName[] = "Quor.Morvane";
inline constexpr std::uint32_t kDefaultActiveVersion = 0x01010100;
inline constexpr char kDefaultActiveVersionText[] = "1.1.1.0";
inline constexpr std::size_t kStatusLimit = 1500;

// The peer group's active code version (kept by the migration code).
extern std::atomic<std::uint32_t> gActiveZENOR_VN;
extern char gActiveZENOR_VN_STR[16];
// This node's own node object.
extern std::atomic<Node*> gpSelf;
// The peer domain's name (at most 127 characters).
extern char gMyClusterName[128];
extern bool supportsParallelResources;

// How the core object joins the peer group.
struct ZenorGroupAttr {
  std::string groupName;
  std::uint16_t vn = 0;
  std::uint16_t to = 0;
  std::uint32_t instNO = 0;
  std::uint32_t myID = 0;
  std::string localname;
};

class ZENOR : public ResBase, public ZenorCoreView, public ObjectCore {
 public:
  // Position of a walk over a typed list or the handle map.
  using ListMap = std::map<std::uint64_t, ResBase*>;
  using ListPos = ListMap::iterator;
  using MapPos = ixo_resource_map::iterator;

  explicit ZENOR(MorvaneRmcp* rmcp);
  ~ZENOR() override;

  // Reads the installed version file: true with the packed version and its
  // dotted text when the file holds more than 8 bytes whose first 10 are
  // "0x" and a non-zero hexadecimal number; false otherwise (missing, short,
  // zero or not a number), and the caller keeps the built-in version.
  static bool readInstalledVersion(const char* path, std::uint32_t* version, std::string* text);
  // Builds the group services provider; the peer-group code replaces the
  // default (a provider with no members) before the core object is made.
  using ProviderFactory = Provider* (*)(ZENOR* core);
  static void setProviderFactory(ProviderFactory factory);

  // ---- registry ----
  void enqueue(Lists which, ResBase* item) override;
  void dequeue(Lists which, ResBase*& p);
  void removeThis(Lists which, ResBase* item) override;
  int getCount(Lists which);
  ResBase* getFirst(Lists which, bool erase) override { return enumerate(true, which, erase); }
  ResBase* getNext(Lists which, bool erase) override { return enumerate(false, which, erase); }
  ResBase* enumerate(bool beginning, Lists which, bool erase);
  // With `lockRes` the caller gets a reference and must drop it.
  ResBase* findRsrcByRH(Lists which, const qn_resource_handle* pRH, bool lockRes) override;
  ResBase* findRsrcByName(Lists which, const char* pName, const char* pNodeName);
  // `obj`'s name or handle changed: its entries in the typed lists are
  // indexed again under the new ones.
  void identityChanged(ResBase* obj) override;
  Node* findNodeByID(const std::uint64_t* id) override;
  Node* nodeNum2nodeObj(std::uint32_t nodeNum);
  const char* nodeNum2Name(std::uint32_t nodeNum);
  // Writes the list's trace name into `name` (room for 15 characters).
  static void getListName(char* name, Lists which);
  void mapInsert(std::uint16_t classId, ClassInfo* info);
  void mapInsert(const std::string& name, ClassInfo* info);
  ClassInfo* getClsInfo(std::uint16_t classId) override;
  ClassInfo* findClassByName(const char* name) override;
  void setHasClsInfo(bool v);
  bool getHasClsInfo();
  void setZENORclass(int list, int classId);
  int getZENORclass(int list) const;
  // Whole-list walks that hold the list lock from init to exit.
  void initListResourceGroups(ListPos& pos) QN_ACQUIRE(listLocks[LISTRG]);
  RG* listResourceGroups(ListPos& pos) QN_REQUIRES(listLocks[LISTRG]);
  void exitListResourceGroups() QN_RELEASE(listLocks[LISTRG]);
  void initListEquivalencies(ListPos& pos) QN_ACQUIRE(listLocks[LISTEQU]);
  Equivalency* listEquivalencies(ListPos& pos) QN_REQUIRES(listLocks[LISTEQU]);
  void exitListEquivalencies() QN_RELEASE(listLocks[LISTEQU]);
  void initListRelationships(ListPos& pos) QN_ACQUIRE(listLocks[LISTMGDREL]);
  ResBase* listRelationships(ListPos& pos) QN_REQUIRES(listLocks[LISTMGDREL]);
  void exitListRelationships() QN_RELEASE(listLocks[LISTMGDREL]);
  void initListManagedResources(MapPos& pos) QN_ACQUIRE(listLocks[LISTMGDRSRC]);
  ResBase* listManagedResources(MapPos& pos) QN_REQUIRES(listLocks[LISTMGDRSRC]);
  void exitListManagedResources() QN_RELEASE(listLocks[LISTMGDRSRC]);

  // Deletes a resource that nothing refers to (never a daemon-internal one):
  // out of the managed-resource map, then deleteSelf. Whether it went. With
  // `locked` the caller holds the resource's lock; it is released here
  // before the resource is deleted (and kept when nothing is deleted).
  bool delRes(Resource* pRes) override;
  void releaseRsrcList(ResBasePtrList* list);

  // The core object keeps no link lists of its own.
  ResBasePtrList* getPtr(ObjChg_t type, bool locked, bool actual) override;
  void setPtr(ObjChg_t type, ResBasePtrList* ptr, bool locked, bool actual) override;

  // ---- settings ----
  void setTimeOut(std::uint32_t v) { its_TimeOut.store(v); }
  void setRetryCount(std::uint32_t v) { its_RetryCnt.store(v); }
  void setAutomation(std::uint32_t v) { its_Automation.store(v); }
  void setResourceRestartTimeOut(std::uint32_t v) { its_ResourceResetTimeOut.store(v); }
  void setNodeCnt(int v) { itsTotalNodeCnt.store(v); }
  void setMasterID(std::uint64_t v) override { its_MasterID.store(v); }
  // Chooses the logic deck (mask 4 before mask 8), then stores the flags.
  void setOperationalFlags(std::uint32_t flags);
  void setEnablePublishers(const char* names);
  void setLogicDeck(const char* path);
  void setLogicDeckLoaded();
  void setSelf(Node* node) override;
  Node* getSelf() const override;
  void statusChanged() override;
  void setInMigration(std::uint32_t v) { its_InMigration.store(v != 0); }
  void setItsTime(const char* text);
  void mustRedirect(bool v) { its_Redirect.store(v); }
  void hasOpUsabilityState(bool v) { its_hasOpUsabilityState.store(v); }
  void setMixedEndianness() { its_MixedEndianness.store(true); }
  void setAsyncError() { its_AsyncError.store(true); }

  // State setters of the peer-group and quorum code.
  void setJoined(bool v) { its_Joined.store(v); }
  void setMaster(bool v) { its_Master.store(v); }
  void setInConfig(bool v) { its_InConfig.store(v); }
  // On the master, the group falling below its quorum count also ends the
  // operational quorum until the domain's verdict after the group is whole
  // again (see ZENORCluster.cpp).
  void setInConfigQuorum(bool v);
  void setInCluster(std::uint32_t v) { its_InCluster.store(v); }
  void setInSession(bool v) { its_InSession.store(v); }
  void setDisconnect(bool v) { its_Disconnect.store(v); }
  void setUpdInvalid(bool v) override { its_UpdInvalid.store(v); }
  void setQuorumCt(int v) { its_QuorumCt.store(v); }
  void setStartupQuorumCt(int v) { its_StartupQuorumCt.store(v); }
  void setOpQuorumState(std::uint32_t v) { itsOpQuorumState.store(v); }
  void setMasterNodeNum(std::uint32_t v) { its_MasterNodeNum.store(v); }
  void setMyNodeName(const char* name) override;
  void setMasterName(const char* name) override;
  void setOurCVN(std::uint64_t v) { its_OurCVN.store(v); }

  // ---- getters ----
  bool isMaster() const override { return its_Master.load(); }
  bool isJoined() const override { return its_Joined.load(); }
  bool isInConfig() const { return its_InConfig.load(); }
  bool isInConfigQuorum() const { return its_InConfigQuorum.load(); }
  bool isInQuorum() const { return its_InQuorum.load(); }
  std::uint32_t getMasterNodeNum() const override { return its_MasterNodeNum.load(); }
  std::string getMasterName();
  std::string getMyNodeName();
  std::uint64_t getMasterID() const { return its_MasterID.load(); }
  std::uint64_t getOurCVN() const { return its_Joined.load() ? its_OurCVN.load() : 0; }
  int getQuorumCt() const { return its_QuorumCt.load(); }
  int getStartupQuorumCt() const { return its_StartupQuorumCt.load(); }
  std::uint32_t getOpQuorumState() const { return itsOpQuorumState.load(); }
  std::uint32_t getQuorumType() const { return its_QuorumType.load(); }
  std::uint32_t getCritRsrcProtMethod() const { return its_CritRsrcProtMethod.load(); }
  Provider* getProvider() override { return its_pZENORgrp; }
  int getTotalNodeCnt() const { return itsTotalNodeCnt.load(); }
  Equivalency* getDefaultEqu() const override { return itsDefaultEqu.load(); }
  RG* getDefaultRG() const override { return its_pDefaultRG.load(); }
  std::uint32_t getOperationalFlags() const { return its_OperationalFlags.load(); }
  std::uint32_t getTimeout() const { return its_TimeOut.load(); }
  std::uint32_t getRetryCount() const { return its_RetryCnt.load(); }
  std::uint32_t getResourceResetTimeout() const { return its_ResourceResetTimeOut.load(); }
  std::string getEnablePublishers();
  bool getUpdInvalid() const { return its_UpdInvalid.load(); }
  bool getDisconnect() const { return its_Disconnect.load(); }
  bool getAsyncError() const { return its_AsyncError.load(); }
  bool getMixedEndianness() const { return its_MixedEndianness.load(); }
  bool getHasOpUsabilityState() const override { return its_hasOpUsabilityState.load(); }
  bool getInMigration() const { return its_InMigration.load(); }
  const char* getItsTime() const { return its_Time_ptr; }
  bool getLogicDeckLoaded() override;
  std::string getLogicDeck();
  const char* getSvConfigFn() const { return its_OldConfigFile; }
  std::uint32_t getMyNodeNum() const override { return its_myNodeNum; }
  bool getInSession() const { return its_InSession.load(); }
  const ZenorGroupAttr& getGroupAttr() const { return zenorAttr; }
  Resource* getContainerResource(int i) const { return i >= 0 && i < 3 ? its_Containers[i] : nullptr; }

  // ---- what the objects ask of the rest of the daemon ----
  // Carried out with the update controller, the engine queue and the
  // workers the core object was given or made (ZENORObjectPort.cpp); while
  // one is missing the objects do without it, as ObjectCore says.
  bool engineEnabled() const override;
  bool queueWork(WorkOwner* owner, int selector, bool locked, workparm_t parm) override;
  int engineCall(const WexaCall& call, unsigned mode) override;
  bool deleteAfterEngine(WorkOwner* obj) override;
  bool hasWorker(WorkerThread which) const override;
  bool scheduleWork(WorkerThread which, WorkOwner* owner, int reason, bool locked, workparm_t parm,
                    workparm_t parm2) override;
  UpdObj* newUpdObj(int kind) override;
  int bgnUpdate(UpdObj* update) override;
  int endUpdate(UpdObj* update) override;
  int CMDComplete(UpdObj* update) override;
  int cancelUpd(UpdObj* update) override;
  void deleteUpdObj(UpdObj* update) override;
  moxa_rmf2v::RMVerUpd* registry() const override;

  // ---- rules ----
  cmd_allowed_t cmdAllowed() const;
  cmd_allowed_t cmdAllowed2() const;
  bool updAllowed(bool checkValidOnly) const override;
  static bool codeEnabled(std::uint32_t version);
  static const char* getQuorumState(std::uint32_t v);
  static const char* getQuorumTypeStr(std::uint32_t v);
  static const char* getCritRsrcProtMethodStr(std::uint32_t v);
  static std::uint16_t swap16(std::uint16_t v);
  static std::uint32_t swap32(std::uint32_t v);
  static bool isAFixedRsrc(const qn_resource_handle* handle);
  cu_error_t* validatePublisherList(const char* names, char** newList, bool flag);
  // Joins the first (text) field of each subscriber, one blank apart, and
  // validates the result; an empty join gives " " without validation, a
  // missing or empty array "" (the caller frees *newList).
  cu_error_t* validateSubscribers(const qn_array_t* array, char** newList);
  // Keeps a copy of every handle of the array (null or empty: none).
  void setExcludedNodes(const qn_array_t* array);
  std::vector<qn_resource_handle> getExcludedNodes();
  void log(const char* text);
  void eventlog(const char* text);
  void auditlog(const char* text);

  // ---- start-up verification count ----
  // Starts counting (the start-up verification of the stored configuration)
  // with its timer, started on the timer worker by the caller.
  void startVerify(TimeBlock* timer);
  bool isVerifying();
  std::uint32_t getVerifyCnt();
  void incVerifyCnt();
  void decVerifyCnt();
  void stopCFGSDT();
  void setCFGSDT(TimeBlock* timer);
  void sendingRequestLock() QN_ACQUIRE(its_SendingRequests) override { its_SendingRequests.lock(); }
  void sendingRequestUnlock() QN_RELEASE(its_SendingRequests) override { its_SendingRequests.unlock(); }

  // ---- the cluster: nodes, quorum and the core's own work ----
  // Work reasons (WorkBlock) and timer reasons (TimeBlock) of the core.
  static constexpr int kWorkEnterClusterMaster = 0;
  static constexpr int kWorkEnterConfig = 1;
  static constexpr int kWorkJoin = 3;
  static constexpr int kWorkLeave = 4;
  static constexpr int kWorkPostMigrationComplete = 5;
  static constexpr int kWorkSendAllRequests = 9;
  static constexpr int kWorkEnterClusterPeer = 17;
  static constexpr int kWorkReadQuorum = 18;
  static constexpr int kTimerStartupDelay = 1;
  static constexpr int kTimerVerify = 2;
  static constexpr int kTimerConfigStartup = 3;
  // The pauses of reasons 3 and 4 run as timers, so that no time-out on the
  // timer worker waits behind them.
  static constexpr int kTimerJoin = 4;
  static constexpr int kTimerLeave = 5;
  static constexpr int kStartupDelaySeconds = 20;
  void doWork(WorkBlock* work) override;
  void doTime(TimeBlock* timer) override;
  // A peer node joined / left (master only; elsewhere nothing). `pTime`:
  // when the leave was seen (null or zero: not known).
  void nodeJoin() override;
  void nodeLeave(const struct timespec* pTime) override;
  // This node has just become master on a member's leave: a node that had
  // entered the cluster as a member, or that joined a domain in
  // configuration, loads the stored configuration as the master at once
  // (work reason 0); one that had not yet entered a configured domain runs
  // the master's start-up as on a join (the start-up delay, then the load).
  void tookOverAsMaster();
  void plusTotalNodeCnt();
  void minusTotalNodeCnt();
  void calculateQuorum();
  // The peer domain's operational quorum state; other values than 0..2 are
  // ignored.
  void updateQuorumState(std::uint32_t state);
  // The same state as a read of the domain answered it. A master whose group
  // fell below its quorum count does not take HAS_QUORUM from a read: the
  // answer may be from before the domain saw the split; the domain's event
  // decides. False: not taken.
  bool readQuorumState(std::uint32_t state);
  bool isAwaitingDomainVerdict() const { return its_AwaitDomainVerdict.load(); }
  void inConfig();
  void setQuorumType(std::uint32_t v) { its_QuorumType.store(v); }
  void setStarted(bool v) { its_Started.store(v); }
  bool isInPendingQuorum() const { return its_InPendingQuorum.load(); }
  bool isInSDT() const { return its_InSDT.load(); }
  // The start-up timer around a join on the master: while it runs and has
  // not fired it is set back to the full delay and held from firing
  // (holdStartupTimer true) until releaseStartupTimer. False: no timer to
  // hold.
  bool holdStartupTimer();
  void releaseStartupTimer();
  // Below start-up quorum: a running start-up timer that has not fired is
  // cancelled and released.
  void cancelStartupTimer();
  std::uint32_t getInCluster() const { return its_InCluster.load(); }
  // The start-up objects every configuration refers to: the default node
  // equivalency "defaultNodeList" and the default group
  // "ZENOR_Storage/Group" (its invalid count lowered once). Once only.
  void createDefaultObjects();
  // Quorum counts from the quorum type and the node count.
  void setQuorumCounts();
  // ---- start-up configuration (run once by the init thread) ----
  // Quorum type, node count, class information, node objects by
  // registration, default objects, the peer domain's quorum registration,
  // the quorum counts and the status text; then the join unless joined.
  // The steps' own failures are traced and start-up goes on; an
  // unanswered quorum-type query or node registration ends the daemon.
  void initConfig();
  void registerQuorumType();
  // Retries every 5 s until the peer nodes are counted, then starts the
  // configuration start-up timer.
  void getNodeCnt();
  void initClassInfo(class QUIVCommandGroupV1* pCmdGrp);
  void initNodes();
  void initQuorum();
  void setCritRsrcProtMethod(std::uint32_t v) { its_CritRsrcProtMethod.store(v); }
  // The peer group's join and leave; the peer-group code installs them. In
  // this form they are only counted.
  using PeerJoin = void (*)(ZENOR* core);
  using PeerLeave = void (*)(ZENOR* core, int leaveCode);
  static void setPeerActions(PeerJoin join, PeerLeave leave);
  void Join();
  void Leave(int leaveCode);
  int getJoinCount() const { return its_JoinCount.load(); }
  // What the update controller's room adds: run when this master enters
  // configuration the first time (a pending internal update goes out), and
  // at the end of the post-migration work (the new active version written
  // through the controller). Null: nothing.
  using CoreAction = void (*)(ZENOR* core);
  static void setMasterConfiguredAction(CoreAction action);
  static void setPostMigrationAction(CoreAction action);
  // What the peer group adds: run when this master enters configuration
  // the first time, after its status says so: the group state value goes
  // to the members (they serve commands once it says the master is in
  // configuration). Null: nothing.
  static void setEnteredConfigAction(CoreAction action);
  // What the peer group adds: work item 9 on the timer worker, queued on
  // the master when another member joined (the master's requests go to
  // the members). Null: nothing.
  static void setSendAllRequestsAction(CoreAction action);
  // What the resource classes add: run once, when createCmdThread has made
  // the class control points and started serving commands (they are then
  // offered to the node's Tarn server). Null: nothing.
  static void setCommandServiceAction(CoreAction action);
  // What the configuration room adds: the load of the stored
  // configuration, started when the daemon enters the cluster (after the
  // class control points exist) and again after a re-entry. Null: none.
  static void setConfigLoadAction(CoreAction action);
  // What the engine bridge adds: run on the master each time a load of the
  // stored configuration has ended (the in-configuration step that the
  // load queues), after the configuration state is set. The objects the
  // load rebuilt exist then, with their first states; the bridge brings
  // their trees into the engine. Runs on the timer worker. Null: nothing.
  static void setMasterLoadedAction(CoreAction action);
  // What reads the peer domain's operational quorum state again and takes
  // it (updateQuorumState), run on the timer worker after a node left: a
  // leave makes the quorum pending until the domain's state says
  // otherwise, and a domain that keeps its quorum sends no event for it.
  // The configuration room installs it (it waits for a Tarn answer, so it
  // never runs on the session's dispatch thread). Null: nothing.
  static void setQuorumReadAction(CoreAction action);
  // Marks the stored configuration as loaded; whether it was not before
  // (a load runs once until the daemon enters the cluster again).
  bool claimVerifiedConfig() { return !its_hasVerifiedConfig.exchange(true); }
  // The master's work after an approved migration (work item 5 on the
  // timer worker): automation on again, the migration mark cleared, then
  // the post-migration action.
  void postMigrationComplete();

  // The 17-line status text.
  std::string statusText();

  // ---- relationships the daemon makes itself ----
  // The checking modes (VerifyMode) are ObjectCore's: the values of the
  // Tarn layer's ZenorInit.
  // The installed RelationshipCheck when there is one. Without one (the
  // lower rooms' tests) this reduced form checks a relationship
  // definition: a kind other than NONE (2621-154), a
  // source that is a managed resource, or a group taken as its companion
  // (2621-150; a group member unless VERIFY_INIT_CONTAINER), targets that
  // are known managed resources, equivalencies or groups (2621-151), none
  // of them the source (2621-155) or named twice (2621-153), and no
  // relationship of the source with the same condition and targets and the
  // same kind (2621-157) or the opposite kind (2621-156). The first failed
  // rule ends the check. On success `source` names the source and
  // `targetObjects` (when given) holds the targets sorted by identity.
  // Never throws; the error is the caller's. Targets not yet known are not
  // registered here: they are refused.
  cu_error_t* verifyRelObj(const qn_resource_handle* sourceHandle, const qn_array_t* targets,
                           std::uint32_t relationship, std::uint32_t condition, const char* name,
                           ResBasePtrList* targetObjects, Resource*& source, ManagedRelationship* existing,
                           bool chg, VerifyMode mode) override;
  // Creates (or, with *created given, completes) a relationship: the
  // source records it (its tree marked changed), each target lists it, it
  // takes a copy of the targets as its members and the source counts its
  // supports (Resource::validRelationship); without targets it is dangling.
  // `inError` marks it in error and invalid once more. Null, or the error
  // of an exception raised inside (then *created is left as it was).
  cu_error_t* createRelObj(const qn_resource_handle* handle, const qn_resource_handle* sourceHandle,
                           std::uint32_t relationship, std::uint32_t condition, const char* name,
                           const ResBasePtrList* targetObjects, Resource* source,
                           ManagedRelationship** created, bool inError) override;
  qn_resource_handle newRelationshipHandle() override;
  // The full check of a relationship definition (class, collocation, empty
  // groups, DependsOnAny, registration of unknown targets, circles), which
  // the configuration room installs at start-up and verifyRelObj then
  // runs in place of the reduced form above. Null: the reduced form.
  using RelationshipCheck = cu_error_t* (*)(ZENOR& core, const qn_resource_handle* sourceHandle,
                                            const qn_array_t* targets, std::uint32_t relationship,
                                            std::uint32_t condition, const char* name,
                                            ResBasePtrList* targetObjects, Resource*& source,
                                            ManagedRelationship* existing, bool chg, VerifyMode mode);
  static void setRelationshipCheck(RelationshipCheck check);

  // ---- cluster-wide setting changes ----
  // Automation on (true) or off: stored and told to the engine (START_WEXA
  // or STOP_WEXA work) when it changes; the same value again only traces.
  void updAutomation(bool ctl);
  // A new text of enabled publishers: SET_PUBLISHER work with a copy of it
  // unless it equals the stored one (which the caller then stores).
  void updEnablePublishers(const char* publisher);
  // Whether the logic-deck bits (0x4, 0x8) of `flags` differ from the
  // stored flags. Without an update object (the change is applied) the
  // flags are stored, memory locks released when bit 0x80 is cleared, and
  // the engine told (SET_OPERATIONAL_FLAGS) while it runs the automation;
  // with one (the change is being checked) nothing else happens.
  bool updOperationalFlags(std::uint32_t flags, UpdObj* pUpdObj);
  // Excludes a node from the automation at once (CHG_DELETE) or includes
  // it again (CHG_ADD), in an engine sequence of its own for a node the
  // engine knows. False when the engine refused (the node's flags stay) or
  // there is no node.
  bool TarnUpd(chgd_t chg, Node* pNode);
  // Whether the engine runs the automation (the engine bridge sets it at
  // its START_WEXA work and clears it at STOP_WEXA).
  void setWEXAAutomation(bool v) { its_WEXAAutomation.store(v); }
  bool getWEXAAutomation() const { return its_WEXAAutomation.load(); }
  std::uint32_t getAutomation() const { return its_Automation.load(); }

  // ---- the cluster's excluded nodes ----
  // A new list of excluded nodes (taken; null: none): INCLUDE_NODE work
  // for each node no longer in it, then EXCLUDE_NODE work for each of it.
  void updExcludedNodes(ResBasePtrList* Nodes);
  // A node that left leaves the list; when it shrank, the rest are written
  // as the class attribute "ExcludedNodes" (with `Repl`).
  void rmvExcludedNode(Node* pNode, bool Repl) override;
  std::vector<Node*> getExcludedList();

  // ---- class control points ----
  void initRccp();
  void initZENORControlRccp();
  void createCmdThread();
  bool isCmdThreadStarted();

  // ---- what the control class's settings and actions change ----
  // (ZENORControlSettings.cpp; the control class reaches them through its
  // ControlCore adapter.) Work reason 10 on the timer worker: the prepared
  // cleanup list in parm.vp is written (ControlClassPort).
  static constexpr int kWorkSaveStateReplication = 10;
  // Clears every managed resource's own cleanup-list row (under the
  // managed-resource list's lock, each under the object's lock).
  void wipeSRData();
  // The numbers of the nodes that are excluded from automation, in node
  // list order.
  std::vector<std::uint32_t> getExclusionComplete();
  // Marks the nodes of the stored ExcludedNodes handles excluded and makes
  // them the excluded list; a handle without a node is passed over.
  void markNodeExcluded();
  // The same for a list of nodes (duplicates are taken once).
  void updExcludedNodes(std::vector<Node*> nodes);

  // Forgets `obj` as the group whose move is being carried out.
  void clearMoveInProgress(ResBase* obj) override;
  void setMoveInProgress(ResBase* obj) { its_MoveInProgress.store(obj); }
  ResBase* getMoveInProgress() const { return its_MoveInProgress.load(); }

  // ---- ZenorCoreView ----
  pthread_t zenorLockHolder() const override { return itsZENORLock.getThreadId(); }
  pthread_t objectLockHolder() const override { return its_Lock.getThreadId(); }
  std::vector<DumpEntry> dumpEntries(DumpList list) const override;

  // The trace names of the typed lists.
  static const char* listName(int which);

 private:
  void applyQuorumState(std::uint32_t state);
  // A typed list: its entries in the order they came (by sequence), and
  // indexes of them by object, by name and by handle, so that a look-up or
  // a removal does not walk the list. An entry is indexed under the name
  // and handle its object had when it was indexed; ResBase tells the
  // installed core when either changes (identityChanged), and the core
  // indexes the object's entries again. The keys are read before the
  // list's lock is taken (no object lock is taken under a list lock for
  // them); a look-up checks the object's present name or handle, so an
  // entry indexed under an old key is never answered for it. Guarded by
  // the list's lock.
  struct IndexKeys {
    bool named = false;
    std::string name;
    qn_resource_handle handle = {0, 0, 0, 0, 0};
  };
  // Index entries: a key and the sequence of the entry, in the order of
  // the keys and, for one key, of the list.
  using NameSeq = std::pair<std::string, std::uint64_t>;
  using HandleSeq = std::pair<qn_resource_handle, std::uint64_t>;
  struct HandleSeqLess {
    bool operator()(const HandleSeq& a, const HandleSeq& b) const {
      const ixo_qn_resource_handle_less_than less;
      if (less(a.first, b.first)) return true;
      if (less(b.first, a.first)) return false;
      return a.second < b.second;
    }
  };
  struct TypedList {
    ListMap entries;
    std::uint64_t nextSeq = 1;
    std::unordered_multimap<const ResBase*, std::uint64_t> byObject;
    std::set<NameSeq> byName;
    std::set<HandleSeq, HandleSeqLess> byHandle;
    std::unordered_map<std::uint64_t, IndexKeys> keys;

    void add(ResBase* item, IndexKeys k);
    ListMap::iterator erase(ListMap::iterator it);
    void index(std::uint64_t seq, IndexKeys k);
    void unindex(std::uint64_t seq);
  };
  bool validList(Lists which) const { return which >= 0 && which < kListCount; }
  // The per-thread walk position of a list.
  struct Cursor {
    std::uint64_t last = 0;
    qn_resource_handle lastHandle = {0, 0, 0, 0, 0};
    bool atEnd = true;
    bool begun = false;
  };
  Cursor& cursor(Lists which);
  // The keys `item` is indexed under now.
  static IndexKeys keysOf(ResBase* item);

  MorvaneRmcp* pRmcpOwn;
  mutable Ixo_Mutex listLocks[kListCount];
  TypedList lists[kListCount];
  ixo_resource_map its_managedResources;
  Ixo_Mutex mapLock;
  std::map<std::uint16_t, ClassInfo*> mapClass QN_GUARDED_BY(mapLock);
  std::map<std::string, ClassInfo*> mapName QN_GUARDED_BY(mapLock);
  bool hasClsInfo QN_GUARDED_BY(mapLock) = false;
  std::atomic<int> its_ClassIDs[kListCount] = {};

  mutable Ixo_Synchronize itsZENORLock;
  Ixo_Mutex its_CmdThreadStart;
  Ixo_Mutex its_SendingRequests;
  bool its_CmdThread QN_GUARDED_BY(its_CmdThreadStart) = false;
  bool its_alreadyInitializedRccp = false;  // under its_Lock

  Provider* its_pZENORgrp = nullptr;
  ZenorGroupAttr zenorAttr;
  std::atomic<std::uint64_t> its_OurCVN{0};
  std::atomic<bool> its_Master{false};
  std::atomic<bool> its_Joined{false};
  std::atomic<bool> its_UnsuitableAsMaster{false};
  std::atomic<bool> its_InConfig{false};
  std::atomic<std::uint32_t> its_InCluster{0};
  std::atomic<bool> its_InSDT{false};
  std::atomic<bool> its_Disconnect{false};
  std::atomic<bool> its_MixedEndianness{false};
  std::atomic<bool> its_AsyncError{false};
  std::atomic<bool> its_Redirect{false};
  std::atomic<bool> its_UpdInvalid{false};
  std::atomic<bool> its_InMigration{false};
  std::uint32_t its_myNodeNum = 0;
  std::atomic<std::uint32_t> its_MasterNodeNum{0};
  std::atomic<std::uint64_t> its_MasterID{0};
  std::string its_myNodeName QN_GUARDED_BY(its_Lock);
  std::string its_MasterName QN_GUARDED_BY(its_Lock);
  std::atomic<int> itsTotalNodeCnt{0};
  std::atomic<Equivalency*> itsDefaultEqu{nullptr};

  std::atomic<bool> its_InQuorum{false};
  std::atomic<bool> its_InPendingQuorum{false};
  std::atomic<bool> its_InConfigQuorum{false};
  // Set while the master's group is below its quorum count and no event of
  // the domain came since it fell there.
  std::atomic<bool> its_AwaitDomainVerdict{false};
  std::atomic<std::uint32_t> its_QuorumType{NORMAL_MODE};
  std::atomic<int> its_QuorumCt{0};
  std::atomic<int> its_StartupQuorumCt{0};
  std::atomic<std::uint32_t> itsOpQuorumState{NO_QUORUM};
  std::atomic<std::uint32_t> its_CritRsrcProtMethod{HARD_RESET_MODE};

  std::atomic<std::uint32_t> its_TimeOut{60};
  std::atomic<std::uint32_t> its_RetryCnt{0};
  std::atomic<std::uint32_t> its_ResourceResetTimeOut{0};
  std::atomic<std::uint32_t> its_Automation{0};
  std::atomic<std::uint32_t> its_OperationalFlags{4};
  std::string its_Publishers QN_GUARDED_BY(its_Lock);
  std::vector<qn_resource_handle> its_ExcludedNodes QN_GUARDED_BY(its_Lock);
  std::vector<Node*> its_ExcludedList QN_GUARDED_BY(its_Lock);
  std::atomic<bool> its_WEXAAutomation{false};

  std::atomic<bool> its_InSession{true};
  std::atomic<bool> its_Started{false};
  std::atomic<bool> its_Stopping{false};
  std::atomic<bool> its_hasOpUsabilityState{false};
  bool its_LogicDeckLoaded QN_GUARDED_BY(its_Lock) = false;
  char* its_pDeck QN_GUARDED_BY(its_Lock) = nullptr;
  TimeBlock* its_pRMCSDT QN_GUARDED_BY(itsZENORLock) = nullptr;
  TimeBlock* its_pCFGSDT QN_GUARDED_BY(itsZENORLock) = nullptr;
  std::uint32_t verifyCnt QN_GUARDED_BY(itsZENORLock) = 0;
  bool inVerify QN_GUARDED_BY(itsZENORLock) = false;
  Resource* its_Containers[3] = {nullptr, nullptr, nullptr};
  std::atomic<RG*> its_pDefaultRG{nullptr};
  TimeBlock* its_pSDT QN_GUARDED_BY(its_Lock) = nullptr;
  struct timespec its_LastQuorumUpdate QN_GUARDED_BY(its_Lock) = {0, 0};
  std::atomic<bool> its_hasVerifiedConfig{false};
  std::atomic<int> its_JoinCount{0};
  std::atomic<ResBase*> its_MoveInProgress{nullptr};
  char its_Time[200] = {};
  const char* its_Time_ptr = nullptr;
  char its_OldConfigFile[1024] = {};
  bool ownsUpdCtl_ = false;
  bool ownsWEXAQ_ = false;
  bool ownsPubM_ = false;
  bool ownsWorkers_ = false;
};

// The engine and the updates have been started after the configuration was
// entered (defined with the daemon object).
extern std::atomic<bool> gInConfig;
// The default objects' names.
inline constexpr char kDefaultEquName[] = "defaultNodeList";
inline constexpr char kDefaultRGName[] = "ZENOR_Storage/Group";
inline constexpr char kClassPeerNode[] = "Quor.PeerNode";
inline constexpr std::uint32_t kDefaultRGPriority = 200;

// The one core object (null until the init thread has made it). Storing it
// also installs it as the object model's core (setObjectCore); a core object
// that goes takes itself out of both.
class CoreSlot {
 public:
  void store(ZENOR* core);
  ZENOR* load() const { return core_.load(); }
  operator ZENOR*() const { return load(); }
  bool compare_exchange_strong(ZENOR*& expected, ZENOR* desired);

 private:
  std::atomic<ZENOR*> core_{nullptr};
};
extern CoreSlot gpZENOR;
// Rebuilds the status text and hands it to the framework daemon.
void postStatus();
const char* printBoolean(int value);
// ZENOR::findRsrcByRH(LISTMGDRSRC, rh, false) on `core`.
ResBase* ZENOR_findRsrcByRH(void* core, qn_resource_handle* rh);
std::uint32_t translateValueDefault(std::uint32_t hostlong);
// Installs gpGlobalTable as the work machinery's check of live owners.
void installLiveOwnerCheck();
