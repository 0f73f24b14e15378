// A resource group, in the form the object base and the resource trees
// need: its root (ResBase::getRoot), its companion resource (the resource
// that stands for it inside an outer group) and its allowed-node list
// (ALLOWEDNODES). Thread safety as ResBase.
#pragma once

#include <atomic>

#include "ResBase.h"

class RG : public ResBase {
 public:
  RG();
  ~RG() override;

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
};
