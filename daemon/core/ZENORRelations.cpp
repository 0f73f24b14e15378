// The core object's check and creation of the relationships the daemon
// makes itself: the default dependencies of a group's members and the
// dependency of a storage resource on its container.
#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "morvane/shell/DaemonTrace.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/core/ZENOR.h"
#include "morvane/shell/ZENORError.h"
#include "moxa_base/CTraceManager.h"

namespace {

// Message codes and rows of the relationship checks.
struct RelMsg {
  // The code and the row travel together, so a check cannot pair one message's code with another's
  // row.
  int code;
  int row;
};
constexpr RelMsg kRelBadSource{150, 75};   // 2621-150
constexpr RelMsg kRelBadTarget{151, 76};   // 2621-151
constexpr RelMsg kRelTwice{153, 78};       // 2621-153
constexpr RelMsg kRelNoKind{154, 79};      // 2621-154
constexpr RelMsg kRelSelfTarget{155, 80};  // 2621-155
constexpr RelMsg kRelConflict{156, 81};    // 2621-156
constexpr RelMsg kRelDuplicate{157, 82};   // 2621-157

cu_error_t* relError(RelMsg m, unsigned line) {
  // The line is passed in by the caller, so the error points at the check that failed and not at
  // this helper.
  return pkgError(m.code, m.row, "ZENOR::verifyRelObj", line, __FILE__, nullptr);
}

// Kinds that contradict each other on the same targets.
bool opposite(std::uint32_t a, std::uint32_t b) {
  // Tests both orders, so DEPENDSON against DEPENDSONANY clashes whichever of the two already
  // exists.
  auto pair = [&](std::uint32_t x, std::uint32_t y) { return (a == x && b == y) || (a == y && b == x); };
  return pair(COLLOCATE, ANTICOLLOCATE) || pair(DEPENDSON, DEPENDSONANY);
}

// The object a handle names in the roles of a relationship: a managed
// resource, a group as its companion, or (for targets) an equivalency.
ResBase* lookUp(ZENOR* core, const qn_resource_handle* h, bool asTarget) {
  // The order matters: a managed resource is tried first, then a group, which is answered by its
  // companion and not by the group object. That companion can be null, and a group match ends the
  // search. No reference is taken on the result.
  if (h == nullptr) return nullptr;
  if (ResBase* r = core->findRsrcByRH(LISTMGDRSRC, h, false)) return r;
  if (ResBase* g = core->findRsrcByRH(LISTRG, h, false)) return static_cast<RG*>(g)->getRGToRsrc(false);
  if (asTarget) return core->findRsrcByRH(LISTEQU, h, false);
  return nullptr;
}

// Members in address order, so that two sets can be compared with a plain vector comparison
// whatever order they were given in. The list from getPtr belongs to the caller here and is
// deleted once copied.
std::vector<ResBase*> sortedMembers(ResBase* rel) {
  std::vector<ResBase*> v;
  if (ResBasePtrList* m = rel->getPtr(MBRS, false, false)) {
    v.assign(m->begin(), m->end());
    delete m;
  }
  std::sort(v.begin(), v.end());
  return v;
}

void trace(std::uint32_t level, const char* text, const char* name) {
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, level, 1900, "%s %s", text, name != nullptr ? name : "");
}

}  // namespace

namespace {
std::atomic<ZENOR::RelationshipCheck> gRelationshipCheck{nullptr};
}  // namespace

void ZENOR::setRelationshipCheck(RelationshipCheck check) { gRelationshipCheck.store(check); }

