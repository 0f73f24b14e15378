// A resource group's node lists: the allowed node and the nodes it gives,
// the excluded nodes, their back references, the validity they decide and
// their registry attributes.
#include <algorithm>
#include <vector>

#include "morvane/classes/TarnMessages.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/WEXAQ.h"
#include "moxa_rmf/RMVerUpd.h"

namespace {

void addRowUpwards(RG* group, unsigned row) {
  group->setConfigValidity(RESGROUP, row, true);
  for (RG* g = group->getRG(); g != nullptr; g = g->getRG())
    g->setConfigValidity(RESGROUP, kRowEnclosedInvalid, true);
}

Node* nodeByHandle(const qn_resource_handle& h) {
  ObjectCore* core = objectCore();
  ResBase* o = core != nullptr ? core->findRsrcByRH(LISTNODE, &h, false) : nullptr;
  return o != nullptr && o->getKind() == NODE ? static_cast<Node*>(o) : nullptr;
}

}  // namespace

ResBase* RG::getAllowedNode() {
  ObjLockUnlessHeld g(its_Lock, false);
  return RGAllowedNode;
}

ResBase* RG::getEquAN() {
  ObjLockUnlessHeld g(its_Lock, false);
  return pEquAN;
}

void RG::setEquAN(ResBase* pRes) {
  ObjLockUnlessHeld g(its_Lock, false);
  pEquAN = pRes;
}

qn_resource_handle RG::getAllowedNodeRH() {
  ObjLockUnlessHeld g(its_Lock, false);
  return RGAllowedNodeRH;
}

void RG::setAllowedNodeRH(const qn_resource_handle* handle) {
  ObjLockUnlessHeld g(its_Lock, false);
  RGAllowedNodeRH = handle != nullptr ? *handle : qn_resource_handle{0, 0, 0, 0, 0};
}

bool RG::holdsAllowedNodeUnit() {
  ObjLockUnlessHeld g(its_Lock, false);
  return its_ANUnit;
}

void RG::releaseAllowedNodeUnit() {
  {
    ObjLockUnlessHeld g(its_Lock, false);
    if (!its_ANUnit) return;
    its_ANUnit = false;
  }
  decInvalidCnt(1, false);
}

void RG::takeAllowedNodeUnit() {
  {
    ObjLockUnlessHeld g(its_Lock, false);
    if (its_ANUnit) return;
    its_ANUnit = true;
  }
  incInvalidCnt(1, false);
}

void RG::setAllowedNode(ResBase* pRes, bool Modified) {
  tarnTrace(3, "setAllowedNode %s %s", getNameConst(), pRes != nullptr ? pRes->getNameConst() : "(none)");
  ResBase* previousEqu = nullptr;
  {
    ObjLockUnlessHeld g(its_Lock, false);
    if (pRes != nullptr && pRes == RGAllowedNode && !Modified) return;
    RGAllowedNode = pRes;
    previousEqu = pEquAN;
  }
  const std::vector<ResBase*> old = takeList(getPtr(ALLOWEDNODES, false, false));
  for (ResBase* n : old) n->chgResinList(CHG_REMOVE, RG_ALLOWEDNODES, this, false, true);
  // An equivalency the group is no longer allowed on forgets it, so that
  // its member changes re-evaluate this group no more.
  if (previousEqu != nullptr && previousEqu != pRes) {
    previousEqu->chgResinList(CHG_REMOVE, RG_ALLOWEDNODES, this, false, true);
    setEquAN(nullptr);
  }
  if (pRes == nullptr) {
    // No allowed node at all: no nodes, and invalid until one is given.
    setPtr(ALLOWEDNODES, nullptr, false, false);
    if (Root* root = getRoot()) root->setValid(false, false);
    addRowUpwards(this, kRowAllowedNodesEmpty);
    takeAllowedNodeUnit();
    flagTreeChanged(this);
    return;
  }
  auto* fresh = new ResBasePtrList();
  if (pRes->getKind() == EQUIVALENCY) {
    pRes->chgResinList(CHG_ADD, RG_ALLOWEDNODES, this, false, true);
    for (ResBase* m : takeList(pRes->getPtr(MBRS, false, false))) {
      if (m->getKind() != NODE) continue;
      fresh->push_back(m);
      m->chgResinList(CHG_ADD, RG_ALLOWEDNODES, this, false, true);
    }
    setEquAN(pRes);
  } else {
    pRes->chgResinList(CHG_ADD, RG_ALLOWEDNODES, this, false, true);
    fresh->push_back(pRes);
  }
  const std::vector<ResBase*> now(fresh->begin(), fresh->end());
  setPtr(ALLOWEDNODES, fresh, false, false);
  if (now.empty())
    addRowUpwards(this, kRowAllowedNodesEmpty);
  else
    setConfigValidity(RESGROUP, kRowAllowedNodesEmpty, false);
  // What collocated enclosing groups leave of them.
  std::vector<ResBase*> effective = now;
  for (RG* g = getRG(); g != nullptr; g = g->getRG()) {
    if (g->getMbrLoc() != 1) continue;
    const std::vector<ResBase*> theirs = takeList(g->getPtr(ALLOWEDNODES, false, false));
    effective.erase(std::remove_if(effective.begin(), effective.end(),
                                   [&](ResBase* n) {
                                     return std::find(theirs.begin(), theirs.end(), n) == theirs.end();
                                   }),
                    effective.end());
  }
  if (effective.empty())
    addRowUpwards(this, kRowNoCommonCollocated);
  else
    setConfigValidity(RESGROUP, kRowNoCommonCollocated, false);
  flagTreeChanged(this);
  if (now.empty())
    takeAllowedNodeUnit();
  else
    releaseAllowedNodeUnit();
}

