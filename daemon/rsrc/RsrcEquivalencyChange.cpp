// Attribute changes of one equivalency, with the rules of its membership.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "RsrcEquivalencyParts.h"
#include "morvane/classes/ClassInfo.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigVerifyCommon.h"
#include "morvane/config/ConfigVerifyEqu.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcEquivalency.h"
#include "morvane/tarnapi/TarnOps.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/update/UpdCodes.h"
#include "morvane/update/UpdObj.h"
#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMVerUpd.h"

namespace morvane_rsrc {

using namespace equ;

namespace {

// Whether a member that leaves would take an active, controllable
// resource out of the equivalency's reach.
bool mayLeave(ResBase* member, std::uint32_t policy) {
  // A member without class information counts as not controllable and may leave.
  ClassInfo* info = member->getClassInfo();
  const bool controllable = info != nullptr && info->isControllable();
  // The kind is tested before the cast, since getResState is asked of a Resource; a member of
  // another kind is not active.
  const bool active =
      member->getKind() == RESOURCE && static_cast<Resource*>(member)->getResState() == TARN_OPSTATE_ONLINE;
  tarnTrace(2, "Controlable %d (%x) Active = %d", controllable ? 1 : 0, static_cast<unsigned>(policy),
            active ? 1 : 0);
  // Only all three together hold a member back. An online, controllable member stays when the
  // policy lacks SELPOL_UNCONTROLLABLE, and may leave when the policy has it or when the member is
  // offline.
  return !(controllable && (policy & SELPOL_UNCONTROLLABLE) == 0 && active);
}

// Whether the members' manager takes the registrations of `selection`
// over `memberClass`. Tried on an object of its own, whose registrations
// take no event and go with it: the equivalency keeps its stored selection
// and the registrations of that until a change is committed.
bool registrable(const char* selection, const char* memberClass) {
  auto* probe = new Equivalency();
  probe->setName("selection check");
  probe->setMbrClass(memberClass);
  const bool taken = tarnOps().regRsrcListBySlct(selection, memberClass, probe, false, true);
  // The probe is ended through objUnDef, like the other objects here, and not with delete; its
  // registrations go at the same time.
  probe->objUnDef(false);
  return taken;
}

}  // namespace

// Works in four steps: admission, a check of each attribute that gathers what was asked, an update
// that verifies and writes the row, and the change of the object after the commit. The new name,
// class, members, selection, policy, minimum and colour stay in locals until then, so a refusal
// leaves those of the object as they were.
void EquivalencyRcp::setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response,
                                        const rm_attribute_value* values, std::uint32_t count) {
  EquivalencyRccp* rccp = getEquRccp();
  ZENOR* z = rccp->zenor();
  // A null ZENOR becomes CMD_TOO_EARLY, which refusal turns into an error below, so z is not null
  // from there on.
  cmd_allowed_t allowed = z != nullptr ? z->cmdAllowed() : CMD_TOO_EARLY;
  // The exception holds for a subscription sent alone; with a second attribute in the request the
  // refusal stands.
  if (allowed == CMD_NOT_INQUORUM && z->isInQuorum() && count == 1 &&
      values[0].rm_attribute_id == kSubscription) {
    tarnTrace(2, "Equivalency:Allow Subscription though not in ConfigQuorum");
    allowed = CMD_OK;
  }
  if (allowed == CMD_OK && rccp->redirected(response)) return;
  if (Error e = refusal(allowed, __func__, __LINE__)) {
    response->addResponse(0, e.get());
    response->complete();
    return;
  }
  EquRef eq = findEquivalency(*z, getResourceHandle());
  if (!eq) {
    Error e = msgError(kMsgNewConfig, __func__, __LINE__);
    response->addResponse(0, e.get());
    response->complete();
    return;
  }
  eq->invalidateResetBit();

  // chgTree, with members to compare, leads to the check of leaving members; verify runs
  // verifyEquObj; modTree and modAttr choose the modifications queued after the commit; removed is
  // set once a member is found to leave.
  bool chgTree = false, modTree = false, modAttr = false, verify = false, removed = false;
  bool notifyMembers = false, hasMemberList = false, hasSelectString = false;
  // Policy, minimum and colour start from the object, so one that is not given keeps its value.
  // The pointers below start null, which stands for not given.
  std::uint32_t policy = eq->getPolicy();
  std::uint32_t minimum = eq->getMinimum();
  int colour = eq->getColor();
  const char* name = nullptr;
  const char* memberClass = nullptr;
  const qn_array_t* members = nullptr;
  const char* selection = nullptr;
  qn_array_t* subscription = nullptr;
  // Filled only when a member list is given; while it is empty the check of leaving members is
  // skipped.
  std::vector<ResBase*> current;
  // recorded goes to the registry; notified is the part of it that has its notification flag set.
  std::vector<rm_attribute_value> recorded;
  std::vector<rm_attribute_value> notified;
  bool failed = false;
  bool seen[kAttrCount] = {};
  const moxa_rmf::RMClassDef& cls = equivalencyClassDef;

  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    const rm_attribute_id_t id = v.rm_attribute_id;
    tarnTrace(3, "EquivalencyRcp::setAttributeValues id %u", static_cast<unsigned>(id));
    Error e;
    // The range comes first because the identifier then indexes both the class's attribute rows
    // and seen.
    if (id >= kAttrCount) {
      e = commonError(moxa_rmf::RM_E_ATTR_ID, __func__, __LINE__);
    } else {
      const moxa_rmf::RMPersAttrDefs& row = cls.pPersResAttrs[id];
      if (seen[id]) {
        e = msgError(kMsgTwice, __func__, __LINE__, row.pName);
      } else if (!moxa_rmf::RMHasVariety(row.varieties, getResourceVariety())) {
        e = commonError(moxa_rmf::RM_E_VARIETY, __func__, __LINE__);
      } else if ((row.properties & 0x20u) != 0) {
        e = commonError(moxa_rmf::RM_E_ATTR_READ_ONLY, __func__, __LINE__);
      } else if (v.rm_data_type != row.dataType) {
        e = commonError(moxa_rmf::RM_E_DATA_TYPE, __func__, __LINE__);
      }
      // Set even for an attribute just refused, so that a repeat of it is still noticed.
      seen[id] = true;
      if (!e) {
        switch (id) {
          case kName:
            name = v.rm_value.str;
            // Counted in bytes, not characters; a name of exactly kMaxNameBytes passes.
            if (name != nullptr && std::strlen(name) > zenor_config::kMaxNameBytes)
              e = Error(pkgError(zenor_config::kNameTooLongCode, zenor_config::kNameTooLongRow, __func__,
                                 __LINE__, __FILE__, "", name));
            modTree = verify = true;
            break;
          case kMemberClass:
            memberClass = v.rm_value.str;
            chgTree = verify = true;
            break;
          case kMembership:
            members = v.rm_value.array;
            chgTree = verify = hasMemberList = true;
            current = takeList(eq->getPtr(MBRS, false, false));
            break;
          case kSelectString:
            // Null becomes an empty string, so that hasSelectString alone tells whether one was
            // given and selection[0] can be read below.
            selection = v.rm_value.str != nullptr ? v.rm_value.str : "";
            chgTree = verify = hasSelectString = true;
            break;
          case kSelectFromPolicy:
            policy = v.rm_value.u32;
            modAttr = chgTree = true;
            break;
          case kMinimumNecessary: {
            // Checked here: a change of the minimum alone runs no other check.
            if (v.rm_value.u32 < zenor_config::kMinMinimumNecessary ||
                v.rm_value.u32 > zenor_config::kMaxMinimumNecessary) {
              e = msgError(kMsgMinimum, __func__, __LINE__);
              break;
            }
            // A negative count is raised to 0 first; cast directly, -1 would become 4294967295 and
            // look like a full equivalency.
            const auto count0 = static_cast<std::uint32_t>(std::max(eq->getMemberCnt(), 0));
            // True when the members exceeded the old minimum but fall short of the new one. With 5
            // members and a minimum of 2, a new minimum of 7 sets the flag, while 4 does not.
            if (count0 > eq->getMinimum() && v.rm_value.u32 > count0) chgTree = true;
            minimum = v.rm_value.u32;
            break;
          }
          case kSubscription: {
            char* text = nullptr;
            e.reset(z->validateSubscribers(v.rm_value.array, &text));
            // The text is not used, but it is freed whether or not the subscribers were accepted.
            std::free(text);
            if (!e) {
              subscription = v.rm_value.array;
              eq->prepSubscription(subscription);
            }
            break;
          }
          case kColor:
            // Applied once the change committed.
            if (static_cast<int>(v.rm_value.u32) != colour) notifyMembers = true;
            colour = static_cast<int>(v.rm_value.u32);
            break;
          default:
            break;
        }
      }
    }
    // Tested on each pass, so the string wins whichever of the two came first.
    if (hasMemberList && hasSelectString) {
      // The selection string wins.
      hasMemberList = false;
      members = nullptr;
    }
    if (e) {
      response->addResponse(static_cast<std::int32_t>(id), e.get());
      // A warning is answered and the attribute still recorded. After an error the loop goes on,
      // so that one response names the other refused attributes too.
      if (!isWarning(e.get())) {
        failed = true;
        continue;
      }
    }
    if (!failed) {
      recorded.push_back(v);
      if (testNotificationFlag(id)) notified.push_back(v);
    }
  }
  // No update has been begun yet, so there is nothing to cancel.
  if (failed) {
    if (subscription != nullptr) eq->prepSubscription2(subscription, false);
    response->complete();
    return;
  }

  UpdObj* update = gpUpdCtl != nullptr ? gpUpdCtl->newUpdObj(COMMAND_UPD, nullptr) : nullptr;
  ResBasePtrList newList;
  std::vector<ResBase*> leaving;
  TreeList trees;
  bool inUpdate = false;
  try {
    if (update == nullptr || !begun(update, gpUpdCtl->bgnUpdate(update))) {
      // Set to null so that the handler below neither cancels nor deletes an update that did not
      // begin.
      update = nullptr;
      throw ZENORError(__func__, __LINE__, __FILE__,
                       msgError(kMsgNoReplication, __func__, __LINE__).release(), nullptr);
    }
    // True only between the begin and the end of the update; the handler cancels only while it is
    // set.
    inUpdate = true;
    if (verify) {
      Error e(zenor_config::verifyEquObj(*z, name, memberClass, members,
                                         hasSelectString ? selection : nullptr, policy, minimum, &newList,
                                         eq.get(), true, ObjectCore::VERIFY_INIT));
      if (e && !isWarning(e.get())) throw ZENORError(__func__, __LINE__, __FILE__, e.release(), nullptr);
    }
    // A selection its members' manager cannot register would leave the
    // equivalency without members once committed: refused as at definition.
    if (hasSelectString && selection[0] != '\0') {
      // The class the selection will apply to: the one given, or the stored one when none or an
      // empty one came.
      const std::string cls =
          memberClass != nullptr && memberClass[0] != '\0' ? memberClass : eq->getMbrClass();
      // The stored string over the stored class is not tried again. The same string over a new
      // class is, because the registration depends on both.
      if ((selection != eq->getSelectStr() || cls != eq->getMbrClass()) &&
          !registrable(selection, cls.c_str())) {
        tarnTrace(1, "%s: %s: selection \"%s\" not registered: refused", __func__, eq->getNameConst(),
                  selection);
        throw ZENORError(__func__, __LINE__, __FILE__, msgError(kMsgBadMember, __func__, __LINE__).release(),
                         nullptr);
      }
    }
    if (chgTree && !current.empty()) {
      eq->getTrees(trees, nullptr);
      for (ResBase* m : current) {
        // Members on both lists stay and need no check. From A, B, C to B, C, D only A is
        // examined, and by the policy of this request if it brings one.
        if (std::find(newList.begin(), newList.end(), m) != newList.end()) continue;
        if (!mayLeave(m, policy))
          throw ZENORError(__func__, __LINE__, __FILE__, msgError(kMsgOnline, __func__, __LINE__).release(),
                           nullptr);
        leaving.push_back(m);
      }
      removed = !leaving.empty();
    }
    // Members given instead of a selection: the stored selection goes.
    rm_attribute_value noSelection{};
    // Without this the row would keep the old selection beside the new member list. The empty
    // string is added to the same write, so both change together.
    if (hasMemberList && !hasSelectString && !eq->getSelectStr().empty()) {
      noSelection.rm_attribute_id = kSelectString;
      noSelection.rm_data_type = QN_CHAR_PTR;
      noSelection.rm_value.str = const_cast<char*>("");
      recorded.push_back(noSelection);
      selection = nullptr;
    }
    if (!recorded.empty()) {
      moxa_rmf2v::RMVerUpd* reg = gpUpdCtl->registry();
      if (reg == nullptr) throw std::runtime_error("no versioned registry");
      // Set to true just around the registry write and back to false on both ways out, the
      // exception included.
      if (subscription != nullptr) eq->prepSubscription2(subscription, true);
      try {
        reg->chgResource(kObjEquivalency, getResourceHandle(), recorded.data(),
                         static_cast<std::uint32_t>(recorded.size()));
      } catch (...) {
        if (subscription != nullptr) eq->prepSubscription2(subscription, false);
        throw;
      }
      if (subscription != nullptr) eq->prepSubscription2(subscription, false);
    }
    eq->getTrees(trees, nullptr);
    // Cleared before the call, because an update whose end was tried is no longer cancelled, only
    // deleted.
    inUpdate = false;
    if (!committed(update, gpUpdCtl->endUpdate(update)))
      throw ZENORError(__func__, __LINE__, __FILE__, msgError(kMsgNotCommitted, __func__, __LINE__).release(),
                       nullptr);
  } catch (...) {
    Error e = currentError();
    // Each recorded attribute gets the same error, except the empty selection added above, which
    // the client never sent.
    for (const rm_attribute_value& v : recorded)
      if (v.rm_attribute_id != kSelectString || hasSelectString)
        response->addResponse(static_cast<std::int32_t>(v.rm_attribute_id), e.get());
    // With nothing recorded the error is tied to identifier 0, so that the client still learns of
    // the failure.
    if (recorded.empty()) response->addResponse(0, e.get());
    response->complete();
    z->releaseRsrcList(&newList);
    if (update != nullptr) {
      if (inUpdate) gpUpdCtl->cancelUpd(update);
      gpUpdCtl->deleteUpdObj(update);
    }
    dropTrees(trees);
    return;
  }

  // Committed: the object follows.
  if (!recorded.empty() && eq->getInError()) {
    eq->setInError(false);
    eq->decInvalidCnt(false);
  }
  // Set before changeEqObj, while the leaving members are still known from the comparison above.
  if (removed) eq->setPtr(EQV_RMVDMBRS, new ResBasePtrList(leaving.begin(), leaving.end()), false, false);
  // A null argument stands for an attribute not given, while policy and minimum are passed every
  // time, with the object's own values when unchanged.
  const bool changed = eq->changeEqObj(name, memberClass, hasMemberList ? &newList : nullptr,
                                       hasSelectString ? selection : nullptr,
                                       static_cast<ResSelPolicy>(policy), minimum, subscription);
  newList.clear();
  // Trees are reported only when the object changed or members left; otherwise dropTrees below
  // disposes of them.
  if (changed || (chgTree && removed)) informTrees(trees);
  if (modTree) queueModify(eq.get(), kModName);
  if (modAttr) queueModify(eq.get(), kModAttributes);
  if (chgTree && removed) queueModify(eq.get(), 0);
  if (notifyMembers) {
    eq->setColor(colour);
    // The class is read after changeEqObj, so a class changed by this same request decides whether
    // members are coloured.
    if (isPeerNodeClass(eq->getMbrClass())) colourMembers(eq.get(), colour, true);
  }
  gpUpdCtl->CMDComplete(update);
  gpUpdCtl->deleteUpdObj(update);
  dropTrees(trees);  // those not reported above
  // Completed only now, so the client gets its answer when the object already follows the row.
  response->complete();
  if (!notified.empty())
    notifyPersistentResourceAttrsModified(notified.data(), static_cast<std::uint32_t>(notified.size()));
  if (testMonitoringFlag(kDynResConfigChanged)) {
    // The state is 1 just for the length of the report and then returns to 0, so a monitor sees a
    // pulse for each change.
    setConfigChangedState(1);
    const rm_attribute_id_t id = kDynResConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
    setConfigChangedState(0);
  }
}

}  // namespace morvane_rsrc
