// The base of every automation object of the recovery daemon: kind, names,
// handle, validity and member counters, the per-object locks, the reference
// count with its two-step deletion, and the link lists that tie an object to
// its containers and members.
//
// Ownership: an object owns its name texts and its link lists (not the
// objects in them). It is always made with new: its last reference, or the
// rules-engine queue's delete list, destroys it with delete.
//
// Life: every object made with the kind UNDEFINED (every kind's constructor
// passes it) is in gpGlobalTable from its construction to its destruction;
// deferred work asks the table before it touches an object. Deletion is in
// two steps: markDeleted, then the object goes once it is not known to the
// rules engine, not referred to by other objects' lists and holds no
// reference (deleteMe).
//
// Links: every object leaves every link list of every other object before
// it is destroyed (the list that held it need not be one it lists back), so
// an entry of a list is always a live object. Each object knows who lists
// it (its holders, kept by the holders' list changes), so a destruction
// visits only those lists, whatever the number of live objects. Destroy an
// object holding no object lock.
//
// Locks: its_Lock (error-checking) guards the fields and is held only while
// they change, never while calling out. its_MbrLock (error-checking) guards
// the replacement of the member list; order its_Lock, then its_MbrLock. A
// last argument `locked` true means that the caller holds its_Lock already.
// No object lock is held while gpGlobalTable's lock is held, in either
// order: the table's lock is taken holding no object lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "morvane/classes/ResEnums.h"
#include "morvane/classes/StateRecords.h"
#include "morvane/objects/Request.h"
#include "morvane/objects/ResHandle.h"
#include "qn/clock.h"
#include "qn/mutex.h"
#include "morvane/shell/WorkOwner.h"
#include "cu_error.h"
#include "ixolock.h"

// The Tarn client's callback and registration id (tarn/QUIVCallbacks.h,
// tarn/tn.h). Declared here, since those headers cannot be included beside
// the framework's constants that the work machinery uses.
class QUIVEventCallbackV1;
typedef std::uint32_t tn_registration_id_t;

class ResBase;
class RG;
class Root;
class Resource;
class ClassInfo;
class WorkBlock;
class TimeBlock;

// A link list of objects (not owned by the list).
using ResBasePtrList = std::list<ResBase*>;
// The roots collected for one command or update; each entry holds one
// reference on its root, which whoever reports or abandons the list drops.
using TreeList = std::list<Root*>;

class ResBase;
// The engine bridge's handler of engine work (installed once by the bridge
// at start-up, before the engine queue runs); null: engine work does
// nothing. Its answer is doWEXAWork's.
using WexaWorkHandler = bool (*)(ResBase* obj, WorkBlock* work, bool internal);
void setWexaWorkHandler(WexaWorkHandler handler);

class ResBase : public WorkOwner {
 public:
  // `simulated` other than UNDEFINED makes a temporary object of the
  // engine's simulation, which stays out of gpGlobalTable.
  explicit ResBase(ResKind simulated = UNDEFINED);
  ~ResBase() override;
  ResBase(const ResBase&) = delete;
  ResBase& operator=(const ResBase&) = delete;

