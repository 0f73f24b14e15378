// Managed-resource definitions: their rules in order, the member's link
// into its group, and a fixed resource's link with its node.
#include "morvane/config/ConfigVerifyRsrc.h"

#include <algorithm>
#include <exception>
#include <string>

#include "morvane/classes/ClassInfo.h"
#include "morvane/config/ConfigVerifyCommon.h"
#include "morvane/config/ConfigVerifyRG.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/SysLog.h"
#include "morvane/tarnapi/TarnOps.h"
#include "moxa_base/CException.h"
#include "moxa_base/CTraceManager.h"

namespace zenor_config {
namespace {

// Each pair is the code and the row handed to PendingError or pkgError. Codes 121 and 609 each
// serve two rules with different rows (121 with 195 and 72, 609 with 193 and 194), so the code
// alone does not identify the rule that refused a definition.
constexpr RuleMsg kMbrNoClassAttrs{15, 15};                   // 2621-015
constexpr RuleMsg kMbrGone{kMemberGoneCode, kMemberGoneRow};  // 2621-021
constexpr RuleMsg kMbrNestTooDeep{58, 40};                    // 2621-058
constexpr RuleMsg kMbrPriority{55, 37};                       // 2621-055
constexpr RuleMsg kMbrConcurrentColloc{609, 193};             // 2621-072
constexpr RuleMsg kMbrConcurrentFailback{609, 194};           // 2621-073
constexpr RuleMsg kMbrFailbackOptional{121, 195};             // 2621-074
constexpr RuleMsg kMbrTwoGroups{101, 52};                     // 2621-101
constexpr RuleMsg kMbrNoGroup{104, 55};                       // 2621-104
constexpr RuleMsg kMbrNoNode{107, 58};                        // 2621-107
constexpr RuleMsg kMbrLocation{108, 59};                      // 2621-108
constexpr RuleMsg kMbrNoClassInfo{110, 61};                   // 2621-110
constexpr RuleMsg kMbrMandatory{112, 63};                     // 2621-112
constexpr RuleMsg kMbrInEquivalency{114, 65};                 // 2621-114
constexpr RuleMsg kMbrBadClass{115, 66};                      // 2621-115
constexpr RuleMsg kMbrHandleChanged{118, 69};                 // 2621-118
constexpr RuleMsg kMbrGroupMissing{119, 70};                  // 2621-119
constexpr RuleMsg kMbrPolicy{121, 72};                        // 2621-121

// Names the verifying function in the errors that PendingError builds. linkRsrcWithNode reports
// under its own name instead.
constexpr char kMbrFunc[] = "ZENOR::verifyRsrcObj";
// System-log entry 2621-514: a handle named by a definition is refused.
constexpr int kSysLogHandleRefused = 35;
constexpr char kCfgRevision[] = "1.1";

// A null object and an object without a name both give the fallback, so the message argument is
// not null as long as the caller passes a real string.
const char* nameOr(ResBase* obj, const char* other) {
  const char* n = obj != nullptr ? obj->getName(true) : nullptr;
  return n != nullptr ? n : other;
}

// The group a member is already in, or null: a resource's managing group,
// a nested group's outer group.
RG* currentGroupOf(ResBase* member) {
  // For a nested group getRG is the outer group. An ordinary resource counts as grouped only once
  // it is managed, the mark createRsrcObj sets, so a resource object that merely exists does not
  // trip the two-groups rule.
  if (member->getKind() == RESGROUP) return member->getRG();
  if (member->getKind() == RESOURCE && static_cast<Resource*>(member)->isMgdRes()) return member->getRG();
  return nullptr;
}

// Members that are not plain resources count as fixed. That exempts nested groups from both the
// equivalency rule and the concurrent rule in verifyRsrcObj, which ask for other types.
std::uint32_t typeOf(ResBase* member) {
  return member->getKind() == RESOURCE ? static_cast<Resource*>(member)->getType() : RSRC_FIXED;
}

// A null detail becomes an empty string because it is printed with %s.
void traceMbr(const char* text, const char* detail) {
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 2, 1905, "%s %s", text, detail != nullptr ? detail : "");
}

}  // namespace

