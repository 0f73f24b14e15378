#include "Equivalency.h"

#include "Root.h"

Equivalency::Equivalency() { setKind(EQUIVALENCY); }
Equivalency::~Equivalency() = default;

bool Equivalency::keepsList(ObjChg_t type) const {
  return type == INVALID_RES || type == EQV_RMVDMBRS || ResBase::keepsList(type);
}

bool Equivalency::copyKeeps(ObjChg_t type, ResBase* element) {
  return type != MBRS || element->getKind(true) != RESOURCE || element->getHasInfo();
}

bool Equivalency::hasPtr(ObjChg_t type, bool locked) {
  if (type == INVALID_RES) return ownListSize(INVALID_RES, locked) != 0;
  if (type < 0 || type >= CHG_MAX) return false;
  if (!ResBase::keepsList(type)) return false;
  return getSize(type, locked) != 0;
}

void Equivalency::getTrees(TreeList& trees, ResBase* pRes) {
  if (pRes == this) return;
  for (ObjChg_t kind : {TGTS_OF, RG_ALLOWEDNODES}) {
    if (ResBasePtrList* l = getPtr(kind, false, false)) {
      for (ResBase* o : *l) o->getTrees(trees, nullptr);
      delete l;
    }
  }
  if (pRes == nullptr) Root::removeDuplicates(trees);
}
