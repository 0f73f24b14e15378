// A resource group, in the form the object base and the resource trees
// need: its root (ResBase::getRoot), its companion resource (the resource
// that stands for it inside an outer group) and its allowed-node list
// (ALLOWEDNODES). Thread safety as ResBase.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "cu_error.h"
#include "morvane/objects/ResBase.h"
#include "moxa_rmf/qn_value.h"
#include "moxa_rmf/rm_constants.h"

class Node;

class RG : public ResBase {
 public:
  ~RG() override;

  // The bare group (the object tests' and the trees' form): no root, no
  // companion, no counts.
  RG();
  // A whole group: named, with its root (in LISTROOT) and its companion
  // resource, in LISTRG when the core object exists, and invalid by two
  // units (no member yet; allowed nodes not yet usable), passed to the root.
  // Throws RMOperError when the name cannot be copied.
  RG(const char* name, const qn_resource_handle* handle, std::uint32_t mbrLocation, std::uint32_t priority,
     tarn_opstate_t nominal);

  // The invalid units pass on at once, always, to the outer group or, for
  // a top group, to the root; the root holds the sum of the tree.
  void incInvalidCnt(int n, bool locked) override;
  void decInvalidCnt(int n, bool locked) override;
  // The first member takes the group's own "no member" unit away (without
  // passing it on) and tells the outer group or root; the last puts it back.
  void incMembCnt(int n, bool locked) override;
  bool decMembCnt(int n, bool locked) override;
  // The group's tree is valid.
  bool isGroupValid();
  tarn_opstate_t getNominalState() const { return its_Nominal.load(); }
  std::uint32_t getMbrLoc() const { return its_MbrLocation.load(); }
  std::uint32_t getPriority() const { return its_Priority.load(); }
  tarn_opstate_t getRGState() const { return its_RGState.load(); }
  void setRGState(tarn_opstate_t s) { its_RGState.store(s); }
  bool getIsBusy() const { return its_IsBusy.load(); }
  void setIsBusy(bool v) { its_IsBusy.store(v); }
  // The lock status (0 or 1) and the move status (one bit, with the token of
  // the move request it belongs to) the engine bridge publishes from the
  // group's observed state.
  std::uint32_t getRGLockStatus() const { return its_LockStatus.load(); }
  void setRGLockStatus(std::uint32_t v) { its_LockStatus.store(v); }
  struct MoveStatus {
    std::uint32_t status = 0;
    std::uint32_t token[4] = {0, 0, 0, 0};
  };
  void setRGMoveStatus(std::uint32_t status, const std::uint32_t token[4]) {
    lock();
    its_MoveStatus.status = status;
    for (int i = 0; i < 4; ++i) its_MoveStatus.token[i] = token[i];
    unlock();
  }
  MoveStatus getRGMoveStatus() {
    lock();
    MoveStatus copy = its_MoveStatus;
    unlock();
    return copy;
  }
  // Nests this group in `outer` (null: it becomes a top group again).
  void setOuter(RG* outer);
  // Nests this group in `outer` instead of the group it is nested in now,
  // with all its units: they leave the former outer group and reach the
  // new one under this group's lock, so that no count this group passes on
  // meanwhile goes to the wrong one. The units moved.
  int moveOuter(RG* outer);
  // The group's definition attributes, as its companion resource changes.
  void chgAttr(std::uint32_t mandatory, std::uint32_t ordering, std::uint32_t recoveryPolicy);

  // The versioned registry's object type of the group's row: 2 for a
  // resource group (the default), 6 for a parallel resource. Every registry
  // write of the group goes to it.
  void setObjectID(std::uint32_t id) { its_ObjectID.store(id); }
  std::uint32_t getObjectID() const { return its_ObjectID.load(); }

  Resource* getRGToRsrc(bool /*locked*/) const { return its_RGToRsrc.load(); }
  void setRGToRsrc(Resource* r) { its_RGToRsrc.store(r); }

  // A changed definition applied to the group: each member that is not
  // given (null, or an empty optional) leaves that value as it is. A given
  // allowed node takes `allowedNodeObj` (the object its check resolved) and
  // its handle; an excluded list, a subscription or a request list replace
  // the group's (an empty array: none). The group's tree is marked changed.
  // Runs on the caller's thread without treeLock; each part locks itself.
  struct Change {
    const qn_resource_handle* allowedNode = nullptr;
    ResBase* allowedNodeObj = nullptr;
    const char* name = nullptr;
    std::optional<std::uint32_t> memberLocation;
    std::optional<std::uint32_t> priority;
    std::optional<tarn_opstate_t> desiredState;
    const qn_array_t* excludedList = nullptr;
    const qn_array_t* subscription = nullptr;
    const qn_array_t* requests = nullptr;
  };
  void changeRGObj(const Change& change);

