#include "Node.h"

#include "Root.h"

Node::Node(std::uint32_t nodeNum, std::uint64_t nodeId) : its_NodeNum(nodeNum), its_NodeID(nodeId) {
  setKind(NODE);
}
Node::~Node() = default;

bool Node::keepsList(ObjChg_t type) const { return type == RESOURCES || ResBase::keepsList(type); }

bool Node::hasPtr(ObjChg_t type, bool locked) {
  if (type == RESOURCES) return ownListSize(RESOURCES, locked) != 0;
  if (type < 0 || type >= CHG_MAX) return false;
  if (!ResBase::keepsList(type)) return false;
  return getSize(type, locked) != 0;
}

void Node::getTrees(TreeList& trees, ResBase* /*pRes*/) {
  auto ask = [&](ObjChg_t kind, ResBase* onBehalf) {
    if (ResBasePtrList* l = getPtr(kind, false, false)) {
      for (ResBase* o : *l) o->getTrees(trees, onBehalf);
      delete l;
    }
  };
  ask(RG_ALLOWEDNODES, nullptr);
  ask(RESOURCES, nullptr);
  ask(EQUIVS, this);
  ask(TGTS_OF, nullptr);
  Root::removeDuplicates(trees);
}
