// Membership upkeep of equivalencies and target upkeep of relationships:
// the member and target lists, their back references and counts, the
// registry's "Membership" and "Target", the groups allowed on an
// equivalency, and the configuration-validity rows that follow.
//
// Member counts follow the link lists alone: a member raises its
// container's count as it comes in and lowers it as it goes
// (ResBase::chgResinList), an aggregate while it has members of its own
// (its member edges tell its equivalencies). No operation here lowers a
// count by hand, so however often a member comes and goes, and whether or
// not a removal found it, the count stays the number of usable members.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/ZENORError.h"
#include "moxa_rmf/RMVerUpd.h"

namespace {

std::atomic<ResBase::ConfigValidityPublisher> gValidityPublisher{nullptr};
std::atomic<Equivalency::SelectionRegistrar> gSelectionRegistrar{nullptr};

bool isAggregate(ResBase* obj) {
  if (obj == nullptr || obj->getKind(true) != RESOURCE) return false;
  const std::uint32_t t = static_cast<Resource*>(obj)->getType();
  return t == RSRC_FLOATING || t == RSRC_CONCURRENT;
}

bool isFixedResource(ResBase* obj) {
  return obj != nullptr && obj->getKind(true) == RESOURCE &&
         static_cast<Resource*>(obj)->getType() == RSRC_FIXED;
}

// Whether a member counts now (the member-count rule of the link lists).
bool countsNow(ResBase* m) {
  const ResKind k = m->getKind(true);
  if (k == RESGROUP || k == EQUIVALENCY || isAggregate(m)) return m->getMemberCnt() != 0;
  return true;
}

// Moves `obj`'s member count to `n` through its own counters.
void recountTo(ResBase* obj, int n) {
  const int now = obj->getMemberCnt();
  if (n > now) obj->incMembCnt(n - now, false);
  if (n < now) obj->decMembCnt(now - n, false);
}

// The nodes an object runs on as far as the daemon knows: an aggregate's
// node list, a fixed resource's node, a node itself. `known` false: the
// object gives no node list (a group, an equivalency), which restricts
// nothing.
std::vector<ResBase*> nodesOfObject(ResBase* obj, bool* known) {
  *known = true;
  if (obj == nullptr) return {};
  if (obj->getKind() == NODE) return {obj};
  if (obj->getKind(true) == RESOURCE) {
    auto* r = static_cast<Resource*>(obj);
    if (isAggregate(r)) return takeList(r->getPtr(NODELIST, false, false));
    if (r->RsrcToRG() == nullptr) {
      if (Node* n = r->getNode()) return {n};
      return {};
    }
  }
  *known = false;
  return {};
}

bool holds(const std::vector<ResBase*>& v, ResBase* o) { return std::find(v.begin(), v.end(), o) != v.end(); }

// `nodes` reduced to those allowed by the group and each enclosing group
// outwards, up to the first group without allowed nodes.
std::vector<ResBase*> effectiveNodes(std::vector<ResBase*> nodes, RG* group) {
  for (RG* g = group; g != nullptr; g = g->getRG()) {
    const std::vector<ResBase*> allowed = takeList(g->getAllowedNodes());
    if (allowed.empty()) break;
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [&](ResBase* n) { return !holds(allowed, n); }),
                nodes.end());
  }
  return nodes;
}

// Row 180 or 181 for a relationship whose source runs on `sourceNodes`.
void checkCommonNodes(ManagedRelationship* rel, const std::vector<ResBase*>& sourceNodes, RG* sourceGroup) {
  const RelType type = rel->getRelType();
  std::vector<ResBase*> common;
  bool restricted = true;
  for (ResBase* t : takeList(rel->getPtr(MBRS, false, false))) {
    bool known = false;
    const std::vector<ResBase*> theirs = nodesOfObject(t, &known);
    if (!known) {
      restricted = false;
      continue;
    }
    for (ResBase* n : sourceNodes)
      if (holds(theirs, n) && !holds(common, n)) common.push_back(n);
  }
  if (!restricted) return;
  if ((type.Rel == COLLOCATE || type.Rel == DEPENDSON) && common.empty())
    rel->setConfigValidity(RELATIONSHIP, kRowNoCommonSourceTarget, true);
  common = effectiveNodes(common, sourceGroup);
  if (type.Rel == ANTICOLLOCATE && common.size() == 1)
    rel->setConfigValidity(RELATIONSHIP, kRowAntiCollocation, true);
}

