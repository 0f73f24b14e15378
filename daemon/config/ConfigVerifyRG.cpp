// Resource-group definitions: their rules, their object, and how deep
// groups may nest.
#include "morvane/config/ConfigVerifyRG.h"

#include <cstring>

#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/ZENORError.h"
#include "moxa_base/CTraceManager.h"

namespace zenor_config {
namespace {

// Codes and message rows of the group rules.
constexpr RuleMsg kRGNameTaken{50, 32};          // 2621-050
constexpr RuleMsg kRGBadAllowedNode{51, 33};     // 2621-051
constexpr RuleMsg kRGNestedNotColloc{52, 34};    // 2621-052
constexpr RuleMsg kRGAntiCollocMember{53, 35};   // 2621-053
constexpr RuleMsg kRGPriority{54, 36};           // 2621-054
constexpr RuleMsg kRGMemberLocation{56, 38};     // 2621-056
constexpr RuleMsg kRGNominalState{57, 39};       // 2621-057
constexpr RuleMsg kRGEmptyTree{65, 47};          // 2621-065
constexpr RuleMsg kRGConcurrentColloc{52, 193};  // 2621-072

constexpr char kRGFunc[] = "ZENOR::verifyRGObj";

bool validMemberLocation(std::uint32_t v) { return v == 0 || v == 1 || v == 16 || v == 32; }

// Whether the member (a companion or a plain resource) is the source of an
// AntiCollocated relationship.
bool sourceOfAntiCollocated(ResBase* member) {
  bool found = false;
  if (ResBasePtrList* rels = member->getPtr(SRC_OF, false, false)) {
    for (ResBase* r : *rels) {
      if (r->getKind() == RELATIONSHIP &&
          static_cast<ManagedRelationship*>(r)->getRelType().Rel == ANTICOLLOCATE) {
        found = true;
        break;
      }
    }
    delete rels;
  }
  return found;
}

// The first member of `group` that cannot live in a collocated group; the
// error is set on `pending`. True when one was found.
bool collocationRefused(RG* group, PendingError& pending) {
  ResBasePtrList* members = group->getPtr(MBRS, false, false);
  if (members == nullptr) return false;
  bool refused = false;
  for (ResBase* m : *members) {
    if (m->getKind() != RESOURCE) continue;
    auto* r = static_cast<Resource*>(m);
    if (RG* nested = r->RsrcToRG()) {
      if (nested->getMbrLoc() != 1) {
        pending.set(kRGNestedNotColloc, __LINE__);
        refused = true;
      }
    } else if (sourceOfAntiCollocated(r)) {
      pending.set(kRGAntiCollocMember, __LINE__);
      refused = true;
    } else if (r->getType() == RSRC_CONCURRENT) {
      pending.set(kRGConcurrentColloc, __LINE__);
      refused = true;
    }
    if (refused) break;
  }
  delete members;
  return refused;
}

void traceRG(std::uint32_t level, const char* text, const char* name) {
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, level, 1901, "%s %s", text, name != nullptr ? name : "");
}

}  // namespace

