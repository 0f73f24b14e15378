// An equivalency: a set of interchangeable members of one class with a
// minimum number of members below which it is invalid. Its members (MBRS),
// invalid members (INVALID_RES) and removed members (EQV_RMVDMBRS). A copy of
// its members leaves out resources without class information.
//
// Validity: an equivalency starts invalid (count 1) and becomes valid at its
// minimum-th usable member. Its first member tells the relationships that
// target it (their first supporter) and the groups that use it as allowed
// nodes; its last member tells the relationships.
//
// Locks: the counters run under its_Lock and call the relationships' and
// groups' counters while holding it (equivalency before relationship or
// group).
#pragma once

#include <atomic>
#include <string>

#include "cu_error.h"
#include "morvane/objects/ResBase.h"
#include "moxa_rmf/qn_value.h"

class Node;

class Equivalency : public ResBase {
 public:
  explicit Equivalency(std::uint32_t minimum = 1, ResSelPolicy policy = ANY);
  ~Equivalency() override;

  std::uint32_t getMinimum() const { return its_Minimum.load(); }
  // The class of its members ("" while none is known) and its selection
  // string ("" for an enumerated membership); copies, under its_Lock.
  std::string getMbrClass();
  void setMbrClass(const char* className);
  std::string getSelectStr();
  void setSelectStr(const char* selection);
  bool isSelect() { return !getSelectStr().empty(); }
  ResSelPolicy getPolicy() const { return its_Policy.load(); }

  void incInvalidCnt(bool locked);
  void decInvalidCnt(bool locked);
  void incInvalidCnt(int n, bool locked) override;
  void decInvalidCnt(int n, bool locked) override;
  void incMembCnt(int n, bool locked) override;
  bool decMembCnt(int n, bool locked) override;

  const char* getClassName(bool) override { return kClassName; }
  static constexpr char kClassName[] = "Quor.Equivalency";

  // ---- membership upkeep ----
  // The framework class id of the members (0 while none is known).
  std::uint16_t getMbrClassId() const { return its_ClassId.load(); }
  void setClassId(std::uint16_t id) { its_ClassId.store(id); }
  // Replaces the members by `pMbrs` (taken; null: none) of class `cl_id`:
  // a selection string goes with its invalid members, the members that
  // leave forget the equivalency and those that come learn it, the
  // relationships' trees that target it are marked changed, the members
  // are recounted and the groups allowed on it re-evaluated.
  void updMbrs(ResBasePtrList* pMbrs, std::uint16_t cl_id);
  // Replaces the membership by a selection (null or "": none): every
  // member goes, the old selection's registrations end and the new one is
  // registered (through the installed registrar; its events add the
  // members).
  void updSelStr(const char* pSelStr, std::uint16_t cl_id);
  // One member comes (CHG_ADD) or goes. An applied change re-evaluates the
  // groups allowed on it and, unless it is daemon-internal, writes the new
  // Membership. A floating or concurrent member without members of its own
  // lowers the member count by one however the change went (the count
  // that such a member never raised is never lowered: see ObjChgUpkeep).
  // The member's own EQUIVS list is the caller's.
  void updMbr(chgd_t chg, ResBase* pRes, bool Repl, bool Tarn);
  // The fixed members located on a node that left go (and forget it).
  void updByNode(Node* pNode, bool Repl, bool Tarn);
  // A candidate that the monitoring found: a member when accepted
  // (ObjectCore::verifyDynamicSelectRes), else an invalid member.
  void ResDef(ResBase* pRes);
  // Writes the members as attribute "Membership" (nothing for a
  // daemon-internal or selecting equivalency); the registry write rule.
  cu_error_t* setAttrMbrs(ResBasePtrList* Mbrs, bool Repl, bool Tarn);
  // The handle array of a list (see bldHandleArray).
  static qn_array_t* bldArray(ResBasePtrList* pList);
  // Counts the usable members again: fixed resources and nodes, and
  // aggregates, groups and equivalencies that have members.
  void updMbrCnt();
  // Re-evaluates every group allowed on this equivalency.
  void reevaluateGroups();

  // Applies a changed definition; a null argument (or, for the minimum and
  // the policy, the current value) leaves that part as it is. A member list
  // (copied; the caller keeps its own) replaces the members, a selection
  // string ("" clears it) replaces the membership by the selection's; a
  // new minimum re-evaluates the validity at once. True when anything
  // changed, so that the caller reports the trees to the engine. The
  // subscription value replaces the object's subscriptions.
  bool changeEqObj(const char* name, const char* memberClass, const ResBasePtrList* memberList,
                   const char* selection, ResSelPolicy policy, std::uint32_t minimum,
                   const qn_array_t* subscription);

  // ---- undefinition ----
  // Removes the equivalency from the model (and the relationships whose
  // rows delfromReg removed with its own: they have no target left).
  bool objUnDef(bool recursing) override;
  // Stages the removal of its row, and of the rows of the relationships
  // that target it alone, and the new target lists of the others; changes
  // no object (objUnDef does, once the update committed).
  cu_error_t* delfromReg(bool Repl, bool Tarn);
  // After an update that staged delfromReg failed: the equivalency and the
  // relationships it would have taken along are marked as still stored.
  void keepAfterFailedDelete();

  // How a selection is registered: the Tarn client layer's registration
  // of `container`'s selection (installed by the configuration room);
  // null: selections are not registered.
  using SelectionRegistrar = bool (*)(const char* selection, const char* className, ResBase* container);
  static void setSelectionRegistrar(SelectionRegistrar registrar);

  void getTrees(TreeList& trees, ResBase* pRes) override;
  bool hasPtr(ObjChg_t type, bool locked) override;

 protected:
  bool keepsList(ObjChg_t type) const override;
  bool copyKeeps(ObjChg_t type, ResBase* element) override;

 private:
  std::atomic<std::uint32_t> its_Minimum;
  std::atomic<ResSelPolicy> its_Policy;
  std::atomic<std::uint16_t> its_ClassId{0};
  std::string its_MbrClass QN_GUARDED_BY(its_Lock);
  std::string its_SelectStr QN_GUARDED_BY(its_Lock);
};