// Row 182 on every group enclosing `group`.
void markEnclosing(RG* group) {
  for (RG* g = group != nullptr ? group->getRG() : nullptr; g != nullptr; g = g->getRG())
    g->setConfigValidity(RESGROUP, kRowEnclosedInvalid, true);
}

}  // namespace

// ---------------------------------------------------------------- validity rows

void ResBase::setConfigValidity(ResKind what, unsigned row, bool add) {
  std::string text;
  {
    ObjLockUnlessHeld g(its_Lock, false);
    auto it = std::find(its_ConfigValidity.begin(), its_ConfigValidity.end(), row);
    if (add == (it != its_ConfigValidity.end())) return;
    if (add)
      its_ConfigValidity.push_back(row);
    else
      its_ConfigValidity.erase(it);
    for (unsigned r : its_ConfigValidity) {
      const char* t = morvaneDefaultText(static_cast<int>(r));
      if (t != nullptr) text += t;
    }
  }
  if (ConfigValidityPublisher p = gValidityPublisher.load()) p(this, what, text);
}

bool ResBase::hasConfigValidity(unsigned row) {
  ObjLockUnlessHeld g(its_Lock, false);
  return std::find(its_ConfigValidity.begin(), its_ConfigValidity.end(), row) != its_ConfigValidity.end();
}

std::string ResBase::getConfigValidity() {
  ObjLockUnlessHeld g(its_Lock, false);
  std::string text;
  for (unsigned r : its_ConfigValidity) {
    const char* t = morvaneDefaultText(static_cast<int>(r));
    if (t != nullptr) text += t;
  }
  return text;
}

void ResBase::setConfigValidityPublisher(ConfigValidityPublisher publisher) {
  gValidityPublisher.store(publisher);
}

void ResBase::dynVerifyRel() {
  const std::vector<ResBase*> nodes = takeList(getPtr(NODELIST, false, false));
  if (nodes.empty()) return;
  RG* group = getRG();
  const std::vector<ResBase*> effective = effectiveNodes(nodes, group);
  if (group != nullptr) {
    if (effective.empty()) {
      group->setConfigValidity(RESGROUP, kRowNoCommonNodes, true);
      group->setConfigValidity(RESGROUP, kRowEnclosedInvalid, true);
      markEnclosing(group);
    } else {
      group->setConfigValidity(RESGROUP, kRowNoCommonNodes, false);
    }
  }
  for (ResBase* r : takeList(getPtr(SRC_OF, false, false)))
    if (r->getKind() == RELATIONSHIP) checkCommonNodes(static_cast<ManagedRelationship*>(r), nodes, group);
  for (ResBase* r : takeList(getPtr(TGTS_OF, false, false))) {
    if (r->getKind() != RELATIONSHIP) continue;
    auto* rel = static_cast<ManagedRelationship*>(r);
    ResBase* source = rel->getSource();
    if (source == nullptr) {
      // A relationship without a source is no relationship any more.
      chgResinList(CHG_REMOVE, TGTS_OF, rel, false, true);
      rel->chgResinList(CHG_REMOVE, MBRS, this, false, true);
      if (!rel->isTouched()) rel->deleteSelf();
      continue;
    }
    bool known = false;
    const std::vector<ResBase*> sourceNodes = nodesOfObject(source, &known);
    if (known) checkCommonNodes(rel, sourceNodes, source->getRG());
  }
}

// ---------------------------------------------------------------- equivalencies

void Equivalency::setSelectionRegistrar(SelectionRegistrar registrar) {
  gSelectionRegistrar.store(registrar);
}

qn_array_t* Equivalency::bldArray(ResBasePtrList* pList) { return bldHandleArray(pList); }

void Equivalency::updMbrCnt() {
  int n = 0;
  for (ResBase* m : takeList(getPtr(MBRS, false, false)))
    if (countsNow(m)) ++n;
  recountTo(this, n);
}

void Equivalency::reevaluateGroups() {
  for (ResBase* g : takeList(getPtr(RG_ALLOWEDNODES, false, false)))
    if (g->getKind() == RESGROUP) static_cast<RG*>(g)->setAllowedNode(this, true);
}