  // ---- virtual operations ----
  virtual std::uint32_t getClassId();
  // Destroys the object when it is marked and unused; see ResBase.cpp.
  // True: the object is destroyed or handed to the engine's delete list, and
  // the caller must not touch it again.
  virtual bool deleteMe(bool onWEXAQ);
  // Marks the object and tries deleteMe(false).
  virtual bool deleteSelf();
  // WorkOwner: the base runs only the engine's selections (runSelectionWork;
  // the item or timer drops its own reference on the object after the
  // call), and frees what such an item holds when it is dropped.
  void doWork(WorkBlock* work) override;
  void dropWork(WorkBlock* work) override;
  void doTime(TimeBlock* timer) override;
  // Hands the item to the installed engine work handler. True: the handler
  // deleted the object. The item's own reference is the queue's to drop.
  bool doWEXAWork(WorkBlock* work, bool flag) override;
  // Adds the roots of every tree that a change of this object concerns;
  // `pRes` is the object on whose behalf this one is asked (null: outermost
  // call). The base adds nothing.
  virtual void getTrees(TreeList& trees, ResBase* pRes);
  virtual void incInvalidCnt(int n, bool locked);
  virtual void decInvalidCnt(int n, bool locked);
  virtual int getInvalidCt();
  virtual void incMembCnt(int n, bool locked);
  virtual bool decMembCnt(int n, bool locked);
  void addContainer(ResKind kind, ResBase* container);
  ResBasePtrList* getContainer(ResKind kind);
  void rmvContainer(ResKind kind, ResBase* container);
  void addMember(ResBase* member);
  void addMembers(ResBasePtrList* list);
  virtual bool objUnDef(bool flag);
  // First member with that handle, else null; under its_MbrLock when `lockMbr`.
  ResBase* findMbrByRH(const qn_resource_handle* handle, bool lockMbr);
  void setRG(RG* group);
  RG* getRG();
  void rmvRG();
  // Replacing an aggregate that is set first detaches this object's
  // selection callbacks from it (see detachSelectionCallbacks).
  void setAggregate(Resource* aggregate);
  Resource* getAggregate();
  void rmvAggregate();

  // ---- link lists ----
  // Changes the entry `pChg` in this object's list of kind `chg`: 0 nothing
  // changed, 1 changed, 2 changed and a resource was deleted as a
  // consequence (never with `dontDelete`).
  int chgResinList(chgd_t ctl, ObjChg_t chg, ResBase* pChg, bool locked, bool dontDelete);
  // chgResinList for every element of `list`: on this object (`me` true) or
  // on each element with this object as the entry. The list stays the caller's.
  void chgList(chgd_t ctl, ObjChg_t chg, ResBasePtrList* list, bool me);
  // Whether nothing keeps the object alive through other objects' links.
  virtual bool notReferenced(bool locked);
  unsigned getSize(ObjChg_t type, bool locked);
  // `actual` true: the object's own list (may be null; the caller only reads
  // it, under the object's lock: the holders of its entries are kept by the
  // object's own list changes). `actual` false: a new
  // list the caller owns, holding only objects still in gpGlobalTable, or
  // null when there are none (entries found gone are also dropped from the
  // object's own list). Takes no lock but this object's.
  virtual ResBasePtrList* getPtr(ObjChg_t type, bool locked, bool actual);
  // `actual` true: nothing. Otherwise the object takes `ptr` (an empty list is deleted and null
  // stored) and deletes the previous list of that kind.
  virtual void setPtr(ObjChg_t type, ResBasePtrList* ptr, bool locked, bool actual);
  // How many objects list this one, in lists of any kind.
  std::size_t holderCount();
  virtual bool hasPtr(ObjChg_t type, bool locked);
  bool emptyListPtr(ObjChg_t type, bool locked);

  // ---- definition attributes ----
  void setMandatory(std::uint32_t v) { its_Mandatory.store(v); }
  void setOrdering(std::uint32_t v) { its_Ordering.store(v); }
  void setRecoveryPolicy(std::uint32_t v) { its_RecoveryPolicy.store(v); }
  void setRsrcPolicy(ResSelPolicy v) { its_Policy.store(v); }
  std::uint32_t getMandatory() const { return its_Mandatory.load(); }
  std::uint32_t getOrdering() const { return its_Ordering.load(); }
  std::uint32_t getRecoveryPolicy() const { return its_RecoveryPolicy.load(); }
  ResSelPolicy getRsrcPolicy() const { return its_Policy.load(); }

  bool isZENORObj() const { return its_Virtual.load(); }
  void setZENORObj(bool v) { its_Virtual.store(v); }
  // Releases the object's event and selection registrations without
  // waiting: every callback is made invalid (a selection callback is also
  // detached from this object, noContainer) and one command group with an
  // unregistration per registration id is sent; each answer drops its slot
  // (RsrcUnregEvtResp, which holds a reference on the object meanwhile).
  // With `deleteWhenDone` the answer that leaves no registration marks the
  // object for deletion. Slots that hold a callback but no id (refused
  // registrations) are emptied at once.
  // True: nothing was sent (a constituent of an aggregate, no registration,
  // no id to release, or no session), and the caller may go on at once.
  // False: answers are due, or a release is already under way (a second
  // call sends nothing). A new registration stored afterwards starts a new
  // round. Never waits; may run on any thread, the session's dispatch
  // thread included.
  virtual bool unreg(bool deleteWhenDone);
  // Whether any of the twelve slots still holds an id or a callback.
  bool registrationsLeft(bool locked = false);
  virtual ClassInfo* getClassInfo();
  // A new copy of the class name (caller frees with free()).
  virtual char* getClassName();
  virtual const char* getClassName(bool constant);