// Checks one membership and finds or makes its member; joining the group is left to createRsrcObj.
// Returns null when no rule objects. In normal mode a broken rule ends the check at once. In the
// other modes some rules only record their error and go on, so group and member may be filled in
// even though an error is returned. With a null handle only the policy, group and nesting rules
// can apply.
cu_error_t* verifyRsrcObj(ZENOR& core, const qn_resource_handle* rsrcHndl, const char* rgName,
                          std::uint32_t /*instance*/, std::uint32_t mandatory, std::uint32_t /*ordering*/,
                          std::uint32_t /*recoveryPolicy*/, RG*& group, std::uint32_t policy,
                          ResBase*& member, bool chg, ObjectCore::VerifyMode mode) {
  const bool normal = mode == ObjectCore::VERIFY_NORMAL;
  const auto init = static_cast<ZenorInit::initializing>(mode);
  PendingError pending(kMbrFunc);
  // Group and member are both input and output. A define starts from nothing, so stale pointers
  // from the caller are dropped; a change keeps them as the objects being changed.
  if (!chg) {
    group = nullptr;
    member = nullptr;
  }
  ResBase* const incoming = member;
  bool supplied = false;  // the member was made or reused below
  const bool failback = (policy & SELPOL_FAILBACK) != 0;
  const bool ordered = (policy & ORDERED) != 0;
  try {
    if (rsrcHndl != nullptr) {
      if (!core.getHasClsInfo()) {
        pending.set(kMbrNoClassInfo, __LINE__);
        return pending.take();
      }
      // A change may alter the attributes of a membership but not which resource it is for, so the
      // handles have to match.
      if (chg && member != nullptr && !cu_rsrcs_are_same(rsrcHndl, member->getRsrcHndl())) {
        pending.set(kMbrHandleChanged, __LINE__);
        return pending.take();
      }
      // Failback and uncontrollable both build on the ordered policy. SELPOL_FAILBACK alone is
      // refused here with code 121, row 72, while SELPOL_FAILBACK together with ORDERED passes on
      // to the next rule.
      if (policy > kMaxMemberPolicy || (failback && !ordered) ||
          ((policy & SELPOL_UNCONTROLLABLE) != 0 && !ordered)) {
        pending.set(kMbrPolicy, __LINE__, static_cast<int>(policy));
        return pending.take();
      }
      // An optional member cannot have failback. This comes before the range test on mandatory:
      // with failback, mandatory 0 gets row 195, while mandatory 2 passes here and is refused
      // below with row 63.
      if (failback && mandatory == 0) {
        pending.set(kMbrFailbackOptional, __LINE__, static_cast<int>(policy));
        return pending.take();
      }
      if (mandatory != 0 && mandatory != 1) {
        pending.set(kMbrMandatory, __LINE__, static_cast<int>(mandatory));
        return pending.take();
      }
      if (member == nullptr) {
        ResBase* found = nullptr;
        // A refusal has two meanings, told apart by found. Null means that the handle itself is
        // unusable, which ends the check in every mode. An object means that the resource is known
        // but taken, and its group is named in the error. Success may still leave found null; the
        // member is then made further down.
        if (!tarnOps().isValidRHforKind(rsrcHndl, RESOURCE, found, true, nullptr, init)) {
          if (found == nullptr) {
            pending.set(kMbrBadClass, __LINE__);
            return pending.take();
          }
          pending.set(kMbrTwoGroups, __LINE__, nameOr(found->getRG(), "Unknown"));
          if (normal) return pending.take();
        }
        member = found;
      }
      // Only a fixed resource, or a nested group, may be a member while it also belongs to an
      // equivalency. The size is asked for only after hasPtr confirms that the list exists.
      if (member != nullptr && member->hasPtr(EQUIVS, false) && member->getSize(EQUIVS, false) != 0 &&
          typeOf(member) != RSRC_FIXED) {
        pending.set(kMbrInEquivalency, __LINE__, nameOr(member, ""));
        if (normal) return pending.take();
      }
      // Skipped on a change, where the member is expected to be in its group already and would
      // otherwise be refused for its own membership.
      if (!chg && member != nullptr) {
        if (RG* in = currentGroupOf(member)) {
          pending.set(kMbrTwoGroups, __LINE__, nameOr(in, "Unknown"));
          if (normal) return pending.take();
        }
      }
    }
    // The policy rules again: the only ones when no handle is given.
    if (policy > kMaxMemberPolicy || (failback && !ordered)) {
      pending.set(kMbrPolicy, __LINE__, static_cast<int>(policy));
      return pending.take();
    }
    if (failback && mandatory == 0) {
      pending.set(kMbrFailbackOptional, __LINE__, static_cast<int>(policy));
      return pending.take();
    }
    // Without a name the group stays as it was: null on a define, the caller's group on a change.
    // The later rules therefore test group again before using it.
    if (rgName != nullptr && rgName[0] != '\0') {
      ResBase* g = core.findRsrcByName(LISTRG, rgName, nullptr);
      group = g != nullptr ? static_cast<RG*>(g) : nullptr;
      if (group == nullptr) {
        pending.set(kMbrNoGroup, __LINE__, rgName);
        if (normal) return pending.take();
      }
    }
    // Too deep a nesting ends the check in every mode, unlike the location and priority rules
    // below, which outside normal mode only record an error.
    if (group != nullptr && member != nullptr && nestLevel(group, member) > kMaxNestLevel) {
      pending.set(kMbrNestTooDeep, __LINE__);
      return pending.take();
    }
    // A nested group has to suit its outer group: one whose getMbrLoc is not 1 cannot enter a
    // group where it is 1. Outside normal mode this is tested only once the nested group has its
    // companion resource.
    if (group != nullptr && member != nullptr && member->getKind() == RESGROUP) {
      auto* nested = static_cast<RG*>(member);
      if ((normal || nested->getRGToRsrc(false) != nullptr) && nested->getMbrLoc() != 1 &&
          group->getMbrLoc() == 1) {
        pending.set(kMbrLocation, __LINE__, rgName != nullptr ? rgName : "");
        if (normal) return pending.take();
      }
      if (!priorityOk(nested->getPriority(), group)) {
        pending.set(kMbrPriority, __LINE__, static_cast<int>(nested->getPriority()));
        if (normal) return pending.take();
      }
    }
    // The handle is known to no object yet. A handle of the group class cannot be answered by
    // making a resource, so the missing group is an error; for other classes a Resource is made
    // once its class and existence are confirmed.
    if (member == nullptr && rsrcHndl != nullptr) {
      const auto cid = static_cast<std::uint16_t>(cu_get_resource_class_id(rsrcHndl));
      if (static_cast<int>(cid) == core.getZENORclass(LISTRG)) {
        pending.set(kMbrGroupMissing, __LINE__);
        // The one refusal here that leaves as an exception. In the other modes the error is
        // recorded and member stays null, which createRsrcObj accepts as nothing to do.
        if (normal) pending.raise(__LINE__);
      } else {
        ClassInfo* info = nullptr;
        // The class is looked up before the resource is made, as its type is needed to choose
        // between floating and concurrent. A class other than the daemon's own must also have its
        // attributes available.
        tarnOps().getRsrcClsAttr(cid, info, true, init);
        if (info == nullptr || (!info->isMyClass() && !info->clsAttrAvail())) {
          pending.set(kMbrNoClassAttrs, __LINE__, info != nullptr ? info->getClsName() : "");
          return pending.take();
        }
        if (incoming != nullptr) {
          member = incoming;
        } else if (tarnOps().validateRsrcRH(rsrcHndl, nullptr, 1, false)) {
          // The resource is gone. At start-up too this is only an error:
          // the membership is made in error rather than the daemon ended.
          char text[CU_RSRC_HNDL_STR_LEN];
          cu_rsrc_hndl_to_str_1(rsrcHndl, text, sizeof text);
          traceMbr("member resource does not exist:", text);
          if (normal)
            log_sysmsg2(kSysLogHandleRefused, __FILE__, __LINE__, kCfgRevision, 1, kSysMsgText, text,
                        kSysMsgEnd);
          pending.set(kMbrGone, __LINE__);
          return pending.take();
        } else {
          // A floating resource of a class whose resources are concurrent
          // is concurrent from the start: the rules below hold for it
          // before its registration tells it its type.
          std::uint32_t type = RSRC_FLOATING;
          if (ZENOR::isAFixedRsrc(rsrcHndl))
            type = RSRC_FIXED;
          else if (info->getType() == RSRC_CONCURRENT)
            type = RSRC_CONCURRENT;
          // Nothing is allocated until the checks above have passed, so their early returns leave
          // no half-made resource behind. The fields are filled in before the object goes on the
          // managed list.
          auto* r = new Resource(type);
          r->setRsrcHndl(rsrcHndl);
          r->setRGName(rgName);
          r->setClassInfo(info);
          r->setMandatory(mandatory);
          r->setRsrcPolicy(static_cast<ResSelPolicy>(policy));
          core.enqueue(LISTMGDRSRC, r);
          member = r;
        }
        supplied = true;
      }
    } else if (member != nullptr) {
      // A member that already exists is kept by clearing its delete mark. Its node link is renewed
      // in normal mode only, and an error from that is carried to the final return.
      member->setDeleteMe(false);
      if (normal) pending.adopt(linkRsrcWithNode(core, member));
    }
    // A concurrent resource can have neither failback nor a group whose getMbrLoc is 1. If both
    // apply, failback decides the message: row 194 rather than 193.
    if (member != nullptr && typeOf(member) == RSRC_CONCURRENT &&
        (failback || (group != nullptr && group->getMbrLoc() == 1))) {
      if (supplied && member->getKind() == RESOURCE) core.removeThis(LISTMGDRSRC, member);
      if (normal) pending.set(failback ? kMbrConcurrentFailback : kMbrConcurrentColloc, __LINE__);
    }
    return pending.take();
  } catch (const ZENORError&) {
    // Callers have to expect this exception as well as a returned error.
    throw;  // 2621-119 on a define
  } catch (const moxa_base::CErrorException& e) {
    traceMbr("verifyRsrcObj:", e.what());
    // The caught exception ends with this handler, so the caller gets a duplicate of its error.
    pending.adopt(e.dupError());
    return pending.take();
  } catch (const std::exception& e) {
    traceMbr("verifyRsrcObj:", e.what());
    pending.set(kMbrBadClass, __LINE__);
    return pending.take();
  }
}