void Equivalency::updMbrs(ResBasePtrList* pMbrs, std::uint16_t cl_id) {
  setClassId(cl_id);
  if (ObjectCore* core = objectCore()) {
    if (ClassInfo* info = core->getClsInfo(cl_id)) setMbrClass(info->getClsName());
  }
  if (isSelect()) {
    setSelectStr(nullptr);
    clearInvalidMembers(this);
  }
  tarnTrace(3, "updMbrs %s", getNameConst());
  ResBasePtrList* current = getPtr(MBRS, false, false);
  if (current == nullptr && pMbrs == nullptr) return;
  std::vector<ResBase*> removed, added;
  if (current != nullptr)
    for (ResBase* o : *current)
      if (pMbrs == nullptr || std::find(pMbrs->begin(), pMbrs->end(), o) == pMbrs->end())
        removed.push_back(o);
  if (pMbrs != nullptr)
    for (ResBase* o : *pMbrs)
      if (current == nullptr || std::find(current->begin(), current->end(), o) == current->end())
        added.push_back(o);
  delete current;
  // The members that stay are kept alive by the new list; a member that
  // leaves and that nothing else refers to goes with its link.
  if (!added.empty())
    for (ResBase* m : *pMbrs) m->chgResinList(CHG_ADD, EQUIVS, this, false, true);
  // The counts follow the list: the leaving ones out, the new ones in,
  // then the new list itself.
  for (ResBase* m : removed) chgResinList(CHG_REMOVE, MBRS, m, false, true);
  for (ResBase* m : added) chgResinList(CHG_ADD, MBRS, m, false, true);
  // The same members now, in the order given (an ordered equivalency
  // chooses by it).
  setPtr(MBRS, pMbrs, false, false);
  for (ResBase* m : removed) m->chgResinList(CHG_REMOVE, EQUIVS, this, false, false);
  clearInvalidMembers(this);
  flagTargetingTrees(this);
  updMbrCnt();
  reevaluateGroups();
}

void Equivalency::updSelStr(const char* pSelStr, std::uint16_t cl_id) {
  const bool had = isSelect();
  updMbrs(nullptr, cl_id);
  if (had) unreg(false);
  setClassId(cl_id);
  std::string className = getMbrClass();
  if (ObjectCore* core = objectCore()) {
    if (ClassInfo* info = core->getClsInfo(cl_id)) className = info->getClsName();
  }
  setMbrClass(className.c_str());
  setSelectStr(pSelStr);
  if (pSelStr != nullptr && pSelStr[0] != '\0') {
    SelectionRegistrar reg = gSelectionRegistrar.load();
    if (reg == nullptr || !reg(pSelStr, className.c_str(), this))
      tarnTrace(1, "updSelStr %s: selection not registered", getNameConst());
  }
  flagTargetingTrees(this);
}

void Equivalency::updMbr(chgd_t chg, ResBase* pRes, bool Repl, bool Tarn) {
  if (pRes == nullptr) return;
  tarnTrace(3, "updMbr %s %s %s", getNameConst(), getChgName(chg), pRes->getNameConst());
  // Kept alive while its links change (a removal may delete it).
  const bool held = pRes->upRef(false, false);
  const bool applied = chgResinList(chg, MBRS, pRes, false, true) != 0;
  if (!applied && chg == CHG_DELETE) removeInvalidMember(this, pRes);
  if (applied) {
    reevaluateGroups();
    if (!isZENORObj()) {
      ResBasePtrList* members = getPtr(MBRS, false, false);
      if (cu_error_t* e = setAttrMbrs(members, Repl, Tarn)) {
        tarnTrace(1, "updMbr %s: Membership not written (%u)", getNameConst(), ZENOR_get_error_num(e));
        cu_rel_error_1(e);
      }
      delete members;
    }
  }
  flagTargetingTrees(this);
  if (held) pRes->decRef(false);
}