  // ---- event registrations ----
  // Stores the id and callback (owned from here on) of a slot, by handle
  // (`byHandle`) or by selection. Nothing for a null object or a bad slot.
  static void setRegEvntID(ResBase* obj, RegEvent_t slot, tn_registration_id_t id, bool byHandle,
                           QUIVEventCallbackV1* cb);
  // Drops a slot's registration (its callback is deleted). A slot above 5
  // gives false and changes nothing; otherwise true when no callback is
  // left in any of the twelve slots.
  bool noRegEvntLeft(unsigned slot, bool byHandle, tn_registration_id_t id);
  // The registration a slot holds now (id 0 and null for a bad slot).
  void getRegistration(unsigned slot, bool byHandle, tn_registration_id_t& id, QUIVEventCallbackV1*& cb);
  // Ends registration `id` of a slot, whose callback was `cb`, once its
  // unregistration was answered. A slot that still holds it is emptied; a
  // slot registered anew meanwhile keeps its new registration (id 0: the
  // slot holds it while it holds `cb`). `cb` is deleted unless
  // `keepCallback` (the end was not confirmed) or the slot holds it anew.
  // True when no callback is left in any of the twelve slots; a slot above
  // 5 gives false and changes nothing.
  bool endRegistration(unsigned slot, bool byHandle, tn_registration_id_t id, QUIVEventCallbackV1* cb,
                       bool keepCallback);
  // The by-handle callback of a slot (null for a bad slot).
  QUIVEventCallbackV1* getRegCallback(int slot);
  // A copy of the members (the caller deletes it), null without members.
  // A group's or relationship's copy leaves out resources in error and
  // shows a nested group instead of the resource that stands for it.
  ResBasePtrList* getMembers(bool locked);

  // ---- locks ----
  void lock() QN_ACQUIRE(its_Lock) { its_Lock.lock(); }
  void unlock() QN_RELEASE(its_Lock) { its_Lock.unlock(); }
  static void lockMbr(ResBase* obj) QN_ACQUIRE(obj->its_MbrLock);
  static void unlockMbr(ResBase* obj) QN_RELEASE(obj->its_MbrLock);
  Ixo_Mutex* getLock() { return &its_Lock; }

  // ---- kind and names ----
  ResKind getKind() const { return its_RsrcKind.load(); }
  // TGTMBR, EQUMBR and AGGREGATE are reported as RESOURCE when `asResource`.
  ResKind getKind(bool asResource) const;
  void setKind(ResKind kind) { its_RsrcKind.store(kind); }
  ResKind getSimulatedType() const { return its_simulatedType; }
  // The name itself when `own` is true, else a copy to free(); null without
  // a name or for a null object.
  static char* getName(ResBase* obj, bool own);
  char* getName(bool own) { return getName(this, own); }
  const char* getNameConst();
  // Copies the name into `out`; false (and `out` untouched) without one.
  // Takes the lock unless the calling thread holds it.
  bool nameInto(std::string& out);
  // Copies first, then swaps: the old text is freed only once the copy is
  // made. Throws RMOperError when no copy can be made (the old name stays).
  void setName(const char* name);
  void setOldName(const char* name);
  void modifyName(const char* name);
  bool nameModified(const char* name);
  char* getOldName(bool own);

  // The IP version of a service address (4 for every other object); an
  // engine name carries any other version.
  std::uint32_t getIPVersion() const { return its_IPVersion; }

  // ---- handle, control point ----
  static const qn_resource_handle* getRsrcHndl(const ResBase* obj);
  const qn_resource_handle* getRsrcHndl() const { return &rsrcHndl; }
  void setRsrcHndl(const qn_resource_handle* handle);