  // ---- node lists ----
  // The allowed node is an Equivalency of peer nodes or one Node; the
  // nodes it gives are the group's ALLOWEDNODES (each such node lists the
  // group in its RG_ALLOWEDNODES, and so does the equivalency). While the
  // group has no allowed node it holds one invalid unit (the second unit
  // the group is made with); the group's rows 177 (no allowed node) and
  // 178 (none left by collocated enclosing groups) say why, row 182 on the
  // enclosing groups.
  // Sets the allowed node (null: none; see ObjChgNodes). The same one again
  // changes nothing unless `Modified`.
  void setAllowedNode(ResBase* pRes, bool Modified);
  // The allowed node went: the default equivalency in its place (for
  // null), the registry's allowed node reset, the lists re-derived.
  void updAllowedNode(ResBase* pRes, bool Repl, bool Tarn, bool Modified);
  void setEquAN(ResBase* pRes);
  ResBase* getEquAN();
  ResBase* getAllowedNode();
  qn_resource_handle getAllowedNodeRH();
  void setAllowedNodeRH(const qn_resource_handle* handle);
  // Resets attribute "AllowedNode" to none; the registry write rule.
  cu_error_t* altNodeAttr(bool Repl, bool Tarn);
  // Gives the group's allowed-node unit back (the nodes are usable) or
  // takes it (none): each at most once in turn.
  void releaseAllowedNodeUnit();
  void takeAllowedNodeUnit();
  bool holdsAllowedNodeUnit();
  // A new list (the caller's) of the allowed nodes; null for none.
  ResBasePtrList* getAllowedNodes() { return getPtr(ALLOWEDNODES, false, false); }
  // Replaces the excluded handles (null or empty: none); the nodes named
  // list the group in their RG_EXCLUDEDNODES. False when old and new are
  // both empty.
  bool setExcludedList(const qn_array_t* what);
  std::vector<qn_resource_handle> getExcludedList();
  // The excluded nodes again from the handles (handles without a node are
  // passed over); MODIFY_ATTRIBUTES work with the excluded-list mark.
  void updExcludedNodes();
  // A new list (the caller's) of the excluded nodes; null for none.
  ResBasePtrList* getExcludedNodes() { return getPtr(MBR_EXCLUDEDNODES, false, false); }
  // A node left the cluster: it leaves the excluded nodes; when that
  // shrank them, the rest are written as "ExcludedList" (with `Repl`) and
  // MODIFY_ATTRIBUTES work is queued.
  void rmvExcludedNode(Node* pNode, bool Repl);

  // ---- trees and undefinition ----
  // Puts the group and everything inside it into the tree of `pRoot` (null:
  // a tree of its own), with its invalid units.
  void switchTree(Root* pRoot, bool recursing);
  bool objUnDef(bool recursing) override;
  cu_error_t* delfromReg(bool Repl, bool Tarn, std::int32_t del, ResBasePtrList* SRel, ResBasePtrList* TRel);

  // A group with a companion resource is deleted through the companion.
  bool deleteMe(bool onWEXAQ) override;
  void getTrees(TreeList& trees, ResBase* pRes) override;
  bool hasPtr(ObjChg_t type, bool locked) override;

 protected:
  bool keepsList(ObjChg_t type) const override;

 private:
  std::atomic<Resource*> its_RGToRsrc{nullptr};
  std::atomic<std::uint32_t> its_ObjectID{2};
  std::atomic<tarn_opstate_t> its_Nominal{TARN_OPSTATE_OFFLINE};
  std::atomic<tarn_opstate_t> its_RGState{TARN_OPSTATE_UNKNOWN};
  std::atomic<std::uint32_t> its_MbrLocation{0};
  std::atomic<std::uint32_t> its_Priority{0};
  std::atomic<bool> its_IsBusy{false};
  std::atomic<std::uint32_t> its_LockStatus{0};
  MoveStatus its_MoveStatus QN_GUARDED_BY(its_Lock);
  qn_resource_handle RGAllowedNodeRH QN_GUARDED_BY(its_Lock) = {0, 0, 0, 0, 0};
  ResBase* RGAllowedNode QN_GUARDED_BY(its_Lock) = nullptr;
  ResBase* pEquAN QN_GUARDED_BY(its_Lock) = nullptr;
  std::vector<qn_resource_handle> RGExcludedList QN_GUARDED_BY(its_Lock);
  // The unit the group holds while it has no usable allowed node.
  bool its_ANUnit QN_GUARDED_BY(its_Lock) = true;
};