cu_error_t* verifyRGObj(ZENOR& core, const qn_resource_handle* allowedNodeRH, const char* name,
                        std::uint32_t memberLocation, std::uint32_t priority, std::uint32_t nominalState,
                        ResBase*& allowedNode, RG* existing, bool chg, ObjectCore::VerifyMode mode) {
  const bool normal = mode == ObjectCore::VERIFY_NORMAL;
  PendingError pending(kRGFunc);
  allowedNode = nullptr;

  // The name: taken, or too long (a warning that later rules may replace).
  if (name != nullptr && name[0] != '\0') {
    if (core.findRsrcByName(LISTRG, name, nullptr) != nullptr) {
      pending.set(kRGNameTaken, __LINE__, name);
      if (normal) pending.raise(__LINE__);
    } else if (std::strlen(name) > kMaxNameBytes) {
      pending.set(kNameTooLong, __LINE__, name);
    }
  }
  if (priority > kMaxGroupPriority) {
    pending.set(kRGPriority, __LINE__);
    if (normal) pending.raise(__LINE__);
  }
  if (!validMemberLocation(memberLocation)) {
    pending.set(kRGMemberLocation, __LINE__, static_cast<int>(memberLocation));
    if (normal) pending.raise(__LINE__);
  }
  if (nominalState != 0 && nominalState != 1) {
    pending.set(kRGNominalState, __LINE__, static_cast<int>(nominalState));
    if (normal) pending.raise(__LINE__);
  }
  // A new group has no members: it cannot be asked to be online. The
  // start-up rebuild records nothing here (the group may have members by
  // the time the rebuild ends).
  if (existing == nullptr && nominalState == 0 && normal) {
    pending.set(kRGEmptyTree, __LINE__, name != nullptr ? name : "");
    return pending.take();
  }

  // The allowed node.
  ResBase* defaultEqu = core.getDefaultEqu();
  if (isNullHandle(allowedNodeRH)) {
    allowedNode = defaultEqu;
  } else {
    const auto classId = static_cast<int>(cu_get_resource_class_id(allowedNodeRH));
    const int equClass = core.getZENORclass(LISTEQU);
    const int nodeClass = core.getZENORclass(LISTNODE);
    if (equClass > 0 && classId == equClass) {
      allowedNode = core.findRsrcByRH(LISTEQU, allowedNodeRH, false);
      if (allowedNode != nullptr) {
        if (static_cast<Equivalency*>(allowedNode)->getMbrClass() != kPeerNodeClassName) {
          allowedNode = nullptr;
          pending.set(kRGBadAllowedNode, __LINE__);
          if (normal) return pending.take();
        }
      }
    } else if (nodeClass > 0 && classId == nodeClass) {
      allowedNode = core.findRsrcByRH(LISTNODE, allowedNodeRH, false);
    } else {
      pending.set(kRGBadAllowedNode, __LINE__);
      if (normal) return pending.take();
    }
    if (allowedNode == nullptr) {
      if (normal) {
        pending.set(kRGBadAllowedNode, __LINE__);
        return pending.take();
      }
      allowedNode = defaultEqu;
    }
  }

  // A group that becomes collocated: every member must be able to follow.
  if (chg && existing != nullptr && memberLocation == 1) collocationRefused(existing, pending);
  return pending.take();
}

cu_error_t* createRGObj(const qn_resource_handle* handle, const char* name, std::uint32_t memberLocation,
                        std::uint32_t priority, tarn_opstate_t nominal, ResBase* allowedNode, RG*& made,
                        bool inError) {
  traceRG(2, "createRGObj", name);
  auto* group = new RG(name, handle, memberLocation, priority, nominal);
  // Its allowed nodes, their back references and the unit and rows they
  // decide.
  if (allowedNode != nullptr) {
    if (allowedNode->getKind() != EQUIVALENCY || !allowedNode->isZENORObj())
      group->setAllowedNodeRH(allowedNode->getRsrcHndl());
    group->setAllowedNode(allowedNode, false);
  }
  made = group;
  group->setInError(inError);
  if (inError) group->incInvalidCnt(1, false);
  traceRG(2, "createRGObj done", name);
  return nullptr;
}

std::uint32_t levelUp(RG* group) {
  std::uint32_t level = 0;
  // A walk, not a recursion: the nesting is bounded by the rules, the
  // stack need not be.
  for (RG* g = group; g != nullptr; g = g->getRG()) ++level;
  return level;
}

std::uint32_t levelDown(RG* group) {
  if (group == nullptr) return 1;
  std::uint32_t deepest = 0;
  if (ResBasePtrList* members = group->getPtr(MBRS, false, false)) {
    for (ResBase* m : *members) {
      if (m->getKind() != RESOURCE) continue;
      RG* nested = static_cast<Resource*>(m)->RsrcToRG();
      if (nested == nullptr || nested == group) continue;
      const std::uint32_t d = levelDown(nested);
      if (d > deepest) deepest = d;
    }
    delete members;
  }
  return deepest + 1;
}

std::uint32_t nestLevel(RG* outer, ResBase* inner) {
  RG* innerGroup = nullptr;
  if (inner != nullptr && inner->getKind() == RESGROUP) innerGroup = static_cast<RG*>(inner);
  const std::uint32_t up = levelUp(outer);
  const std::uint32_t down = innerGroup != nullptr ? levelDown(innerGroup) : 1;
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 2, 1902, "nestLevel up %u down %u", up, down);
  return up + down;
}

bool priorityOk(std::uint32_t priority, RG* group) {
  for (RG* g = group; g != nullptr; g = g->getRG()) {
    if (g->getPriority() < priority) return false;
  }
  return true;
}

}  // namespace zenor_config