  // ---- the object's own row of the replicated cleanup list ----
  // Read and written under the object's lock (the engine queue thread
  // writes it while other threads read it).
  StateReplication getSrData() {
    lock();
    StateReplication copy = srData;
    unlock();
    return copy;
  }
  void setSrFlag(std::uint32_t flag) {
    lock();
    srData.flag = flag;
    unlock();
  }
  // The whole row (the control class's cleanup list gives it); null clears.
  void setSrData(const StateReplication* row) {
    lock();
    if (row != nullptr)
      srData.clone(*row);
    else
      srData.erase();
    unlock();
  }

  // ---- validity and state flags ----
  static bool isInitialized(ResBase* obj);
  static bool isValid(ResBase* obj);
  bool isInitialized() { return isInitialized(this); }
  bool isValid() { return isValid(this); }
  void setValid(bool v, bool locked);
  bool isTouched() const { return its_Touched.load(); }
  bool isManualMode() const { return its_ManualMode.load(); }
  void setManualMode(bool v) { its_ManualMode.store(v); }
  bool isDeletePending() const { return its_DeletePending.load(); }
  void setDeletePending(bool v) { its_DeletePending.store(v); }
  bool isDeleted() const { return its_DeleteMe.load(); }
  void setDeleteMe(bool v) { its_DeleteMe.store(v); }
  bool mayBeDeleted();
  void setError(cu_error_t* error);
  cu_error_t* getError();
  void setInError(bool v) { its_InError.store(v); }
  bool getInError() const { return its_InError.load(); }
  void setHasInfo(bool v) { itsHasInfo.store(v); }
  void setOpStateIsInitial(bool v) { its_OpStateIsInitial.store(v); }
  bool getOpStateIsInitial() const { return its_OpStateIsInitial.load(); }
  bool getHasInfo() const { return itsHasInfo.load(); }
  // A cleanup of this (aggregate) resource was sent; cleared when one may
  // be sent again.
  void setCleanupSent(bool v) { its_CleanupSent.store(v); }
  bool getCleanupSent() const { return its_CleanupSent.load(); }
  // Whether the engine has not yet been given the initial binding of this
  // aggregate's constituents (its first mirror gives it, then clears it).
  bool isBindingStateInitial() const { return its_BindingStateInitial.load(); }
  void setBindingStateInitial(bool v) { its_BindingStateInitial.store(v); }
  // The mask of attribute changes not yet passed on to the rules engine
  // (the MODIFY_ATTRIBUTES work hands it over).
  void setModified(long mask) { its_Modified.store(mask); }
  long getModified() const { return its_Modified.load(); }
  int getMemberCnt() const { return static_cast<int>(its_MbrCnt.load()); }
  // How many resources the container's selection matched when it was
  // defined; what the engine is told as the container's expected size.
  void setInitialMemberCount(std::uint32_t n) { its_InitialMemberCount.store(n); }
  std::uint32_t getInitialMemberCount() const { return its_InitialMemberCount.load(); }
  void setRoot(Root* root);
  static Root* getRoot(ResBase* obj);
  Root* getRoot() { return getRoot(this); }
  void setParent(RG* parent);
  RG* getParent();

  // ---- configuration validity ----
  // Adds (once) or removes a row of the daemon's message set in the
  // object's configuration-validity list and publishes the texts of the
  // rows, in the order they came, through the installed publisher (the
  // ConfigValidity attribute of a group or relationship). `what` names the
  // kind of object the row is for. A change that changes nothing publishes
  // nothing.
  void setConfigValidity(ResKind what, unsigned row, bool add);
  bool hasConfigValidity(unsigned row);
  // The texts of the rows, joined ("" for none).
  std::string getConfigValidity();
  using ConfigValidityPublisher = void (*)(ResBase* obj, ResKind what, const std::string& text);
  static void setConfigValidityPublisher(ConfigValidityPublisher publisher);
  // Re-checks an aggregate (a floating or concurrent resource) and its
  // relationships after nodes went away: the group gets row 179 when no
  // node of its node list is allowed by its groups (and row 182 upwards),
  // a Collocated or DependsOn relationship row 180 when source and targets
  // share no node, an AntiCollocated one row 181 when they share exactly
  // one allowed node. A relationship that targets it without a source is
  // dropped. Nothing without a node list.
  void dynVerifyRel();

