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

#include "ResBase.h"

class ManagedRelationship : public ResBase {
 public:
  ManagedRelationship();
  ManagedRelationship(Relationship rel, Conditional cond);
  ~ManagedRelationship() override;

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

  void getTrees(TreeList& trees, ResBase* pRes) override;

 protected:
  bool copyKeeps(ObjChg_t type, ResBase* element) override;

 private:
  int usableSupporters(bool locked);

  std::atomic<ResBase*> its_pSource{nullptr};
  Ixo_Mutex itsMgdRelLock;
  RelType MgdRelType QN_GUARDED_BY(itsMgdRelLock) = {NONE, NOCONDITION};
  RG* its_SrcGroup QN_GUARDED_BY(itsMgdRelLock) = nullptr;
};