// Applies a membership that verifyRsrcObj has checked; it tests no rules itself and returns null
// on every path. A nested group is represented in the outer group by a companion resource, handed
// back through companion; for a plain resource that stays null. Both cases meet in linked, the
// object that is put on the group's member list.
cu_error_t* createRsrcObj(const qn_resource_handle* membershipHandle, std::uint32_t instance,
                          std::uint32_t mandatory, std::uint32_t ordering, std::uint32_t recoveryPolicy,
                          RG* group, std::uint32_t policy, ResBase* member, Resource*& companion,
                          bool inError) {
  companion = nullptr;
  if (member == nullptr) return nullptr;
  Resource* linked = nullptr;
  if (member->getKind() == RESGROUP) {
    auto* nested = static_cast<RG*>(member);
    Resource* c = nested->getRGToRsrc(false);
    // The companion is made once and then reused. It shares the nested group's handle, and each
    // points to the other, so both links have to be set together.
    if (c == nullptr) {
      c = new Resource(RSRC_GROUP_COMPANION);
      c->setZENORObj(true);
      c->setRsrcHndl(nested->getRsrcHndl());
      nested->setRGToRsrc(c);
      c->setRsrcToRG(nested);
    }
    // These are set on every call, so a reused companion also takes on changed values.
    c->setName(nested->getName(true));
    c->setInstances(instance);
    c->setMandatory(mandatory);
    c->setOrdering(ordering);
    c->setRecoveryPolicy(recoveryPolicy);
    c->setRsrcPolicy(static_cast<ResSelPolicy>(policy));
    nested->chgAttr(mandatory, ordering, recoveryPolicy);
    if (group != nullptr) {
      nested->moveOuter(group);
      c->setRG(group);
      // The nested group's tree becomes part of the outer group's (unless
      // the membership is made in error: it then stays a tree of its own).
      if (!inError) nested->switchTree(group->getRoot(), false);
      if (Root* root = group->getRoot()) root->setChanged();
    }
    companion = c;
    linked = c;
  } else if (member->getKind() == RESOURCE) {
    auto* r = static_cast<Resource*>(member);
    // The membership handle is stored only on the first joining. This must stay ahead of
    // setMgdRes(true) below, which would make the test fail.
    if (membershipHandle != nullptr && !r->isMgdRes()) r->setpRcp(r->getpRcp(), membershipHandle);
    r->setInstances(instance);
    r->setMandatory(mandatory);
    r->setOrdering(ordering);
    r->setRecoveryPolicy(recoveryPolicy);
    r->setRsrcPolicy(static_cast<ResSelPolicy>(policy));
    r->setMgdRes(true);
    if (group != nullptr) {
      // A true aggregate stays invalid while it moves, so that its tree is
      // never seen valid half-way.
      const bool aggregate = (policy & SELPOL_TRUE_AGGREGATE) != 0;
      if (aggregate) r->incInvalidCnt(false, false);
      r->enterGroup(group, group->getRoot());
      if (Root* root = group->getRoot()) root->setChanged();
      if (aggregate) r->decInvalidCnt(false);
    }
    linked = r;
  }
  if (linked == nullptr) return nullptr;
  // For a nested group the list receives the companion, not the group object itself.
  if (group != nullptr) group->chgResinList(CHG_ADD, MBRS, linked, false, true);
  // Equal only for a plain resource, since a companion is a separate object; that is what makes
  // the cast valid.
  if (linked == member) static_cast<Resource*>(member)->mkDftStartAfter();
  ClassInfo* cls = linked->getClassInfo();
  // The two causes of invalidity are counted separately: a member made in error whose class has
  // dependencies is counted for both. Neither count is taken back here, so each has to be undone
  // on its own.
  if (cls != nullptr && cls->hasDependsOn()) linked->incInvalidCnt(1, false);
  linked->setInError(inError);
  if (inError) linked->incInvalidCnt(1, false);
  return nullptr;
}

