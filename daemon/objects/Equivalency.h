// An equivalency, in the form the object base and the resource trees need:
// its members (MBRS), invalid members (INVALID_RES) and removed members
// (EQV_RMVDMBRS). A copy of its members leaves out resources without class
// information. Thread safety as ResBase.
#pragma once

#include "ResBase.h"

class Equivalency : public ResBase {
 public:
  Equivalency();
  ~Equivalency() override;

  void getTrees(TreeList& trees, ResBase* pRes) override;
  bool hasPtr(ObjChg_t type, bool locked) override;

 protected:
  bool keepsList(ObjChg_t type) const override;
  bool copyKeeps(ObjChg_t type, ResBase* element) override;
};
