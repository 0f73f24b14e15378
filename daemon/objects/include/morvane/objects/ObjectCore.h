// What the object model asks of the core object: its registry (the typed
// lists and the handle map), the node and master facts, the class
// information, and the relationships the daemon makes itself.
//
// It is also the objects' one way out to the rest of the daemon: the work
// items they hand to the rules-engine queue and the worker threads, their
// calls of the engine, and the registry updates they open. The objects do
// not find the update controller, the engine queue or the workers
// themselves: what the core is given, they reach through it.
//
// The core object implements it and is installed once, when it is made
// (setObjectCore); objects reach it through objectCore() only, so the object
// model never includes or links the core. While there is none (null) every
// caller does without: tests of the object model run without a core object,
// or with one of their own that records what the objects ask of it.
//
// Thread safety: objectCore() and setObjectCore() may be called from any
// thread; what the members guarantee is the core object's contract.
#pragma once

#include <cstdint>
#include <ctime>

#include "cu_error.h"
#include "cu_handle.h"
#include "moxa_rmf/qn_value.h"
#include "morvane/classes/ClassDirectory.h"
#include "morvane/classes/ResEnums.h"
#include "morvane/objects/ResBase.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkParm.h"

class ClassInfo;
class Equivalency;
class ManagedRelationship;
class Node;
class RG;
class Resource;
class UpdObj;
class WorkBlock;
class WorkOwner;
namespace moxa_rmf2v {
class RMVerUpd;
}

class ObjectCore : public ClassDirectory {
 public:
  // How a relationship definition is checked (verifyRelObj).
  enum VerifyMode : std::int32_t {
    VERIFY_NORMAL = 0,
    VERIFY_INIT = 1,
    VERIFY_NOWAIT = 2,
    // The source need not be a group member (the container relationship).
    VERIFY_INIT_CONTAINER = 3,
  };

  // The answers of the registry update operations and the kinds of update
  // (the update controller's own codes; the core checks that they agree).
  static constexpr int kUpdInvalid = 0;
  static constexpr int kUpdOwned = 1;
  static constexpr int kUpdSuccessful = 2;
  static constexpr int kUpdSent = 3;
  static constexpr int kUpdPending = 4;
  static constexpr int kUpdQueued = 5;
  static constexpr int kUpdFailed = 6;
  static constexpr int kUpdCancel = 7;
  static constexpr int kCommandUpd = 0;
  static constexpr int kTarnUpd = 1;

  // The worker threads objects hand work to: the one that runs the core
  // object's work, timers and registry updates, and the one that runs the
  // rules-engine bridge's work and operator requests.
  enum class WorkerThread : std::int32_t { kTimer = 0, kEngineTimer = 1 };

  virtual ~ObjectCore() = default;

  // ---- registry ----
  virtual void enqueue(Lists which, ResBase* item) = 0;
  virtual void removeThis(Lists which, ResBase* item) = 0;
  // Walks keep one position per thread and list.
  virtual ResBase* getFirst(Lists which, bool erase) = 0;
  virtual ResBase* getNext(Lists which, bool erase) = 0;
  // With `lockRes` the caller gets a reference and must drop it.
  virtual ResBase* findRsrcByRH(Lists which, const qn_resource_handle* pRH, bool lockRes) = 0;
  virtual Node* findNodeByID(const std::uint64_t* id) = 0;
  virtual ClassInfo* getClsInfo(std::uint16_t classId) = 0;
  // findClassByName (ClassDirectory): the record of a class by name.
  // Deletes a resource that nothing refers to; whether it went. The caller
  // holds none of the resource's locks.
  virtual bool delRes(Resource* pRes) = 0;
  virtual RG* getDefaultRG() const = 0;

  // ---- this node and the master ----
  virtual std::uint32_t getMyNodeNum() const = 0;
  virtual std::uint32_t getMasterNodeNum() const = 0;
  virtual bool isMaster() const = 0;
  virtual void setMasterID(std::uint64_t id) = 0;
  virtual void setMasterName(const char* name) = 0;
  virtual void setMyNodeName(const char* name) = 0;
  // This node's own node object (null while it has none).
  virtual Node* getSelf() const = 0;
  virtual void setSelf(Node* node) = 0;
  virtual void nodeJoin() = 0;
  virtual void nodeLeave(const struct timespec* pTime) = 0;
  virtual bool getHasOpUsabilityState() const = 0;
  virtual bool getLogicDeckLoaded() = 0;
  // The status the core object shows changed: it is rebuilt and posted.
  virtual void statusChanged() = 0;

  // ---- requests and moves ----
  // Held while an object sends a request and waits for its answer.
  virtual void sendingRequestLock() = 0;
  virtual void sendingRequestUnlock() = 0;
  virtual void clearMoveInProgress(ResBase* obj) = 0;

