// The shared steps of the group classes' definition, commit and rebuild.
#include "RsrcGroupDefinition.h"

#include <cstdlib>
#include <exception>

#include "RsrcAttrFamily.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigVerifyCommon.h"
#include "morvane/config/ConfigVerifyRG.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Request.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "moxa_base/CException.h"
#include "moxa_rmf/RMErrors.h"

namespace morvane_rsrc::group {

// Reads and checks the definition of a resource group and builds the group object from it.
// readDefinition goes through the values in order, sends the definable ones to checkValue and then
// looks for required attributes. verifyNew takes the resulting Definition and yields the allowed
// node, which build expects together with the same Definition. Errors are owning pointers, with
// null for success; verifyNew also turns exceptions into that form, while the other steps let them
// pass.
Error commonErr(int code, const char* func, unsigned line) {
  return Error(family::commonError(code, func, line));
}

// The line in each message is that of the case below, not the caller's, so `func` is what
// identifies the command.
Error refusal(int cmdAllowed, const char* func) {
  switch (cmdAllowed) {
    case CMD_OK:
      return nullptr;
    case CMD_TOO_EARLY:
      return msgError(kMsgTooEarly, func, __LINE__);
    case CMD_NOT_INQUORUM:
      return msgError(kMsgNotInQuorum, func, __LINE__);
    case CMD_REPLICATE_ERR:
      return msgError(kMsgReplicateErr, func, __LINE__);
    case CMD_MIGRATION_INPROCESS:
      return msgError(kMsgMigration, func, __LINE__);
    case CMD_NEWCONFIG_INIT_INPROCESS:
      return msgError(kMsgNewConfig, func, __LINE__);
    case CMD_NOT_INOPQUORUM:
      return msgError(kMsgNotInOpQuorum, func, __LINE__);
    default:
      // An answer this class does not know is a refusal all the same.
      return msgError(kMsgTooEarly, func, __LINE__);
  }
}

namespace {

// The attribute-specific checks of one given value (step "by identifier").
Error checkValue(ZENOR& core, const rm_attribute_value& v, Definition& d, const char* func) {
  // readDefinition has already compared the type tag, so each case can read its member of rm_value
  // directly.
  switch (v.rm_attribute_id) {
    case kName:
      d.name = v.rm_value.str;
      return nullptr;
    case kMemberLocation:
      d.memberLocation = v.rm_value.u32;
      return nullptr;
    case kPriority:
      d.priority = v.rm_value.u32;
      return nullptr;
    case kAllowedNode:
      d.allowedNode = v.rm_value.rh;
      return nullptr;
    case kNominalState:
      d.nominalState = v.rm_value.u32;
      return nullptr;
    case kExcludedList: {
      // Without the code level the attribute is refused whatever its value, even as a null or
      // empty list.
      if (!ZENOR::codeEnabled(kLevelExcludedList)) {
        tarnTrace(1, "%s: %s needs %s", func, "Excluded List", "ZENOR_1_2_0_0");
        return msgError(kMsgExcludedLevel, func, __LINE__);
      }
      d.excludedList = v.rm_value.array;
      Error e;
      // A null array counts as empty and is accepted.
      const std::uint32_t n = v.rm_value.array != nullptr ? v.rm_value.array->element_count : 0;
      for (std::uint32_t i = 0; i < n; ++i) {
        const qn_resource_handle* h = v.rm_value.array->elements[i].rh;
        // Only the existence of the node matters, so the lookup passes false and nothing is
        // released here.
        if (h == nullptr || core.findRsrcByRH(LISTNODE, h, false) == nullptr) {
          tarnTrace(1, "%s: excluded node %u of %u is no peer node", func, i, n);
          // The others are still looked at; one refusal answers them all.
          if (!e) e = msgError(kMsgExcludedNode, func, __LINE__);
        }
      }
      return e;
    }
    case kSubscription: {
      if (!ZENOR::codeEnabled(kLevelSubscription)) {
        tarnTrace(1, "%s: %s needs %s", func, "Subscription", "ZENOR_1_2_0_4");
        return msgError(kMsgSubscriptionLevel, func, __LINE__);
      }
      d.subscription = v.rm_value.array;
      char* list = nullptr;
      Error e(core.validateSubscribers(v.rm_value.array, &list));
      // The text is unused and freed on both outcomes. An error returned from here ends
      // readDefinition before the attribute is marked as given.
      std::free(list);
      return e;
    }
    case kRequests: {
      if (!ZENOR::codeEnabled(kLevelRequests)) {
        tarnTrace(1, "%s: %s needs %s", func, "Requests List", "ZENOR_3_1_0_1");
        return msgError(kMsgRequestsLevel, func, __LINE__);
      }
      const int bad = checkRequests(v.rm_value.array);
      // 0 is already a failure, naming the first request; a negative answer means that none was
      // found bad.
      if (bad >= 0) {
        tarnTrace(1, "%s: request %d of the list is not valid", func, bad);
        return msgError(kMsgRequestsValue, func, __LINE__, bad);
      }
      d.requests = v.rm_value.array;
      return nullptr;
    }
    default:
      // Owner, Description, Location and Force are stored as given.
      return nullptr;
  }
}

}  // namespace

// Fills `out` in two ways: typed fields for the attributes checkValue knows, and `value`, which
// points at every accepted value, so Owner or Description can be reached there. Start with a fresh
// `out`, or old marks will be reported as duplicates.
Error readDefinition(ZENOR& core, const moxa_rmf::RMClassDef& def, const rm_attribute_value* values,
                     std::uint32_t count, bool committed, Definition& out) {
  static const char* const kFunc = "ResourceGroupRccp::defineResource";
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    const rm_attribute_id_t id = v.rm_attribute_id;
    // Two limits are needed: kAttrCount bounds the 14 entries of `given` and `value`,
    // persResAttrCount the table of the class passed in, which may be shorter.
    if (id >= kAttrCount || id >= def.persResAttrCount)
      return commonErr(moxa_rmf::RM_E_ATTR_ID, kFunc, __LINE__);
    const char* attrName = def.pPersResAttrs[id].pName;
    if (out.given.test(id)) return msgError(kMsgTwice, kFunc, __LINE__, attrName);
    if (v.rm_data_type != def.pPersResAttrs[id].dataType)
      return commonErr(moxa_rmf::RM_E_DATA_TYPE, kFunc, __LINE__);
    if (moxa_rmf::RMTestBit(def.pInvAttrList, id)) {
      // A committed row carries its own key columns.
      if (!committed) return msgError(kMsgNotDefinable, kFunc, __LINE__, attrName);
      // These columns bypass checkValue. Definition has no field for the handle, so it is found
      // through value[kHandle].
      out.given.set(id);
      out.value[id] = &v;
      continue;
    }
    if (Error e = checkValue(core, v, out, kFunc)) return e;
    out.given.set(id);
    out.value[id] = &v;
  }
  // Checked after the loop because the values may come in any order. If several are missing, the
  // lowest identifier is named.
  for (std::uint32_t id = 0; id < kAttrCount && id < def.persResAttrCount; ++id)
    if (moxa_rmf::RMTestBit(def.pReqdAttrList, id) && !out.given.test(id))
      return msgError(kMsgRequired, kFunc, __LINE__, def.pPersResAttrs[id].pName);
  return nullptr;
}

