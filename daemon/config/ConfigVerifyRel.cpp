// Managed-relationship definitions: their rules in order, the circle and
// stop-order checks, and the list comparison of membership upkeep.
#include "morvane/config/ConfigVerifyRel.h"

#include <cstdlib>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <cstring>
#include <exception>
#include <unordered_set>
#include <vector>

#include "morvane/config/ConfigVerifyCommon.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/tarnapi/TarnOps.h"
#include "moxa_base/CException.h"
#include "moxa_base/CTraceManager.h"

namespace zenor_config {
namespace {

constexpr RuleMsg kRelNoClassInfo{110, 61};    // 2621-110
constexpr RuleMsg kRelBadSource{150, 75};      // 2621-150
constexpr RuleMsg kRelBadTarget{151, 76};      // 2621-151
constexpr RuleMsg kRelNameTaken{152, 77};      // 2621-152
constexpr RuleMsg kRelTwice{153, 78};          // 2621-153
constexpr RuleMsg kRelNoKind{154, 79};         // 2621-154
constexpr RuleMsg kRelSelfTarget{155, 80};     // 2621-155
constexpr RuleMsg kRelConflict{156, 81};       // 2621-156
constexpr RuleMsg kRelDuplicate{157, 82};      // 2621-157
constexpr RuleMsg kRelBadClass{158, 83};       // 2621-158
constexpr RuleMsg kRelCollocated{159, 84};     // 2621-159
constexpr RuleMsg kRelCircular{160, 85};       // 2621-160
constexpr RuleMsg kRelEmptyGroup{158, 87};     // 2621-162
constexpr RuleMsg kRelDependsOnAny{158, 183};  // 2621-163

constexpr char kRelFunc[] = "ZENOR::verifyRelObj";

bool cycleKind(std::uint32_t kind) {
  return kind == STARTAFTER || kind == DEPENDSON || kind == DEPENDSONANY || kind == STOPSAFTER;
}

bool oppositeKinds(std::uint32_t a, std::uint32_t b) {
  auto pair = [&](std::uint32_t x, std::uint32_t y) { return (a == x && b == y) || (a == y && b == x); };
  return pair(COLLOCATE, ANTICOLLOCATE) || pair(DEPENDSON, DEPENDSONANY);
}

// A copy of a list as a vector (empty for none); the list is released.
std::vector<ResBase*> drain(ResBasePtrList* list) {
  std::vector<ResBase*> v;
  if (list != nullptr) {
    v.assign(list->begin(), list->end());
    delete list;
  }
  return v;
}

std::vector<ResBase*> relationshipsFrom(ResBase* obj) { return drain(obj->getPtr(SRC_OF, false, false)); }

// The relationship's targets as the duplicate rules compare them: the
// usable ones (class information known, not in error), each in the form a
// new definition names it, a group by its companion resource. (The member
// copy that shows a nested group in place of its companion would never
// equal a new definition's targets, and a group named again would pass.)
std::vector<ResBase*> targetsOf(ResBase* rel) {
  std::vector<ResBase*> v = drain(rel->getPtr(MBRS, false, false));
  v.erase(std::remove_if(v.begin(), v.end(),
                         [](ResBase* t) { return t->getKind(true) == RESOURCE && t->getInError(); }),
          v.end());
  return v;
}

// Every target of the relationship, a group's companion included: order
// runs through a target whether or not its class is known yet.
std::vector<ResBase*> allTargetsOf(ResBase* rel) {
  std::vector<ResBase*> v;
  rel->lock();
  if (ResBasePtrList* own = rel->getPtr(MBRS, true, true)) v.assign(own->begin(), own->end());
  rel->unlock();
  return v;
}

bool matches(ResBase* rel, std::uint32_t kind, std::uint32_t condition) {
  if (rel->getKind() != RELATIONSHIP) return false;
  RelType t = static_cast<ManagedRelationship*>(rel)->getRelType();
  return static_cast<std::uint32_t>(t.Rel) == kind && static_cast<std::uint32_t>(t.Cond) == condition;
}

// The group a companion resource stands for, or null.
RG* groupOf(ResBase* obj) {
  if (obj == nullptr || obj->getKind() != RESOURCE) return nullptr;
  return static_cast<Resource*>(obj)->RsrcToRG();
}

bool hasMembers(ResBase* obj) { return obj->getSize(MBRS, false) != 0; }

// The forward walk over relationships of one kind and condition. Each
// object is expanded once per walk whatever the number of ways it is
// reached; `reached` gathers every target met.
class RelReach {
 public:
  RelReach(std::uint32_t kind, std::uint32_t condition) : kind_(kind), condition_(condition) {}

