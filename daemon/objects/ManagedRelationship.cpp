#include "ManagedRelationship.h"

#include "Root.h"

ManagedRelationship::ManagedRelationship() { setKind(RELATIONSHIP); }
ManagedRelationship::~ManagedRelationship() = default;

bool ManagedRelationship::copyKeeps(ObjChg_t type, ResBase* element) {
  return type != MBRS || element->getKind(true) != RESOURCE || element->getHasInfo();
}

void ManagedRelationship::getTrees(TreeList& trees, ResBase* /*pRes*/) {
  if (ResBase* source = getSource()) Root::addTree(trees, source->getRoot());
}