  // ---- registry ----
  bool isDeletedFromRegistry() const { return its_DeletedFromRegistry.load(); }
  void setDeletedFromRegistry(bool v) { its_DeletedFromRegistry.store(v); }

  // ---- reference counting and deletion ----
  // A marked object with `force` gets no reference (false); otherwise the
  // count rises (true).
  bool upRef(bool locked, bool force) override;
  // Lowers the count (never below 0). When the object is then marked and
  // unreferenced, deleteMe(false) runs; true: the object is gone (and, when
  // `locked`, the caller's lock went with it); false: nothing was destroyed
  // and a `locked` caller still holds the lock.
  bool decRef(bool locked) override;
  void markDeleted() { its_DeleteMe.store(true); }
  // True when the object is not in gpGlobalTable or is marked: safe on an
  // object that is already destroyed.
  bool isMarkedForDeletion() const override;
  // The engine learns of the object (true) or forgets it (false).
  void inUse(bool touch);
  unsigned getRefCt();

  // The installed code version of the node this object stands for (a
  // node's own, or what its daemon announced).
  void set_ZENOR_IVN(std::uint32_t version) { its_IVN.store(version); }
  std::uint32_t get_ZENOR_IVN() const { return its_IVN.load(); }

  // ---- requests ----
  // Takes over the requests that peers sent for this object's handle
  // before it existed (kept on a placeholder in the core object's
  // temporary list). The placeholder leaves the list and is released
  // through its reference count. Whether there was one.
  bool takeOverTemporary();
  // The stored requests (a copy), or all of them taken out (a new empty
  // list stays), or a new list installed.
  RequestList copyRequests();
  RequestList getRequestsAndClear();
  void setRequestList(RequestList list);
  // Applies a received request message to the stored requests (see
  // applyRequestMessage); on the master the waiting sender is woken.
  AppliedRequest modifyRequest(const RequestPayload& p, bool isMaster, bool isGroup);
  // ListRequest format 1.
  std::string listRequest(bool withNodes);
  // Sends a request message through `send` and waits until this node has
  // applied it, at most `bound`. The sending-requests lock of the core
  // object (when there is one) serialises senders and is released on every
  // path. False when the message could not be sent, the peers rejected it
  // or the wait ran out: the caller answers with an error (or sends it
  // again) instead of waiting on.
  using RequestSend = bool (*)(const std::vector<unsigned char>& msg, void* ctx);
  bool sendRequestAndWait(const std::vector<unsigned char>& msg, RequestSend send, void* ctx,
                          qn::Duration bound);
  static constexpr std::chrono::seconds kRequestWaitBound{60};
  // Request messages all come from the master's node.
  static bool requestSenderAccepted(std::uint32_t senderNodeNum, std::uint32_t masterNodeNum) {
    return senderNodeNum == masterNodeNum;
  }
  // The object a message-path token names (its identity on the sending
  // node), when that is this node and the object is still live; else null.
  // The object may go at any time after: the caller takes a reference
  // (upRef with force) before any use and treats a refusal as gone.
  static ResBase* liveTokenObject(const request_token& token);
  // The token identity of this object.
  std::uint64_t tokenIdentity() const;
  // Brings the stored requests in line with a committed Requests value
  // (diffRequests). With the engine queue enabled the changes wait on the
  // object for its MODIFY_REQUEST work, which is queued even when there
  // are none; otherwise they replace what waits in the new-request list.
  // False when the value and the stored list are both empty.
  bool setRequests(const qn_array_t* value);
  // The changes for the engine's MODIFY_REQUEST work (taken out), and the
  // requests waiting until the object is mirrored (taken out, or added to).
  RequestList takeEngineChanges();
  RequestList takeNewRequests();
  void keepNewRequests(RequestList list);
  // What an engine that does not hold this object yet (a new master's, or
  // one that forgot it) is to be given: a copy of every stored request.
  // The changes waiting meanwhile (new-request list, engine changes) are
  // dropped in the same step: the stored list already holds their effect,
  // and a non-master keeps only its latest commit's changes, so they are
  // not the whole of what the object was asked.
  RequestList requestsForNewEngine();
  // Changes that a request message made (modifyRequest on the master) for
  // the engine: with the engine queue enabled they wait for the object's
  // MODIFY_REQUEST work, which is queued; otherwise they wait until the
  // object is mirrored. None: nothing happens.
  void queueRequestChanges(RequestList changes);
  // The rules engine's notes on this object's requests (flags 0, 1, 2, 4 or
  // 0x80000000, see flagRequests); only for an object of the core object's
  // group or managed-resource list. Runs inside an engine call (engine
  // queue thread, engine lock held). What a note selects goes to the
  // installed sink (the way to the peers or the registry, which waits for
  // the peer group) in a work item of this object on the engine timer
  // worker; with no worker running, on this thread. Without a sink a
  // request the engine made itself is stored here as it is. A request the
  // engine made itself, or one a note marks active, becomes the active
  // request, whose source then goes to the installed active-request sink
  // (on this thread, no object lock held).
  void flagResourceRequest(RequestList notes);
  using RequestSelectionSink = void (*)(ResBase* obj, const request& selection, std::uint32_t outAction);
  static void setRequestSelectionSink(RequestSelectionSink sink);
  // The work item's reason (parm.vp: the selection, owned by the item).
  static constexpr int kWorkEngineSelection = 2;
  // Runs such an item (true) or answers false for any other reason; the
  // doWork of every kind of object that may hold requests passes it here.
  bool runSelectionWork(WorkBlock* work);
  // Frees what such an item holds when it is not run.
  static void dropSelectionWork(WorkBlock* work);
  // Where the active request's source is published (the object's control
  // point); null: it is only kept on the object.
  using ActiveRequestSink = void (*)(ResBase* obj, const std::string& source);
  static void setActiveRequestSink(ActiveRequestSink sink);
  // The source of the active request the last notes found (empty: none).
  std::string activeRequestSource();