  // Expands from `from` until `goal` says stop (true) or nothing is left.
  template <typename Goal>
  bool walk(ResBase* from, Goal&& goal) {
    std::vector<ResBase*> work;
    if (from != nullptr && from->getKind() != EQUIVALENCY && expanded_.insert(from).second)
      work.push_back(from);
    while (!work.empty()) {
      ResBase* x = work.back();
      work.pop_back();
      for (ResBase* obj : expansionSet(x)) {
        for (ResBase* rel : relationshipsOf(obj)) {
          if (!matches(rel, kind_, condition_)) continue;
          for (ResBase* t : allTargetsOf(rel)) {
            if (goal(t)) return true;
            if (t->getKind() == EQUIVALENCY) continue;
            RG* g = groupOf(t);
            if (g != nullptr && !hasMembers(g)) continue;
            if (g == nullptr && t->getSize(SRC_OF, false) == 0 && !hasMembers(t)) continue;
            if (expanded_.insert(t).second) work.push_back(t);
          }
        }
      }
    }
    return false;
  }

 private:
  // The object and its members; for a companion, its group and the group's
  // members instead.
  static std::vector<ResBase*> expansionSet(ResBase* x) {
    ResBase* base = x;
    if (RG* g = groupOf(x)) base = g;
    std::vector<ResBase*> set{base};
    for (ResBase* m : drain(base->getPtr(MBRS, false, false))) set.push_back(m);
    return set;
  }
  // A group's relationships are kept on its companion (and on the group
  // when one was made on it directly).
  static std::vector<ResBase*> relationshipsOf(ResBase* obj) {
    std::vector<ResBase*> rels = relationshipsFrom(obj);
    if (obj->getKind() == RESGROUP) {
      if (Resource* c = static_cast<RG*>(obj)->getRGToRsrc(false)) {
        for (ResBase* r : relationshipsFrom(c)) rels.push_back(r);
      }
    }
    return rels;
  }

  const std::uint32_t kind_;
  const std::uint32_t condition_;
  std::unordered_set<ResBase*> expanded_;
};

// Whether `holder` is the source of a relationship of `kind` that has
// `target` among its targets.
bool hasRelationshipTo(ResBase* holder, std::uint32_t kind, ResBase* target) {
  for (ResBase* rel : relationshipsFrom(holder)) {
    if (rel->getKind() != RELATIONSHIP ||
        static_cast<std::uint32_t>(static_cast<ManagedRelationship*>(rel)->getRelType().Rel) != kind)
      continue;
    for (ResBase* t : allTargetsOf(rel)) {
      if (t == target) return true;
    }
  }
  return false;
}

void traceRel(const char* text, const char* detail) {
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 2, 1903, "%s %s", text, detail != nullptr ? detail : "");
}

}  // namespace

bool circularRel(ResBase* base, std::uint32_t relationship, std::uint32_t condition, ResBase* from) {
  if (base == nullptr) return false;
  RelReach reach(relationship, condition);
  return reach.walk(from, [base](ResBase* t) { return t == base; });
}

bool conflictInStopSeqRel(ResBase* base, std::uint32_t relationship, std::uint32_t /*condition*/,
                          ResBase* target) {
  if (base == nullptr || target == nullptr) return false;
  if (relationship == DEPENDSON) return hasRelationshipTo(base, STOPSAFTER, target);
  if (relationship == STOPSAFTER)
    return hasRelationshipTo(base, DEPENDSON, target) || hasRelationshipTo(target, STOPSAFTER, base);
  return false;
}

bool chkCirRel(ResBase* source, std::uint32_t relationship, std::uint32_t condition,
               const ResBasePtrList* targets) {
  if (source == nullptr || targets == nullptr || targets->empty() || !cycleKind(relationship)) return false;
  // The source and its members are the bases a circle may close on. One
  // walk from all targets answers for all of them: whether a target leads
  // back to a base does not depend on which base is asked about.
  // A group's companion stands for the group: its members are the group's.
  std::vector<ResBase*> bases{source};
  RG* g = groupOf(source);
  ResBase* holder = g != nullptr ? static_cast<ResBase*>(g) : source;
  for (ResBase* m : drain(holder->getPtr(MBRS, false, false))) bases.push_back(m);
  for (ResBase* base : bases) {
    for (ResBase* t : *targets) {
      if (conflictInStopSeqRel(base, relationship, condition, t)) return true;
    }
  }
  const std::unordered_set<ResBase*> goal(bases.begin(), bases.end());
  RelReach reach(relationship, condition);
  for (ResBase* t : *targets) {
    if (reach.walk(t, [&goal](ResBase* x) { return goal.count(x) != 0; })) return true;
  }
  return false;
}

