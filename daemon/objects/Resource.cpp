#include "Resource.h"

#include "Node.h"
#include "RG.h"
#include "Root.h"

Resource::Resource(std::uint32_t type) : its_ResType(type) { setKind(RESOURCE); }
Resource::~Resource() = default;

bool Resource::keepsList(ObjChg_t type) const {
  return type == NODELIST || type == MOVEFROMNODES || ResBase::keepsList(type);
}

bool Resource::copyKeeps(ObjChg_t type, ResBase* element) {
  if (type == NODELIST && element->getKind() == NODE)
    return !static_cast<Node*>(element)->getNodeDeletion();
  return true;
}

bool Resource::hasPtr(ObjChg_t type, bool locked) {
  if (type == NODELIST) return ownListSize(NODELIST, locked) != 0;
  return ResBase::hasPtr(type, locked);
}

void Resource::getTrees(TreeList& trees, ResBase* pRes) {
  RG* group = getRG();
  if (group != nullptr && static_cast<ResBase*>(group) != pRes) {
    if (Root* root = getRoot()) root->getTrees(trees, this);
  } else if (ResBasePtrList* equivs = getPtr(EQUIVS, false, false)) {
    for (ResBase* e : *equivs)
      if (e != pRes) e->getTrees(trees, this);
    delete equivs;
  }
  ResBase* aggr = getAggregate();
  if (aggr != nullptr && aggr != pRes) aggr->getTrees(trees, this);
  if (!isDeleted() && group == nullptr) {
    if (ResBasePtrList* rels = getPtr(TGTS_OF, false, false)) {
      for (ResBase* m : *rels) m->getTrees(trees, nullptr);
      delete rels;
    }
  }
  if (pRes == nullptr) Root::removeDuplicates(trees);
}