void Equivalency::updByNode(Node* pNode, bool Repl, bool Tarn) {
  if (pNode == nullptr) return;
  ResBasePtrList* copy = getPtr(MBRS, false, false);
  if (copy == nullptr) return;
  bool changed = false;
  std::vector<ResBase*> gone;
  for (auto it = copy->begin(); it != copy->end();) {
    if (isFixedResource(*it) && static_cast<Resource*>(*it)->getNode() == pNode) {
      gone.push_back(*it);
      it = copy->erase(it);
    } else {
      ++it;
    }
  }
  if (!gone.empty()) {
    changed = true;
    if (cu_error_t* e = setAttrMbrs(copy, Repl, true)) cu_rel_error_1(e);
    for (ResBase* m : gone) chgResinList(CHG_REMOVE, MBRS, m, false, true);
    for (ResBase* m : gone) m->chgResinList(CHG_REMOVE, EQUIVS, this, false, false);
    updMbrCnt();
  }
  delete copy;
  // The invalid members on the node go as well: they can match no more.
  for (ResBase* m : takeList(getPtr(INVALID_RES, false, false))) {
    if (isFixedResource(m) && static_cast<Resource*>(m)->getNode() == pNode) {
      removeInvalidMember(this, m);
      changed = true;
    }
  }
  reevaluateGroups();
  if (changed) flagTargetingTrees(this);
  (void)Tarn;
}

void Equivalency::ResDef(ResBase* pRes) {
  if (pRes == nullptr) return;
  tarnTrace(3, "ResDef %s %s", getNameConst(), pRes->getNameConst());
  ObjectCore* core = objectCore();
  if (core != nullptr && core->verifyDynamicSelectRes(pRes, this)) {
    chgResinList(CHG_ADD, MBRS, pRes, false, false);
    pRes->chgResinList(CHG_ADD, EQUIVS, this, false, false);
    reevaluateGroups();
  }
  flagTargetingTrees(this);
}

cu_error_t* Equivalency::setAttrMbrs(ResBasePtrList* Mbrs, bool Repl, bool Tarn) {
  if (isZENORObj() || isSelect()) return nullptr;
  const qn_resource_handle handle = *getRsrcHndl();
  tarnTrace(3, "setAttrMbrs %s %zu", getNameConst(), Mbrs != nullptr ? Mbrs->size() : std::size_t{0});
  return writeHandleArray("Equivalency::setAttrMbrs", Repl, Tarn, kRegEquivalency, handle, kAttrMembership,
                          Mbrs);
}

void Node::ResDef() {
  ObjectCore* core = objectCore();
  if (core == nullptr) return;
  if (Equivalency* def = core->getDefaultEqu()) def->ResDef(this);
}

// ---------------------------------------------------------------- relationships

void ManagedRelationship::updMbrCnt() {
  int n = 0;
  for (ResBase* m : takeList(getPtr(MBRS, false, false)))
    if (countsNow(m)) ++n;
  if (n == 0) {
    if (getMemberCnt() != 0) decMembCnt(getMemberCnt(), false);
  } else if (getMemberCnt() == 0) {
    incMembCnt(n, false);
  }
}

void ManagedRelationship::updSrc(Resource* pSource) {
  ResBase* old = getSource();
  if (pSource == nullptr || old == pSource) return;
  if (old != nullptr && old->getKind(true) == RESOURCE) {
    auto* o = static_cast<Resource*>(old);
    o->validRelationship(this, false);
    flagTreeChanged(o);
    // Gone when nothing refers to it any more (the link list decides).
    o->chgResinList(CHG_REMOVE, SRC_OF, this, false, false);
  }
  setSource(pSource);
  pSource->chgResinList(CHG_ADD, SRC_OF, this, false, false);
  pSource->validRelationship(this, true);
  flagTreeChanged(pSource);
}

void ManagedRelationship::updTgts(ResBasePtrList* pTgts) {
  auto* source = static_cast<Resource*>(getSource());
  if (source != nullptr) flagTreeChanged(source);
  const std::vector<ResBase*> old = takeList(getPtr(MBRS, false, false));
  if (old.empty() && pTgts == nullptr) return;
  // Kept alive until the new list holds them (or they are let go below).
  std::vector<ResBase*> held;
  for (ResBase* t : old)
    if (t->upRef(false, false)) held.push_back(t);
  if (!old.empty() && source != nullptr && source->getKind(true) == RESOURCE)
    source->validRelationship(this, false);
  for (ResBase* t : old) {
    t->chgResinList(CHG_REMOVE, TGTS_OF, this, false, true);
    chgResinList(CHG_REMOVE, MBRS, t, false, true);
  }
  if (pTgts != nullptr) {
    for (ResBase* t : *pTgts) {
      t->chgResinList(CHG_ADD, TGTS_OF, this, false, false);
      chgResinList(CHG_ADD, MBRS, t, false, false);
    }
    delete pTgts;
  }
  setDangling(getSize(MBRS, false) == 0);
  updMbrCnt();
  if (source != nullptr && source->getKind(true) == RESOURCE) source->validRelationship(this, true);
  ObjectCore* core = objectCore();
  for (ResBase* t : held) {
    t->decRef(false);
    if (t->getKind(true) == RESOURCE && t->notReferenced(false)) {
      if (core != nullptr)
        core->delRes(static_cast<Resource*>(t));
      else
        delResWithoutCore(static_cast<Resource*>(t));
    }
  }
}