bool diffList(const ResBasePtrList* newMembers, const ResBasePtrList* oldMembers, ResBasePtrList** removed,
              ResBasePtrList** added, ResBasePtrList** kept) {
  for (ResBasePtrList** out : {removed, added, kept}) {
    if (out == nullptr) continue;
    if (*out == nullptr) {
      *out = new ResBasePtrList();
    } else {
      (*out)->clear();
    }
  }
  auto holds = [](const ResBasePtrList* l, ResBase* o) {
    return l != nullptr && std::find(l->begin(), l->end(), o) != l->end();
  };
  bool differ = false;
  if (newMembers != nullptr) {
    for (ResBase* o : *newMembers) {
      if (!holds(oldMembers, o)) {
        differ = true;
        if (added != nullptr) (*added)->push_back(o);
      } else if (kept != nullptr) {
        (*kept)->push_back(o);
      }
    }
  }
  if ((removed == nullptr || oldMembers == nullptr) && differ) return true;
  if (oldMembers != nullptr) {
    for (ResBase* o : *oldMembers) {
      if (holds(newMembers, o)) continue;
      differ = true;
      if (removed != nullptr) (*removed)->push_back(o);
    }
  }
  return differ;
}

cu_error_t* verifyRelObj(ZENOR& core, const qn_resource_handle* sourceHandle, const qn_array_t* targets,
                         std::uint32_t relationship, std::uint32_t condition, const char* name,
                         ResBasePtrList* targetObjects, Resource*& source, ManagedRelationship* existing,
                         bool chg, ObjectCore::VerifyMode mode) {
  const bool normal = mode == ObjectCore::VERIFY_NORMAL;
  const auto init = static_cast<ZenorInit::initializing>(mode);
  PendingError pending(kRelFunc);
  ResBasePtrList found;
  ScratchHandles unknown;
  try {
    if (!chg) {
      source = nullptr;
      existing = nullptr;
    }
    traceRel("verifyRelObj", name);
    std::string keptName;
    if (chg && existing != nullptr && existing->getInError() && (name == nullptr || name[0] == '\0')) {
      if (const char* own = existing->getName(true)) keptName = own;
      name = keptName.c_str();
    }
    if (relationship == NONE) {
      pending.set(kRelNoKind, __LINE__);
      if (normal) return pending.take();
    }
    if (!chg && name != nullptr && name[0] != '\0' &&
        core.findRsrcByName(LISTMGDREL, name, nullptr) != nullptr) {
      pending.set(kRelNameTaken, __LINE__, name);
      if (normal) return pending.take();
    }
    if (name != nullptr && std::strlen(name) > kMaxNameBytes) pending.set(kNameTooLong, __LINE__, name);

    // The source.
    if (sourceHandle == nullptr) {
      ResBase* s = existing != nullptr ? existing->getSource() : nullptr;
      if (s == nullptr || s->getKind() != RESOURCE) {
        pending.set(kRelBadSource, __LINE__);
        return pending.take();
      }
      source = static_cast<Resource*>(s);
    } else {
      if (!core.getHasClsInfo()) {
        pending.set(kRelNoClassInfo, __LINE__);
        return pending.take();
      }
      ResBase* s = nullptr;
      const bool valid = tarnOps().isValidRHforKind(sourceHandle, SOURCE, s, true, nullptr, init);
      if (!valid) {
        pending.set(s == nullptr ? kRelBadClass : kRelBadSource, __LINE__);
        return pending.take();
      }
      if (s == nullptr) {
        if (core.findRsrcByRH(LISTINVALID, sourceHandle, false) == nullptr)
          tarnOps().addToNotExist(*sourceHandle);
        pending.set(kRelBadSource, __LINE__);
        return pending.take();
      }
      if (s->getKind() == RESGROUP) s = static_cast<RG*>(s)->getRGToRsrc(false);
      if (s == nullptr || s->getKind() != RESOURCE) {
        pending.set(kRelBadSource, __LINE__);
        return pending.take();
      }
      source = static_cast<Resource*>(s);
    }

    // The targets.
    const std::uint32_t n = targets != nullptr ? targets->element_count : 0;
    if (n == 0) return pending.take();
    RG* srcGroup = source->getRG();
    const bool collocatedAnti =
        srcGroup != nullptr && srcGroup->getMbrLoc() == 1 && relationship == ANTICOLLOCATE;
    // How often each handle is named, so that a target named twice is
    // found without comparing every pair.
    std::map<std::array<std::uint32_t, 5>, int> handleCount;
    auto words = [](const qn_resource_handle& h) {
      return std::array<std::uint32_t, 5>{h.header, h.id1, h.id2, h.id3, h.id4};
    };
    for (std::uint32_t i = 0; i < n; ++i) {
      if (const qn_resource_handle* h = targets->elements[i].rh) ++handleCount[words(*h)];
    }
    std::vector<ResBase*> srcGroupMembers;
    if (collocatedAnti) srcGroupMembers = drain(srcGroup->getPtr(MBRS, false, false));
    for (std::uint32_t i = 0; i < n; ++i) {
      const qn_resource_handle* h = targets->elements[i].rh;
      if (h == nullptr) {
        pending.set(kRelBadTarget, __LINE__);
        if (normal) return pending.take();
        continue;
      }
      if (cu_rsrcs_are_same(h, source->getRsrcHndl())) {
        pending.set(kRelSelfTarget, __LINE__);
        if (normal) return pending.take();
        continue;
      }
      bool refused = false;
      for (ResBase* m : srcGroupMembers) {
        if (cu_rsrcs_are_same(h, m->getRsrcHndl())) {
          pending.set(kRelCollocated, __LINE__);
          refused = true;
          break;
        }
      }
      if (refused && normal) return pending.take();
      if (handleCount[words(*h)] > 1) {
        pending.set(kRelTwice, __LINE__);
        if (normal) return pending.take();
      }
      ResBase* t = nullptr;
      bool emptyGroup = false;
      if (!tarnOps().isValidRHforKind(h, TGTMBR, t, true, &emptyGroup, ZenorInit::NORMAL)) {
        pending.set(kRelBadClass, __LINE__);
        if (normal) return pending.take();
        continue;
      }
      if (emptyGroup) {
        const char* gname = t != nullptr ? t->getName(true) : nullptr;
        pending.set(kRelEmptyGroup, __LINE__, gname != nullptr ? gname : "UNKNOWN");
        if (normal) return pending.take();
        continue;
      }
      if (t != nullptr) {
        if (t->getKind() == RESGROUP) t = static_cast<RG*>(t)->getRGToRsrc(false);
        if (t == nullptr) continue;
        found.push_back(t);
        const bool concurrent =
            source->getType() == RSRC_CONCURRENT ||
            (t->getKind() == RESOURCE && static_cast<Resource*>(t)->getType() == RSRC_CONCURRENT);
        if (relationship == DEPENDSONANY && (concurrent || t->getKind() == EQUIVALENCY)) {
          pending.set(kRelDependsOnAny, __LINE__);
          return pending.take();
        }
        continue;
      }
      const auto cid = static_cast<int>(cu_get_resource_class_id(h));
      if (cid == core.getZENORclass(LISTEQU) || cid == core.getZENORclass(LISTRG)) {
        pending.set(kRelBadTarget, __LINE__);
        if (normal) return pending.take();
        continue;
      }
      unknown.add(h);
    }

    // Targets not known yet are registered (their objects made).
    if (!unknown.empty()) {
      const bool registered = tarnOps().regRsrcListByRH(unknown.array(), &found, TGTMBR, init, false);
      if (normal && (!registered || found.size() != n)) {
        pending.set(kRelBadTarget, __LINE__);
        return pending.take();
      }
    }
    found.sort();

    // Against the source's relationships: the same again, or the opposite.
    const std::vector<ResBase*> want(found.begin(), found.end());
    for (ResBase* o : relationshipsFrom(source)) {
      if (o == existing || o->getKind() != RELATIONSHIP) continue;
      RelType t = static_cast<ManagedRelationship*>(o)->getRelType();
      if (static_cast<std::uint32_t>(t.Cond) != condition) continue;
      std::vector<ResBase*> theirs = targetsOf(o);
      std::sort(theirs.begin(), theirs.end());
      if (theirs != want) continue;
      if (static_cast<std::uint32_t>(t.Rel) == relationship) {
        pending.set(kRelDuplicate, __LINE__);
      } else if (oppositeKinds(t.Rel, relationship)) {
        pending.set(kRelConflict, __LINE__);
      } else {
        continue;
      }
      if (normal) return pending.take();
      break;
    }

    if (chkCirRel(source, relationship, condition, &found)) {
      pending.set(kRelCircular, __LINE__);
      if (normal) return pending.take();
    }
    if (targetObjects != nullptr) targetObjects->assign(found.begin(), found.end());
    return pending.take();
  } catch (const moxa_base::CErrorException& e) {
    traceRel("verifyRelObj:", e.what());
    pending.adopt(e.dupError());
    return pending.take();
  } catch (const std::exception& e) {
    traceRel("verifyRelObj:", e.what());
    pending.set(kRelBadSource, __LINE__);
    return pending.take();
  }
}

}  // namespace zenor_config
