// What the selection callbacks need of the object model beyond the objects
// themselves, behind one seam: the core object's node and managed-resource
// lists, the making of a new managed resource for a handle, the check of a
// new equivalency member, and the updates that are scheduled rather than
// made on the session dispatch thread (a member's removal, its aggregate
// and its rename).
//
// The daemon's form (installed by default) works on the core object; tests
// install a double. The callbacks change containers' member lists and the
// members' states themselves, through ResBase and the managed resource's
// Tarn view (TarnResource).
//
// Thread safety: every member may be called from any thread; the callers
// hold no object lock except where a member says otherwise.
#pragma once

#include <cstdint>

#include <cu_handle.h>

#include "morvane/objects/ResBase.h"
#include "morvane/classes/ResEnums.h"

class ClassInfo;
class Node;
class RG;
class Resource;

class SlctModel {
 public:
  virtual ~SlctModel() = default;

  // ---- the core object's lists (no reference taken) ----
  // The node with the handle, or null.
  virtual Node* findNode(const qn_resource_handle* handle) = 0;
  // The node with the identifier, or null.
  virtual Node* findNodeById(std::uint64_t nodeId) = 0;
  // The managed resource with the handle, or null.
  virtual Resource* findManaged(const qn_resource_handle* handle) = 0;

  // ---- new objects ----
  // A new resource of another resource manager's class for the handle,
  // entered in the managed-resource list (it is not a defined managed
  // resource); null when none can be made.
  virtual Resource* newResource(const qn_resource_handle* handle, ClassInfo* cls) = 0;
  // Enters a fixed resource bound to its node in the node's resources.
  virtual void linkRsrcWithNode(Resource* rsrc) = 0;

  // ---- equivalencies ----
  // Whether a new match may become a member of the equivalency (its class
  // is the member class and it is not itself a defined managed resource);
  // a refused one is recorded in the equivalency's invalid resources.
  virtual bool verifyDynamicSelectRes(ResBase* object, ResBase* equivalency) = 0;
  // The equivalency's membership changed.
  virtual void notifyResourceMembership(ResBase* equivalency) = 0;
  // The groups that use `equivalency` as their allowed nodes take `node`.
  virtual void addAllowedNode(ResBase* equivalency, Node* node) = 0;

  // ---- scheduled updates (never made on the calling thread) ----
  // CHG_ADD, CHG_DELETE or CHG_REPLACE of the resource's membership in
  // `container` (an equivalency, or an aggregate resource).
  virtual void scheduleResourceUpd(Resource* rsrc, chgd_t ctl, ResBase* container) = 0;
  virtual void scheduleResourceRename(Resource* rsrc, const char* name) = 0;
  // CHG_DELETE of a node from the equivalency.
  virtual void scheduleNodeUpd(Node* node, chgd_t ctl, ResBase* equivalency) = 0;
  virtual void scheduleNodeRename(Node* node, const char* name) = 0;

  // ---- the rules engine ----
  // Each root of `trees`: marked changed and reported unless its tree is
  // locked; the list's reference on it dropped. The list is left empty.
  virtual void reportTrees(TreeList& trees) = 0;
};

// The model the callbacks use: the one installed, else the daemon's form.
SlctModel* slctModel();
void setSlctModel(SlctModel* model);