Error verifyNew(ZENOR& core, const Definition& d, ResBase*& allowedNode, ObjectCore::VerifyMode mode) {
  // Cleared first, so a throw before the node is set leaves null and not the caller's earlier
  // pointer.
  allowedNode = nullptr;
  try {
    return Error(zenor_config::verifyRGObj(core, d.allowedNode, d.name, d.memberLocation, d.priority,
                                           d.nominalState, allowedNode, nullptr, false, mode));
  } catch (const moxa_base::CErrorException& e) {
    // The exception carries its own error package, and a duplicate is returned for the caller to
    // release. This handler must stay ahead of the catch-all, which would map the exception
    // instead.
    return Error(e.dupError());
  } catch (...) {
    return Error(moxa_rmf::RMMapExceptionToError(std::current_exception()));
  }
}

// The default of 1 in Definition therefore makes a new group offline unless 0 is given.
tarn_opstate_t desiredState(std::uint32_t nominalState) {
  return nominalState == 0 ? TARN_OPSTATE_ONLINE : TARN_OPSTATE_OFFLINE;
}

RG* build(const qn_resource_handle* handle, const Definition& d, ResBase* allowedNode, bool failed,
          ResourceGroupRcp* rcp) {
  RG* group = nullptr;
  // Held only so that the package is released; a null return is the caller's sign that no group
  // was made.
  Error ignored(zenor_config::createRGObj(handle, d.name, d.memberLocation, d.priority,
                                          desiredState(d.nominalState), allowedNode, group, failed));
  if (group == nullptr) return nullptr;
  // Null means not given: the setter is skipped and the group keeps what it was created with.
  if (d.excludedList != nullptr) group->setExcludedList(d.excludedList);
  if (d.subscription != nullptr) group->setSubscription(d.subscription);
  if (d.requests != nullptr) group->setRequests(d.requests);
  // Linked last, so `rcp` is not given a group whose lists are still unset.
  if (rcp != nullptr) rcp->setpRG(group);
  return group;
}

}  // namespace morvane_rsrc::group