  // ---- registry updates and the configuration's own objects ----
  // Whether a registry update may be made now (`internal`: the daemon's
  // own, else a command's). The base: never.
  virtual bool updAllowed(bool /*internal*/) const { return false; }
  // Marks registry updates invalid after a registry failure.
  virtual void setUpdInvalid(bool /*v*/) {}
  // The equivalency of all peer nodes (null while there is none).
  virtual Equivalency* getDefaultEqu() const { return nullptr; }
  // Whether a resource may become a member of an equivalency that selects
  // its members (its class is the member class, and it is not a managed
  // resource); a refused one is listed as an invalid member. The base
  // accepts what is not a managed resource.
  virtual bool verifyDynamicSelectRes(ResBase* pRes, ResBase* pContainerRes);
  // A node left the cluster: it leaves the cluster's excluded nodes (and
  // the registry's ExcludedNodes when `Repl`). The base: nothing.
  virtual void rmvExcludedNode(Node* /*pNode*/, bool /*Repl*/) {}
  // `obj`'s name or handle changed (called by ResBase after the change; the
  // caller of a handle change may hold the object's lock): a core that
  // finds its objects by name or handle looks them up under the new ones
  // from now on. The base: nothing.
  virtual void identityChanged(ResBase* /*obj*/) {}

  // ---- the rules engine ----
  // Whether the engine queue runs: work handed to it is carried out (only
  // on the master). The base: no queue.
  virtual bool engineEnabled() const { return false; }
  // Hands the engine queue a work item for `owner` with the engine
  // selector `selector` as its reason and `parm` as its parameter
  // (`locked`: the caller holds the owner's object lock). Whether an item
  // was handed over: none without a queue or a work pool, and none while
  // the pool gives no item. A queue that is not enabled gives the item back
  // unrun. The base: nothing is queued.
  virtual bool queueWork(WorkOwner* /*owner*/, int /*selector*/, bool /*locked*/, workparm_t /*parm*/) {
    return false;
  }
  // Calls the engine (written WexaArgs<SELECTOR>{arguments...}): 0
  // accepted, 1 refused, 2 and 3 failures. Refused while there is no queue
  // (the base).
  virtual int engineCall(const WexaCall& /*call*/, unsigned /*mode*/) { return 1; }
  // Takes an object whose deletion is decided and that has left the object
  // table: the engine queue destroys it after the current engine sequence.
  // False when there is no queue (the base): the caller destroys it.
  virtual bool deleteAfterEngine(WorkOwner* /*obj*/) { return false; }

  // ---- the worker threads ----
  // Whether work can be handed to the worker (it runs and there is a work
  // pool). The base: no worker.
  virtual bool hasWorker(WorkerThread /*which*/) const { return false; }
  // Queues a work item for `owner` with reason `reason` and parameters
  // `parm`, `parm2` on the worker; whether it was queued (not without a
  // worker, a pool or an item: the caller still owns what the parameters
  // point to). The base: nothing is queued.
  virtual bool scheduleWork(WorkerThread /*which*/, WorkOwner* /*owner*/, int /*reason*/, bool /*locked*/,
                            workparm_t /*parm*/, workparm_t /*parm2*/) {
    return false;
  }

  // ---- registry updates ----
  // An update object of kind `kind` (kCommandUpd, kTarnUpd); null while
  // updates cannot be made (the base). The operations below take a null
  // update and answer kUpdInvalid for it; deleteUpdObj gives it back.
  virtual UpdObj* newUpdObj(int /*kind*/) { return nullptr; }
  virtual int bgnUpdate(UpdObj* /*update*/) { return kUpdInvalid; }
  virtual int endUpdate(UpdObj* /*update*/) { return kUpdInvalid; }
  virtual int CMDComplete(UpdObj* /*update*/) { return kUpdInvalid; }
  virtual int cancelUpd(UpdObj* /*update*/) { return kUpdInvalid; }
  virtual void deleteUpdObj(UpdObj* /*update*/) {}
  // The versioned registry the updates stage into (null: none, the base).
  virtual moxa_rmf2v::RMVerUpd* registry() const { return nullptr; }

  // ---- relationships the daemon makes itself (see ZENOR.h) ----
  // A new handle for one (all zero while the relationship class has no
  // control point).
  virtual qn_resource_handle newRelationshipHandle() = 0;
  virtual cu_error_t* verifyRelObj(const qn_resource_handle* sourceHandle, const qn_array_t* targets,
                                   std::uint32_t relationship, std::uint32_t condition, const char* name,
                                   ResBasePtrList* targetObjects, Resource*& source,
                                   ManagedRelationship* existing, bool chg, VerifyMode mode) = 0;
  virtual cu_error_t* createRelObj(const qn_resource_handle* handle, const qn_resource_handle* sourceHandle,
                                   std::uint32_t relationship, std::uint32_t condition, const char* name,
                                   const ResBasePtrList* targetObjects, Resource* source,
                                   ManagedRelationship** created, bool inError) = 0;
};

// The installed core (null while there is none).
ObjectCore* objectCore();
// Installs `core` (null: none).
void setObjectCore(ObjectCore* core);
// Removes `core` if it is the one installed (a core object that goes).
// Installing a core also makes it the default class directory and lets the
// move states name their targets from its lists.
void clearObjectCore(ObjectCore* core);
// Deletes a resource that nothing refers to while there is no core object
// (never a daemon-internal one); whether it went.
bool delResWithoutCore(Resource* pRes);
