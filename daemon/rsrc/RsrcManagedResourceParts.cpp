// What the managed-resource class's operations share.
#include "RsrcManagedResourceParts.h"

#include <cstdlib>

#include "RsrcAttrFamily.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigVerifyRsrc.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Request.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/objects/Root.h"
#include "morvane/objects/TreeReports.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/tarnapi/ManagedResourceLink.h"
#include "morvane/tarnapi/TarnOps.h"
#include "morvane/update/UpdObj.h"
#include "moxa_rmf/RMErrors.h"

namespace morvane_rsrc::mr {

cu_error_t* error(Msg m, const char* function, unsigned line) {
  return pkgError(m.code, m.entry, function, line, __FILE__, nullptr);
}
// A null text becomes an empty string, so that a message with a text insert does not get a null
// pointer as its argument.
cu_error_t* error(Msg m, const char* function, unsigned line, const char* text) {
  return pkgError(m.code, m.entry, function, line, __FILE__, nullptr, text != nullptr ? text : "");
}
cu_error_t* error(Msg m, const char* function, unsigned line, int number) {
  return pkgError(m.code, m.entry, function, line, __FILE__, nullptr, number);
}

// Any code without a case of its own still gives an error, so the result can be answered with as
// it stands. CMD_OK would land in the default too, which is why the caller tests for it first.
cu_error_t* refusal(int rc, const char* function, unsigned line) {
  switch (rc) {
    case CMD_NOT_INQUORUM:
      return error({10, 10}, function, line);
    case CMD_REPLICATE_ERR:
      return error({11, 11}, function, line);
    case CMD_MIGRATION_INPROCESS:
      return error({25, 28}, function, line);
    case CMD_NEWCONFIG_INIT_INPROCESS:
      return error({31, 31}, function, line);
    default:
      // CMD_TOO_EARLY, and whatever else keeps commands out.
      return error({9, 9}, function, line);
  }
}

// Bits count from the least significant one of each byte: id 10 is bit 2 of list[1], as 10 / 8 is
// 1 and 10 % 8 is 2. A null list holds no attribute. The length of the list is not known here, so
// the caller keeps `id` below persResAttrCount, as readValues does.
bool inList(const std::uint8_t* list, rm_attribute_id_t id) {
  return list != nullptr && ((list[id / 8] >> (id % 8)) & 1u) != 0;
}

bool force(const qn_structured_data* options) {
  return options != nullptr && options->element_count >= 1 && options->elements[0].data_type == QN_UINT32 &&
         options->elements[0].value.u32 == 1;
}

// One pass checks and takes the values, a second looks for required attributes the first did not
// meet. `out` has to be fresh, since a `given` mark left from an earlier read would make the
// attribute count as given twice. On an error it may be filled in part.
cu_error_t* readValues(ZENOR& core, const moxa_rmf::RMClassDef& def, const rm_attribute_value* values,
                       std::uint32_t count, bool row, Values& out, const char* fn) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    const rm_attribute_id_t id = v.rm_attribute_id;
    // The range test comes first because `id` indexes both the class table and out.given below.
    // out.given has 11 places, so a class table with more attributes needs a larger array there.
    if (id >= def.persResAttrCount) return family::commonError(moxa_rmf::RM_E_ATTR_ID, fn, __LINE__);
    const char* name = def.pPersResAttrs[id].pName;
    if (out.given[id]) return error(kMsgTwice, fn, __LINE__, name);
    if (v.rm_data_type != def.pPersResAttrs[id].dataType)
      return family::commonError(moxa_rmf::RM_E_DATA_TYPE, fn, __LINE__);
    if (!row && inList(def.pInvAttrList, id)) return error(kMsgNotOnDefine, fn, __LINE__, name);
    out.given[id] = true;
    switch (id) {
      case kMRResourceHandle:
        out.handle = v.rm_value.rh;
        break;
      case kMRVariety:
        out.variety = v.rm_value.u32;
        break;
      case kMRManagedResource:
        out.managed = v.rm_value.rh;
        break;
      case kMRMandatory:
        out.mandatory = v.rm_value.u32;
        break;
      case kMRMemberOf:
        out.memberOf = v.rm_value.str;
        break;
      case kMRSelectFromPolicy:
        out.policy = v.rm_value.u32;
        break;
      case kMRInstances:
        out.instances = v.rm_value.u32;
        break;
      case kMROrdering:
        out.ordering = v.rm_value.u32;
        break;
      case kMRSubscription: {
        char* names = nullptr;
        cu_error_t* e = core.validateSubscribers(v.rm_value.array, &names);
        // The names are not used here; they are freed before the error is looked at, so that a
        // refusal does not leak them.
        std::free(names);
        if (e != nullptr) return e;
        out.subscription = v.rm_value.array;
        break;
      }
      case kMRRequests: {
        if (!ZENOR::codeEnabled(kMRRequestsLevel)) return error(kMsgRequestsLevel, fn, __LINE__);
        const int bad = checkRequests(v.rm_value.array);
        // A negative result means the list may be stored. Zero is already a refusal, and the
        // number goes into the message.
        if (bad >= 0) return error(kMsgBadRequest, fn, __LINE__, bad);
        out.requests = v.rm_value.array;
        break;
      }
      case kMRRecoveryPolicy:
        if (!ZENOR::codeEnabled(kMRRecoveryPolicyLevel)) {
          tarnTrace(1, "%s: RecoveryPolicy needs ZENOR_3_2_2_0", fn);
          return error(kMsgRecoveryLevel, fn, __LINE__);
        }
        out.recoveryPolicy = v.rm_value.u32;
        break;
      default:
        break;
    }
  }
  // The values may come in any order, so absence can be judged after the whole list is read. An
  // optional attribute that is absent keeps its default from Values, such as 1 for variety or 0
  // for instances.
  for (rm_attribute_id_t id = 0; id < def.persResAttrCount; ++id)
    if (inList(def.pReqdAttrList, id) && !out.given[id])
      return error(kMsgRequired, fn, __LINE__, def.pPersResAttrs[id].pName);
  return nullptr;
}