  // ---- event subscriptions (ResSubscriptions.cpp) ----
  // The "Subscription" value's reset-init marks (bit 0 of an element's
  // filter, never written to the registry): prepSubscription takes them out
  // of the value before the update, prepSubscription2 puts them back right
  // after the registry write (`last` false) or out again right before it
  // (`last` true); an absent or empty value invalidates them.
  void prepSubscription(qn_array_t* value);
  void prepSubscription2(qn_array_t* value, bool last);
  void invalidateResetBit();
  // The value's subscriptions replace the object's (an element with an
  // empty consumer is skipped, consumers cut to 19 characters, the
  // reset-init mark restored from the marks of the last prepare). With the
  // engine queue enabled the change reaches the engine (mask 0x400 and
  // MODIFY_ATTRIBUTES work). False when the value and the object's list
  // are both empty.
  bool setSubscription(const qn_array_t* value);
  // Family 0 withdraws every subscription of `consumer`; otherwise one is
  // appended. Reaches the engine as setSubscription does.
  void addSubscription(const char* consumer, std::uint32_t eventFamily, std::uint64_t eventFilter);
  // A copy of the object's subscriptions (empty: none).
  std::vector<subscription> getSubscriptions();
  bool noSubscriptions();
  // The engine hears of a changed subscription list (mask 0x400 added to
  // what is still to pass on, MODIFY_ATTRIBUTES work) while its queue is
  // enabled.
  void subscriptionsChanged();

  // ---- colour (a node equivalency hands its colour on to its members) ----
  void setColor(int c) { its_OldColor.store(its_Color.exchange(c)); }
  int getColor() const { return its_Color.load(); }
  int getOldColor() const { return its_OldColor.load(); }

  // ---- invalid members of an equivalency ----
  // An equivalency's invalid members (its INVALID_RES list) and, on each
  // such member, the equivalencies that list it (its EQUIV_INVALID_RES
  // list) change only together, under one process-wide lock that is taken
  // before any object lock. Every object leaves both kinds of lists before
  // it is destroyed, so an entry found under that lock is a live object.
  static void addInvalidMember(ResBase* equivalency, ResBase* member);
  // The first invalid member of `equivalency` with that handle, with a
  // reference taken (upRef with force: a marked one is not found), or null.
  // The caller drops the reference.
  static ResBase* findInvalidMbrByRH(ResBase* equivalency, const qn_resource_handle* handle);
  // Ends one invalid-member link on both ends, or every link of an
  // equivalency; whether one was there.
  static bool removeInvalidMember(ResBase* equivalency, ResBase* member);
  static void clearInvalidMembers(ResBase* equivalency);