// Puts a fixed resource on its node's resource list. Null means success or nothing to link: no
// member, a nested group, or a resource that is not fixed.
cu_error_t* linkRsrcWithNode(ZENOR& core, ResBase* member) {
  if (member == nullptr || member->getKind() != RESOURCE) return nullptr;
  auto* r = static_cast<Resource*>(member);
  if (r->getType() != RSRC_FIXED) return nullptr;
  Node* named = r->getNode();
  Node* node = nullptr;
  if (named != nullptr) {
    // Nodes are matched by ID, not by pointer, so the link goes to the object on the core's node
    // list even if the resource refers to another object for that node. A resource without a node
    // and one whose ID is not listed give the same error.
    const std::uint64_t id = named->getNodeID();
    for (ResBase* o = core.getFirst(LISTNODE, false); o != nullptr; o = core.getNext(LISTNODE, false)) {
      if (static_cast<Node*>(o)->getNodeID() == id) node = static_cast<Node*>(o);
    }
  }
  if (node == nullptr)
    return pkgError(kMbrNoNode.code, kMbrNoNode.row, "ZENOR::linkRsrcWithNode", __LINE__, __FILE__, nullptr);
  node->chgResinList(CHG_ADD, RESOURCES, r, false, true);
  return nullptr;
}

}  // namespace zenor_config
