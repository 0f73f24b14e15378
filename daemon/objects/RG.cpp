#include "RG.h"

#include "Resource.h"
#include "Root.h"

RG::RG() { setKind(RESGROUP); }
RG::~RG() = default;

bool RG::keepsList(ObjChg_t type) const { return type == ALLOWEDNODES || ResBase::keepsList(type); }

bool RG::hasPtr(ObjChg_t type, bool locked) {
  if (type == ALLOWEDNODES) return ownListSize(ALLOWEDNODES, locked) != 0;
  return ResBase::hasPtr(type, locked);
}

bool RG::deleteMe(bool onWEXAQ) {
  if (!isDeleted()) return false;
  if (Resource* companion = getRGToRsrc(false)) return companion->deleteMe(false);
  return ResBase::deleteMe(onWEXAQ);
}

void RG::getTrees(TreeList& trees, ResBase* pRes) {
  if (Root* root = getRoot()) root->getTrees(trees, this);
  if (pRes == nullptr) Root::removeDuplicates(trees);
}