 protected:
  // Whether this object keeps lists of that kind (the base: 0-4, 11, 14).
  virtual bool keepsList(ObjChg_t type) const;
  // Entries of a list this object keeps (of any kind it keeps).
  unsigned ownListSize(ObjChg_t type, bool locked);
  // Whether a list copy keeps `element` (subclasses filter some kinds).
  virtual bool copyKeeps(ObjChg_t type, ResBase* element);
  // Called once an object's deletion has been decided, before it goes.
  // Sets the fields the destructor needs; the object lock is not held.
  void deleteNow(bool viaEngine);
  // The registrations an object still holds when it is destroyed: each
  // callback is made invalid (a selection callback also forgets its
  // container) and each id is unregistered by a request whose answer frees
  // the callback; nothing refers to the object any more and nothing waits.
  void releaseRegistrationsDetached();
  // Leaves every invalid-member link on both ends (see addInvalidMember);
  // a second call finds nothing. The destructors of the kinds that take
  // part call it first, while the object is whole, and ~ResBase again.
  // Call it holding no object lock.
  void leaveInvalidLinks();
  // Detaches from this object every selection callback it holds whose
  // unregistration is not awaiting its answer (noContainer): no event of
  // theirs adds a member to it afterwards. Call it holding no lock of the
  // object: a callback's container lock comes before them.
  void detachSelectionCallbacks();

  Ixo_Mutex its_Lock{IXO_MUTEX_ERRORCHECK};
  Ixo_Mutex its_MbrLock{IXO_MUTEX_ERRORCHECK};

  char* rsrcName QN_GUARDED_BY(its_Lock) = nullptr;
  char* rsrcOldName QN_GUARDED_BY(its_Lock) = nullptr;
  std::uint32_t its_IPVersion = 4;
  std::atomic<std::uint32_t> its_IVN{0};
  qn_resource_handle rsrcHndl = {0, 0, 0, 0, 0};
  std::atomic<bool> its_Valid{false};
  std::atomic<bool> its_Touched{false};
  std::atomic<bool> its_DeletedFromRegistry{false};
  std::atomic<bool> its_DeleteMe{false};
  std::atomic<bool> its_DeletePending{false};
  std::atomic<bool> its_ManualMode{false};
  std::atomic<bool> its_Virtual{false};
  std::atomic<bool> its_OpStateIsInitial{true};
  std::atomic<bool> its_InError{false};
  std::atomic<bool> itsHasInfo{true};
  std::atomic<bool> its_CleanupSent{false};
  std::atomic<bool> its_BindingStateInitial{true};
  std::atomic<long> its_Modified{0};
  std::atomic<std::uint32_t> its_Mandatory{0};
  std::atomic<std::uint32_t> its_Ordering{0};
  std::atomic<std::uint32_t> its_RecoveryPolicy{0};
  std::atomic<ResSelPolicy> its_Policy{ANY};
  std::atomic<int> its_InvalidCt{0};
  std::atomic<unsigned> its_MbrCnt{0};
  std::atomic<std::uint32_t> its_InitialMemberCount{0};
  cu_error_t* its_pError QN_GUARDED_BY(its_Lock) = nullptr;
  StateReplication srData QN_GUARDED_BY(its_Lock);
  RG* its_pRG QN_GUARDED_BY(its_Lock) = nullptr;
  Root* its_pRoot QN_GUARDED_BY(its_Lock) = nullptr;
  Resource* its_pAggr QN_GUARDED_BY(its_Lock) = nullptr;
  RG* itspParent QN_GUARDED_BY(its_Lock) = nullptr;
  unsigned its_RefCt QN_GUARDED_BY(its_Lock) = 0;
  std::atomic<ResKind> its_RsrcKind{UNDEFINED};
  const ResKind its_simulatedType;