void ManagedRelationship::updTgt(ResBase* pRes, bool Repl, bool Tarn) {
  if (pRes == nullptr) return;
  ResBase* source = getSource();
  if (source != nullptr) flagTreeChanged(source);
  const std::vector<ResBase*> targets = takeList(getPtr(MBRS, false, false));
  if (holds(targets, pRes)) {
    auto* rest = new ResBasePtrList();
    for (ResBase* t : targets)
      if (t != pRes) rest->push_back(t);
    if (cu_error_t* e = setAttrTgts(rest, Repl, Tarn)) {
      tarnTrace(1, "updTgt %s: Target not written (%u)", getNameConst(), ZENOR_get_error_num(e));
      cu_rel_error_1(e);
    }
    delete rest;
    chgResinList(CHG_REMOVE, MBRS, pRes, false, true);
    if (getSize(MBRS, false) == 0) setDangling(true);
  }
  if (source != nullptr && source->getKind(true) == RESOURCE)
    static_cast<Resource*>(source)->changeTarget(this, pRes, false);
}

void ManagedRelationship::updByNode(Node* pNode, bool Repl, bool Tarn) {
  if (pNode == nullptr) return;
  const std::vector<ResBase*> targets = takeList(getPtr(MBRS, false, false));
  if (targets.empty()) return;
  std::vector<ResBase*> gone;
  auto* rest = new ResBasePtrList();
  for (ResBase* t : targets) {
    if (isFixedResource(t) && static_cast<Resource*>(t)->getNode() == pNode)
      gone.push_back(t);
    else
      rest->push_back(t);
  }
  if (gone.empty()) {
    delete rest;
    return;
  }
  if (cu_error_t* e = setAttrTgts(rest, Repl, Tarn)) cu_rel_error_1(e);
  delete rest;
  auto* source = static_cast<Resource*>(getSource());
  const bool counts = source != nullptr && source->getKind(true) == RESOURCE;
  if (counts) source->validRelationship(this, false);
  for (ResBase* t : gone) {
    chgResinList(CHG_REMOVE, MBRS, t, false, true);
    t->chgResinList(CHG_REMOVE, TGTS_OF, this, false, true);
  }
  if (getSize(MBRS, false) == 0) setDangling(true);
  if (counts) {
    source->validRelationship(this, true);
    flagTreeChanged(source);
  }
}

cu_error_t* ManagedRelationship::setAttrTgts(ResBasePtrList* Tgts, bool Repl, bool Tarn) {
  if (isZENORObj()) return nullptr;
  const qn_resource_handle handle = *getRsrcHndl();
  tarnTrace(3, "setAttrTgts %s %zu", getNameConst(), Tgts != nullptr ? Tgts->size() : std::size_t{0});
  return writeHandleArray("ManagedRelationship::setAttrTgts", Repl, Tarn, kRegManagedRelationship, handle,
                          kAttrTarget, Tgts);
}

cu_error_t* ManagedRelationship::setAttrTgts(RG* pdelRG, bool Repl, bool Tarn) {
  if (pdelRG == nullptr) return nullptr;
  const std::vector<ResBase*> targets = takeList(getPtr(MBRS, false, false));
  if (targets.empty()) return nullptr;
  // Inside the group: the group itself, or in it or in a group nested in it.
  auto inside = [pdelRG](ResBase* t) {
    if (t->getKind(true) == RESOURCE && static_cast<Resource*>(t)->RsrcToRG() == pdelRG) return true;
    for (RG* g = t->getRG(); g != nullptr; g = g->getRG())
      if (g == pdelRG) return true;
    return false;
  };
  ResBasePtrList rest;
  for (ResBase* t : targets)
    if (!inside(t)) rest.push_back(t);
  // No target left outside: the row goes, as when a resource's removal
  // takes a relationship's last target; a row without targets would be
  // rebuilt as a relationship that can never be satisfied.
  if (rest.empty()) return delfromReg(Repl, Tarn);
  return setAttrTgts(&rest, Repl, Tarn);
}