void registerNewMember(const Resource* bound, const ResBase* member, const ResBase* known,
                       const char* function) {
  // A nested group's companion is not the member itself, so it drops out here, as does a member
  // known before the check.
  if (bound == nullptr || bound != member || member == known) return;
  auto* r = const_cast<Resource*>(bound);
  if (!tarnOps().regRsrcEvnt(tarnLinkOf(r), ZenorInit::NORMAL))
    tarnTrace(1, "%s: %s not registered for its events", function, handleText(r->getRsrcHndl()).c_str());
}

Resource* bindMember(ZENOR& core, ResBase* member, Resource* companion, const qn_resource_handle* handle,
                     const Values& v, ManagedResourceRcp* rcp) {
  // The companion goes before the member: with both given, the member is not touched. A member
  // that is no Resource and has no companion gives null, and the values are then applied to
  // nothing.
  Resource* bound = nullptr;
  if (companion != nullptr) {
    // A nested group's companion stands for the membership: a managed
    // resource of its own from here on.
    if (!companion->chgMgdRes(handle, v.instances, v.mandatory, v.ordering, v.recoveryPolicy,
                              static_cast<ResSelPolicy>(v.policy), rcp) &&
        rcp != nullptr) {
      companion->setpRcp(rcp, handle);
      rcp->setpRsrc(companion);
    }
    bound = companion;
  } else if (member != nullptr && member->getKind() == RESOURCE) {
    bound = static_cast<Resource*>(member);
    bound->setpRcp(rcp, handle);
    if (rcp != nullptr) rcp->setpRsrc(bound);
    // A member that cannot be linked with a node is still bound: the error is traced and released
    // here, and the values below are applied all the same.
    if (cu_error_t* e = zenor_config::linkRsrcWithNode(core, bound)) {
      tarnTrace(1, "ManagedResourceRccp: member not linked with a node: %d", e->cu_error_id);
      cu_rel_error_1(e);
    }
  }
  if (bound == nullptr) return nullptr;
  // A null pointer leaves what the Resource already holds.
  if (v.memberOf != nullptr) bound->setRGName(v.memberOf);
  if (v.subscription != nullptr) bound->setSubscription(v.subscription);
  if (v.requests != nullptr) bound->setRequests(v.requests);
  return bound;
}

void giveBack(ZENOR& core, ResBase* obj) {
  if (obj != nullptr && obj->getKind() == RESOURCE) core.delRes(static_cast<Resource*>(obj));
}

bool lock(TreeList& trees, bool force) { return gpWEXAQ == nullptr || lockTrees(*gpWEXAQ, trees, force); }

void release(TreeList& trees) {
  for (Root* root : trees) root->decRef(false);
  trees.clear();
}

void handBack(TreeList& trees) {
  // Without a queue lock() returned true and locked nothing, so there are just the references to
  // drop.
  if (gpWEXAQ != nullptr)
    informTrees(*gpWEXAQ, trees, true);
  else
    release(trees);
}

// The result of endUpdate is not enough by itself: the update's own code has to be kSuccessful as
// well. Ask before the update is deleted.
bool committed(int endRc, UpdObj* update) {
  return endRc != upd_seam::kInvalid && endRc != upd_seam::kCancel && update != nullptr &&
         update->getRC() == upd_seam::kSuccessful;
}

}  // namespace morvane_rsrc::mr