  tn_registration_id_t regEvntId[MAX_NUM_EVENT] QN_GUARDED_BY(its_Lock) = {};
  QUIVEventCallbackV1* regEvntCbk[MAX_NUM_EVENT] QN_GUARDED_BY(its_Lock) = {};
  tn_registration_id_t regSlctId[MAX_NUM_EVENT] QN_GUARDED_BY(its_Lock) = {};
  QUIVEventCallbackV1* regSlctCbk[MAX_NUM_EVENT] QN_GUARDED_BY(its_Lock) = {};
  // A release of the registrations (unreg) is under way or was made.
  bool its_UnregPending QN_GUARDED_BY(its_Lock) = false;
  // The slots whose unregistration was sent and not answered yet (bit
  // slot, by handle; bit 8 + slot, by selection): a later round leaves them
  // to their answer.
  std::uint32_t its_UnregInFlight QN_GUARDED_BY(its_Lock) = 0;

  // ---- the wait for an applied request message ----
  std::mutex its_ReqLock;
  std::condition_variable its_ReqCV;
  bool its_ReqFlag = false;
  bool its_ReqRejected = false;  // the woken sender's message was rejected
  RequestList itsRequests QN_GUARDED_BY(its_Lock);
  RequestList itsNewRequests QN_GUARDED_BY(its_Lock);
  RequestList itsEngineChanges QN_GUARDED_BY(its_Lock);
  std::vector<subscription> itsSubscriptions QN_GUARDED_BY(its_Lock);
  ResetInitBits itsResetInitBits QN_GUARDED_BY(its_Lock);
  std::atomic<int> its_Color{0};
  std::atomic<int> its_OldColor{0};
  std::string itsActiveRequest QN_GUARDED_BY(its_Lock);
  void queueSelection(RequestSelectionSink sink, const request& selection, std::uint32_t outAction);
  std::vector<unsigned> its_ConfigValidity QN_GUARDED_BY(its_Lock);

 private:
  // The Tarn client layer releases the registrations of the slots.
  friend class TarnObjectRegistrations;
  // Set once deleteMe has decided to destroy: a second decision for the same
  // object (two threads reaching count 0 in turn) must not destroy it twice.
  bool its_Destroying QN_GUARDED_BY(its_Lock) = false;
  // Removes every entry `entry` from this object's list of that kind, or
  // of every kind.
  void dropLinkEntry(ObjChg_t type, const ResBase* entry);
  void dropLinkEntries(const ResBase* entry);
  // Leaves the table and every other object's link lists (see Links above),
  // and empties its own; from the destructor, holding no object lock.
  void leaveAllLinks();
  // The holders: `holder` lists this object `n` times more, or fewer.
  void listedBy(ResBase* holder, unsigned n = 1);
  void unlistedBy(ResBase* holder, unsigned n = 1);
  // Whether `holder` lists this object in any of its lists.
  bool isListedBy(ResBase* holder);
  // This object lists, or no longer lists, each entry of `list`.
  void noteEntries(const ResBasePtrList* list, bool listed);
  // Empties every list of this object; from the destructor.
  void dropOwnLists();
  // The list changes of chgResinList: whether the list changed.
  bool addToListLocked(ObjChg_t chg, ResBase* pChg) QN_REQUIRES(its_Lock);
  bool removeFromListLocked(ObjChg_t chg, ResBase* pChg) QN_REQUIRES(its_Lock);
  // Who lists this object, with the number of their entries that are it.
  // its_HoldersLock is a leaf: it is taken under a holder's object lock
  // and nothing is taken while it is held.
  qn::Mutex its_HoldersLock;
  std::unordered_map<ResBase*, unsigned> its_Holders QN_GUARDED_BY(its_HoldersLock);
  // Out of gpGlobalTable (deleted, or waiting on the engine's delete list):
  // readable without the table's lock by whoever lists the object.
  std::atomic<bool> its_LeftTable{false};
  // Link lists by kind; null or non-empty.
  ResBasePtrList* its_Lists[CHG_MAX] = {};
};

// The tree lock: serialises tree collection and reporting (root lists).
extern Ixo_Mutex* treeLock;