// Checks a relationship before it is made or changed and returns null if it is acceptable. The
// source is resolved first, then each target, then the source's existing relationships are
// searched for a duplicate or a contradiction. On success targetObjects holds the resolved
// targets, ready for createRelObj. An installed check replaces all of this.
cu_error_t* ZENOR::verifyRelObj(const qn_resource_handle* sourceHandle, const qn_array_t* targets,
                                std::uint32_t relationship, std::uint32_t condition, const char* name,
                                ResBasePtrList* targetObjects, Resource*& source,
                                ManagedRelationship* existing, bool chg, VerifyMode mode) {
  if (RelationshipCheck check = gRelationshipCheck.load())
    return check(*this, sourceHandle, targets, relationship, condition, name, targetObjects, source, existing,
                 chg, mode);
  try {
    // For a change, the caller's source is kept until a new one is resolved, so an early error
    // leaves it as it was.
    if (!chg) source = nullptr;
    if (relationship == NONE) return relError(kRelNoKind, __LINE__);
    // No source handle means the source stays the same, so it is taken from the existing
    // relationship. Without one, this is a bad source.
    if (sourceHandle == nullptr) {
      ResBase* s = existing != nullptr ? existing->getSource() : nullptr;
      if (s == nullptr || s->getKind(true) != RESOURCE) return relError(kRelBadSource, __LINE__);
      source = static_cast<Resource*>(s);
    } else {
      ResBase* s = lookUp(this, sourceHandle, false);
      if (s == nullptr || s->getKind(true) != RESOURCE) return relError(kRelBadSource, __LINE__);
      // A source normally has to be a member of a group; VERIFY_INIT_CONTAINER lifts that
      // requirement.
      if (mode != VERIFY_INIT_CONTAINER && s->getRG() == nullptr) return relError(kRelBadSource, __LINE__);
      source = static_cast<Resource*>(s);
    }
    std::vector<ResBase*> found;
    // A missing target array counts as zero targets, which is valid: the clash search is skipped
    // and targetObjects comes back empty.
    const std::uint32_t n = targets != nullptr ? targets->element_count : 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const qn_resource_handle* h = targets->elements[i].rh;
      if (h == nullptr) return relError(kRelBadTarget, __LINE__);
      if (cu_rsrcs_are_same(h, source->getRsrcHndl())) return relError(kRelSelfTarget, __LINE__);
      // Compares each handle with those before it, so with targets A, B, A the third one reports
      // the repeat.
      for (std::uint32_t j = 0; j < i; ++j) {
        const qn_resource_handle* o = targets->elements[j].rh;
        if (o != nullptr && cu_rsrcs_are_same(h, o)) return relError(kRelTwice, __LINE__);
      }
      ResBase* t = lookUp(this, h, true);
      if (t == nullptr) return relError(kRelBadTarget, __LINE__);
      found.push_back(t);
    }
    // Sorted by address to match sortedMembers. This is also the order in which targetObjects is
    // filled, so callers must not expect the order of the handles.
    std::sort(found.begin(), found.end());
    if (!found.empty()) {
      if (ResBasePtrList* rels = source->getPtr(SRC_OF, false, false)) {
        cu_error_t* clash = nullptr;
        for (ResBase* o : *rels) {
          // The relationship being changed must not clash with itself. Once a clash is found the
          // rest are skipped, so only one error object is made and rels is still deleted below.
          if (o == existing || o->getKind() != RELATIONSHIP || clash != nullptr) continue;
          auto* rel = static_cast<ManagedRelationship*>(o);
          RelType t = rel->getRelType();
          // Only a relationship with the same condition and exactly the same set of targets can
          // clash. DEPENDSON on {A, B} and DEPENDSONANY on {A} do not conflict, while DEPENDSONANY
          // on {A, B} under the same condition would.
          if (static_cast<std::uint32_t>(t.Cond) != condition || sortedMembers(rel) != found) continue;
          if (static_cast<std::uint32_t>(t.Rel) == relationship)
            clash = relError(kRelDuplicate, __LINE__);
          else if (opposite(t.Rel, relationship))
            clash = relError(kRelConflict, __LINE__);
        }
        delete rels;
        if (clash != nullptr) return clash;
      }
    }
    if (targetObjects != nullptr) targetObjects->assign(found.begin(), found.end());
    return nullptr;
  } catch (const std::exception& e) {
    // The exception text goes only to the trace; the caller gets the bad-source message.
    trace(1, "verifyRelObj:", e.what());
    return pkgError(kRelBadSource.code, kRelBadSource.row, "ZENOR::verifyRelObj", __LINE__, __FILE__,
                    nullptr);
  }
}

// Makes the relationship object, or goes on with the one passed in through created, and links it
// to its source and targets. It does not repeat the checks of verifyRelObj, so the objects given
// are taken as they are.
cu_error_t* ZENOR::createRelObj(const qn_resource_handle* handle, const qn_resource_handle* sourceHandle,
                                std::uint32_t relationship, std::uint32_t condition, const char* name,
                                const ResBasePtrList* targetObjects, Resource* source,
                                ManagedRelationship** created, bool inError) {
  try {
    trace(2, "createRelObj", name);
    // When *created is already set, that object is used, and the handle, kind, condition and name
    // arguments do not alter it.
    ManagedRelationship* rel = created != nullptr ? *created : nullptr;
    if (rel == nullptr)
      rel = new ManagedRelationship(handle, sourceHandle, static_cast<Relationship>(relationship),
                                    static_cast<Conditional>(condition), name);
    if (source != nullptr) {
      rel->setSource(source);
      RG* group = source->getRG();
      // The root is reached through the source's group if it has one, else from the source itself,
      // and is told that its contents changed.
      if (Root* root = group != nullptr ? group->getRoot() : source->getRoot()) root->setChanged();
      source->chgResinList(CHG_ADD, SRC_OF, rel, false, false);
    }
    if (targetObjects != nullptr && !targetObjects->empty()) {
      // A list of its own, because targetObjects is const and stays with the caller. It is used by
      // chgList first and handed to setPtr after that, and is not deleted here.
      auto* members = new ResBasePtrList(*targetObjects);
      rel->chgList(CHG_ADD, TGTS_OF, members, false);
      rel->setPtr(MBRS, members, false, false);
      if (source != nullptr) source->validRelationship(rel, true);
    } else {
      if (source != nullptr && !inError) source->validRelationship(rel, false);
      // Without targets the relationship is kept but marked as dangling, whether or not inError is
      // set; inError only suppresses the validRelationship call.
      rel->setDangling(true);
    }
    rel->setInError(inError);
    if (inError) rel->incInvalidCnt(false);
    // Assigned only once everything has succeeded, so after an exception the caller's pointer is
    // unchanged.
    if (created != nullptr) *created = rel;
    trace(2, "createRelObj done", name);
    return nullptr;
  } catch (const std::exception& e) {
    trace(1, "createRelObj:", e.what());
    return pkgError(kRelBadSource.code, kRelBadSource.row, "ZENOR::createRelObj", __LINE__, __FILE__,
                    nullptr);
  }
}
