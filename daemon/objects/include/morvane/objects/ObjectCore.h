// What the object model asks of the core object: its registry (the typed
// lists and the handle map), the node and master facts, the class
// information, and the relationships the daemon makes itself.
//
// The core object implements it and is installed once, when it is made
// (setObjectCore); objects reach it through objectCore() only, so the object
// model never includes or links the core. While there is none (null) every
// caller does without: tests of the object model run without a core object.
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

class ClassInfo;
class Equivalency;
class ManagedRelationship;
class Node;
class RG;
class Resource;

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
