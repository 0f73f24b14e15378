// A resource group, in the form the object base and the resource trees
// need: its root (ResBase::getRoot), its companion resource (the resource
// that stands for it inside an outer group) and its allowed-node list
// (ALLOWEDNODES). Thread safety as ResBase.
#pragma once

#include <atomic>

#include "morvane/objects/ResBase.h"
#include "moxa_rmf/rm_constants.h"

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
  // Nests this group in `outer` (null: it becomes a top group again).
  void setOuter(RG* outer);
  // Nests this group in `outer` instead of the group it is nested in now,
  // with all its units: they leave the former outer group and reach the
  // new one under this group's lock, so that no count this group passes on
  // meanwhile goes to the wrong one. The units moved.
  int moveOuter(RG* outer);
  // The group's definition attributes, as its companion resource changes.
  void chgAttr(std::uint32_t mandatory, std::uint32_t ordering, std::uint32_t recoveryPolicy);

  Resource* getRGToRsrc(bool /*locked*/) const { return its_RGToRsrc.load(); }
  void setRGToRsrc(Resource* r) { its_RGToRsrc.store(r); }

  // A group with a companion resource is deleted through the companion.
  bool deleteMe(bool onWEXAQ) override;
  void getTrees(TreeList& trees, ResBase* pRes) override;
  bool hasPtr(ObjChg_t type, bool locked) override;

 protected:
  bool keepsList(ObjChg_t type) const override;

 private:
  std::atomic<Resource*> its_RGToRsrc{nullptr};
  std::atomic<tarn_opstate_t> its_Nominal{TARN_OPSTATE_OFFLINE};
  std::atomic<tarn_opstate_t> its_RGState{TARN_OPSTATE_UNKNOWN};
  std::atomic<std::uint32_t> its_MbrLocation{0};
  std::atomic<std::uint32_t> its_Priority{0};
  std::atomic<bool> its_IsBusy{false};
};