void RG::updAllowedNode(ResBase* pRes, bool Repl, bool Tarn, bool Modified) {
  if (pRes == nullptr) {
    ObjectCore* core = objectCore();
    pRes = core != nullptr ? core->getDefaultEqu() : nullptr;
  }
  if (cu_error_t* e = altNodeAttr(Repl, Tarn)) {
    tarnTrace(1, "updAllowedNode %s: AllowedNode not reset", getNameConst());
    cu_rel_error_1(e);
  }
  setAllowedNode(pRes, Modified);
  flagTreeChanged(this);
}

cu_error_t* RG::altNodeAttr(bool Repl, bool Tarn) {
  if (!Repl) return nullptr;
  const qn_resource_handle handle = *getRsrcHndl();
  bool staged = false;
  cu_error_t* e = registryWrite("RG::altNodeAttr", Repl, Tarn, [&](moxa_rmf2v::RMVerUpd& reg) {
    qn_resource_handle none = *cu_ptr_invld_rsrc_hndl;
    rm_attribute_value v{};
    v.rm_attribute_id = kAttrAllowedNode;
    v.rm_data_type = QN_RSRC_HANDLE_PTR;
    v.rm_value.rh = &none;
    reg.chgResource(getObjectID(), &handle, &v, 1);
    staged = true;
  });
  if (staged) {
    if (Root* root = getRoot()) root->setValid(false, false);
    setModified(kModAllowedNode);
    queueEngineWork(this, MODIFY_ATTRIBUTES);
  }
  return e;
}

bool RG::setExcludedList(const qn_array_t* what) {
  const std::uint32_t count = what != nullptr ? what->element_count : 0;
  std::vector<qn_resource_handle> old;
  {
    ObjLockUnlessHeld g(its_Lock, false);
    if (count == 0 && RGExcludedList.empty()) return false;
    old.swap(RGExcludedList);
  }
  for (const qn_resource_handle& h : old)
    if (Node* n = nodeByHandle(h)) n->chgResinList(CHG_REMOVE, RG_EXCLUDEDNODES, this, false, true);
  std::vector<qn_resource_handle> fresh;
  for (std::uint32_t i = 0; i < count; ++i)
    if (const qn_resource_handle* h = what->elements[i].rh) fresh.push_back(*h);
  for (const qn_resource_handle& h : fresh)
    if (Node* n = nodeByHandle(h)) n->chgResinList(CHG_ADD, RG_EXCLUDEDNODES, this, false, true);
  ObjLockUnlessHeld g(its_Lock, false);
  RGExcludedList.swap(fresh);
  return true;
}

std::vector<qn_resource_handle> RG::getExcludedList() {
  ObjLockUnlessHeld g(its_Lock, false);
  return RGExcludedList;
}

void RG::updExcludedNodes() {
  auto* nodes = new ResBasePtrList();
  for (const qn_resource_handle& h : getExcludedList())
    if (Node* n = nodeByHandle(h)) nodes->push_back(n);
  setPtr(MBR_EXCLUDEDNODES, nodes, false, false);
  setModified(kModExcludedList);
  queueEngineWork(this, MODIFY_ATTRIBUTES);
}

void RG::rmvExcludedNode(Node* pNode, bool Repl) {
  if (pNode == nullptr) return;
  ResBasePtrList* nodes = getPtr(MBR_EXCLUDEDNODES, false, false);
  if (nodes == nullptr) return;
  const std::size_t before = nodes->size();
  nodes->remove(pNode);
  if (nodes->size() != before) {
    const qn_resource_handle handle = *getRsrcHndl();
    qn_array_t* array = bldHandleArray(nodes);
    registryStage("RG::rmvExcludedNode", Repl, [&](moxa_rmf2v::RMVerUpd& reg) {
      rm_attribute_value v{};
      v.rm_attribute_id = kAttrExcludedList;
      v.rm_data_type = QN_RSRC_HANDLE_PTR_ARRAY;
      v.rm_value.array = array;
      reg.chgResource(getObjectID(), &handle, &v, 1);
    });
    freeHandleArray(array);
    setPtr(MBR_EXCLUDEDNODES, nodes, false, false);
    setModified(kModExcludedList);
    queueEngineWork(this, MODIFY_ATTRIBUTES);
    return;
  }
  delete nodes;
}
