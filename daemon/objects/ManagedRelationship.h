// A managed relationship, in the form the object base and the resource trees
// need: its source and its targets (MBRS; a copy leaves out resources
// without class information). Thread safety as ResBase.
#pragma once

#include <atomic>

#include "ResBase.h"

class ManagedRelationship : public ResBase {
 public:
  ManagedRelationship();
  ~ManagedRelationship() override;

  ResBase* getSource() const { return its_pSource.load(); }
  void setSource(ResBase* source) { its_pSource.store(source); }

  void getTrees(TreeList& trees, ResBase* pRes) override;

 protected:
  bool copyKeeps(ObjChg_t type, ResBase* element) override;

 private:
  std::atomic<ResBase*> its_pSource{nullptr};
};
