// A managed relationship: a kind and a condition from one source resource
// to target resources; its members are its supporters.
//
// Validity: the relationship's own invalid count starts at 0; its first
// supporter lowers it and losing the last one raises it again. The source
// group learns of both edges of the relationship's validity, 0 -> 1 and
// 1 -> 0, one unit each, so the group's count never drifts however often the
// relationship loses and regains its supporters.
//
// Locks: `locked` means the caller holds its_Lock, as everywhere in the
// object model. The counters run under itsMgdRelLock (after its_Lock) and call the source group's
// counters while holding it (relationship before group). The source group
// is remembered at setSource, so no lock of the source resource is taken
// while counting (the source may be the caller, holding its own lock).
#pragma once

#include <atomic>

#include "cu_error.h"
#include "morvane/objects/ResBase.h"

class Node;
class RG;
class Resource;

// Work reasons of a relationship.
enum RelationshipWork : std::int32_t {
  // Makes the DependsOn relationship from the source to a storage
  // container (parm.rh the container's handle); see doWork.
  REL_WORK_CONTAINER = 8,
};

class ManagedRelationship : public ResBase {
 public:
  ManagedRelationship();
  ManagedRelationship(Relationship rel, Conditional cond);
  // A defined (or daemon-made) relationship: own handle (null: none),
  // source handle (null: none), kind, condition and name (null: none). It
  // enters the core object's relationship list (when there is a core
  // object) and leaves it when destroyed.
  ManagedRelationship(const qn_resource_handle* own, const qn_resource_handle* sourceHandle, Relationship rel,
                      Conditional cond, const char* name);
  ~ManagedRelationship() override;

  // The source's handle (a copy).
  qn_resource_handle getSourceRH();
  // A source or a target is missing.
  bool isDangling() const { return its_Dangling.load(); }
  void setDangling(bool v) { its_Dangling.store(v); }
  // Reason REL_WORK_CONTAINER: the relationship from the source (this
  // placeholder's source handle) to the container named by parm.rh is
  // checked (ZENOR::verifyRelObj, container mode) and, when accepted, made
  // with a new handle and registered (ZENOR::createRelObj). Failures are
  // traced; nothing escapes. The placeholder itself is not a defined
  // relationship: it leaves the relationship list once its item has run
  // and goes when nothing holds it. Other reasons leave a trace.
  void doWork(WorkBlock* work) override;

  ResBase* getSource() const { return its_pSource.load(); }
  // Takes the source's group as the relationship's group (null: none).
  void setSource(ResBase* source);
  RelType getRelType();
  void modifyRelType(std::int32_t value, bool isKind);

  void incInvalidCnt(bool locked);
  void decInvalidCnt(bool locked);
  void incInvalidCnt(int n, bool locked) override;
  void decInvalidCnt(int n, bool locked) override;
  // Only the first increment counts: the count says whether there is a
  // supporter.
  void incMembCnt(int n, bool locked) override;
  // `n` supporters went; with none left (its usable members recounted when
  // it keeps a member list) the relationship becomes invalid: true.
  bool decMembCnt(int n, bool locked) override;
  int getSupporterCnt();

  const char* getClassName(bool) override { return kClassName; }
  static constexpr char kClassName[] = "Quor.ManagedRelationship";

  // ---- target upkeep ----
  // A new source (never null) in place of another: the old one stops
  // counting it (and goes when nothing refers to it), the new one counts
  // it; both trees are marked changed.
  void updSrc(Resource* pSource);
  // Replaces the targets by `pTgts` (taken; null: none).
  void updTgts(ResBasePtrList* pTgts);
  // One target went: the rest are written (setAttrTgts) and kept; the
  // source is told in any case.
  void updTgt(ResBase* pRes, bool Repl, bool Tarn);
  // The resource targets located on a node that left go.
  void updByNode(Node* pNode, bool Repl, bool Tarn);
  // Writes the targets as attribute "Target" (nothing for a daemon-made
  // relationship); the registry write rule.
  cu_error_t* setAttrTgts(ResBasePtrList* Tgts, bool Repl, bool Tarn);
  // Writes the targets that are outside `pdelRG` (not in it or in a group
  // nested in it); with none left outside, deletes the relationship's
  // registry entry instead (delfromReg).
  cu_error_t* setAttrTgts(RG* pdelRG, bool Repl, bool Tarn);
  // Counts the supporters again (the members' validity).
  void updMbrCnt();

  // ---- undefinition ----
  bool objUnDef(bool recursing) override;
  cu_error_t* delfromReg(bool Repl, bool Tarn);

  void getTrees(TreeList& trees, ResBase* pRes) override;

 protected:
  bool copyKeeps(ObjChg_t type, ResBase* element) override;

 private:
  int usableSupporters(bool locked);
  void makeContainerRelationship(const qn_resource_handle& container);

  std::atomic<ResBase*> its_pSource{nullptr};
  std::atomic<bool> its_Dangling{false};
  std::atomic<bool> its_Listed{false};
  qn_resource_handle MgdRelSrcRH QN_GUARDED_BY(itsMgdRelLock) = {0, 0, 0, 0, 0};
  Ixo_Mutex itsMgdRelLock;
  RelType MgdRelType QN_GUARDED_BY(itsMgdRelLock) = {NONE, NOCONDITION};
  RG* its_SrcGroup QN_GUARDED_BY(itsMgdRelLock) = nullptr;
};
