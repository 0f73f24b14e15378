// Define and undefine of managed resources on the master.
#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "RsrcAttrFamily.h"
#include "RsrcManagedResourceParts.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigVerifyRsrc.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/objects/TreeReports.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/tarnapi/ManagedResourceLink.h"
#include "morvane/tarnapi/TarnOps.h"
#include "morvane/update/UpdObj.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMRcpList_MT.h"
#include "moxa_rmf/RMVerUpd.h"

namespace morvane_rsrc {
namespace {

using namespace upd_seam;

// How long a definition waits for a new member's constituents: their
// registration answers within its first group's deadline, and the command
// is not held longer than that.
constexpr std::chrono::seconds kConstituentWait{20};

void mrAnswerDefine(moxa_rmf2v::RMDefineResourceResponse* response, const qn_resource_handle* handle,
                    cu_error_t* e) {
  response->addResourceHandle(handle, e);
  response->complete();
  if (e != nullptr) cu_rel_error_1(e);
}

// The row of a define: the new handle, Variety 1 and every attribute
// given, in id order.
std::vector<rm_attribute_value> mrRowOf(const qn_resource_handle* handle, const rm_attribute_value* values,
                                        std::uint32_t count) {
  std::vector<rm_attribute_value> row;
  rm_attribute_value v{};
  v.rm_attribute_id = kMRResourceHandle;
  v.rm_data_type = QN_RSRC_HANDLE_PTR;
  v.rm_value.rh = const_cast<qn_resource_handle*>(handle);
  row.push_back(v);
  v = {};
  v.rm_attribute_id = kMRVariety;
  v.rm_data_type = QN_UINT32;
  v.rm_value.u32 = 1;
  row.push_back(v);
  for (rm_attribute_id_t id = kMRManagedResource; id < kMRAttrCount; ++id)
    if (const rm_attribute_value* given = findValue(values, count, id)) row.push_back(*given);
  return row;
}

}  // namespace

void ManagedResourceRccp::defineResource(moxa_rmf2v::RMDefineResourceResponse* response,
                                         const rm_attribute_value* values, std::uint32_t count,
                                         const qn_structured_data* options) {
  const char* fn = "ManagedResourceRccp::defineResource";
  const qn_resource_handle empty{};
  ZENOR* core = gpZENOR.load();
  const int allowed = core != nullptr ? core->cmdAllowed() : CMD_TOO_EARLY;
  if (allowed == CMD_OK && redirected(response)) return;
  if (allowed != CMD_OK) return mrAnswerDefine(response, &empty, mr::refusal(allowed, fn, __LINE__));
  const bool force = mr::force(options);

  mr::Values v;
  if (cu_error_t* e = mr::readValues(*core, def(), values, count, false, v, fn))
    return mrAnswerDefine(response, &empty, e);

  UpdCtl* ctl = gpUpdCtl;
  UpdObj* u = ctl != nullptr ? ctl->newUpdObj(kCommandUpd) : nullptr;
  const int begun = u != nullptr ? ctl->bgnUpdate(u) : kInvalid;
  if (begun == kInvalid || begun == kCancel) {
    if (u != nullptr) ctl->deleteUpdObj(u);
    return mrAnswerDefine(response, &empty, mr::error(mr::kMsgNoBegin, fn, __LINE__));
  }

  TreeList trees;
  RG* group = nullptr;
  ResBase* member = nullptr;
  bool locked = false;
  // Steps up to the validation: a failure is answered with no handle; what
  // was found or made goes back, nothing stays linked.
  auto failEarly = [&](cu_error_t* e) {
    mr::giveBack(*core, member);
    ctl->cancelUpd(u);
    ctl->deleteUpdObj(u);
    if (locked)
      mr::handBack(trees);
    else
      mr::release(trees);
    mrAnswerDefine(response, &empty, e);
  };

  group = static_cast<RG*>(core->findRsrcByName(LISTRG, v.memberOf, nullptr));
  if (group == nullptr) return failEarly(mr::error(mr::kMsgNoGroup, fn, __LINE__, v.memberOf));
  // A nested group is only found here: it becomes the group's child once
  // the membership is committed, never before.
  RG* nested = static_cast<RG*>(core->findRsrcByRH(LISTRG, v.managed, false));
  if (nested == nullptr) member = core->findRsrcByRH(LISTMGDRSRC, v.managed, false);
  group->getTrees(trees, nullptr);
  if (nested != nullptr) nested->getTrees(trees, nullptr);
  Root::removeDuplicates(trees);
  if (!mr::lock(trees, force)) {
    mr::release(trees);
    return failEarly(mr::error(mr::kMsgTreesBusy, fn, __LINE__));
  }
  locked = true;

  cu_error_t* e = nullptr;
  // A resource already managed keeps its registrations; one made by the
  // check below is new to the daemon.
  const ResBase* known = member;
  member = nullptr;
  try {
    e = zenor_config::verifyRsrcObj(*core, v.managed, v.memberOf, v.instances, v.mandatory, v.ordering,
                                    v.recoveryPolicy, group, v.policy, member, false,
                                    ObjectCore::VERIFY_NORMAL);
  } catch (...) {
    e = moxa_rmf::RMMapExceptionToError(std::current_exception());
  }
  if (e != nullptr) return failEarly(e);

  // From here on the answer carries the new handle.
  qn_resource_handle handle{};
  int ended = kInvalid;
  try {
    handle = makeResourceHandles(core->getMyNodeNum(), 0, 1);
    const std::vector<rm_attribute_value> row = mrRowOf(&handle, values, count);
    ctl->registry()->addResource(kObjManagedResource, &handle, row.data(),
                                 static_cast<std::uint32_t>(row.size()));
    ended = ctl->endUpdate(u);
  } catch (...) {
    cu_error_t* err = moxa_rmf::RMMapExceptionToError(std::current_exception());
    mr::giveBack(*core, member);
    ctl->cancelUpd(u);
    ctl->deleteUpdObj(u);
    mr::handBack(trees);
    return mrAnswerDefine(response, &handle, err);
  }
  if (!mr::committed(ended, u)) {
    mr::giveBack(*core, member);
    ctl->deleteUpdObj(u);
    mr::handBack(trees);
    return mrAnswerDefine(response, &handle, mr::error(mr::kMsgNotReplicated, fn, __LINE__));
  }

  // Committed on every node: the objects follow.
  auto* rcp = dynamic_cast<ManagedResourceRcp*>(findRcpByHandle(&handle));
  Resource* companion = nullptr;
  cu_error_t* built =
      zenor_config::createRsrcObj(&handle, v.instances, v.mandatory, v.ordering, v.recoveryPolicy, group,
                                  v.policy, member, companion, false);
  if (built == nullptr) {
    Resource* bound = mr::bindMember(*core, member, companion, &handle, v, rcp);
    if (member != nullptr && member->getKind() == RESGROUP) member->setParent(group);
    mr::registerNewMember(bound, member, known, fn);
    // The tree stays locked until the new member's constituents are known:
    // handed back with the member still waiting for them, it would be
    // invalid and leave the engine, and a group that runs would be placed
    // anew (its running resources stopped and started elsewhere).
    if (bound != nullptr && !bound->awaitConstituents(kConstituentWait))
      tarnTrace(1, "%s: constituents of %s not registered yet", fn, bound->getNameConst());
    tarnTrace(2, "%s: group %s invalid units %d (allowed nodes %d), member %s invalid units %d", fn,
              group->getNameConst(), group->getInvalidCt(), group->holdsAllowedNodeUnit() ? 1 : 0,
              member != nullptr ? member->getNameConst() : "",
              member != nullptr ? member->getInvalidCt() : 0);
  } else {
    tarnTrace(1, "%s: membership committed but not built: error %d", fn, built->cu_error_id);
    cu_rel_error_1(built);
    mr::giveBack(*core, member);
  }
  mrAnswerDefine(response, &handle, nullptr);
  if (testMonitoringFlag(kMRDynResourceDefined)) {
    const rm_attribute_id_t id = kMRDynResourceDefined;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  ctl->CMDComplete(u);
  ctl->deleteUpdObj(u);
  mr::handBack(trees);
}

void ManagedResourceRccp::undefineResources(moxa_rmf2v::RMUndefineResourcesResponse* response,
                                            const qn_resource_handle* handles, std::uint32_t count,
                                            const qn_structured_data* options) {
  const char* fn = "ManagedResourceRccp::undefineResources";
  const qn_resource_handle empty{};
  auto answer = [&](const qn_resource_handle* h, cu_error_t* e) {
    response->addHandleResponse(h, e);
    if (e != nullptr) cu_rel_error_1(e);
  };
  ZENOR* core = gpZENOR.load();
  const int allowed = core != nullptr ? core->cmdAllowed() : CMD_TOO_EARLY;
  if (allowed == CMD_OK && redirected(response)) return;
  if (allowed != CMD_OK) {
    answer(&empty, mr::refusal(allowed, fn, __LINE__));
    response->complete();
    return;
  }
  const bool force = mr::force(options);
  UpdCtl* ctl = gpUpdCtl;
  UpdObj* u = ctl != nullptr ? ctl->newUpdObj(kCommandUpd) : nullptr;
  const int begun = u != nullptr ? ctl->bgnUpdate(u) : kInvalid;
  if (begun == kInvalid || begun == kCancel) {
    if (u != nullptr) ctl->deleteUpdObj(u);
    answer(&empty, mr::error(mr::kMsgNoBegin, fn, __LINE__));
    response->complete();
    return;
  }

  TreeList trees;
  bool failed = false;
  bool locked = false;
  std::vector<ManagedResourceRcp*> rcps(count, nullptr);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto* rcp = dynamic_cast<ManagedResourceRcp*>(findRcpByHandle(&handles[i]));
    if (rcp != nullptr && gpRcpGlobalTable != nullptr && !gpRcpGlobalTable->erase(rcp, true, true))
      rcp = nullptr;
    rcps[i] = rcp;
    if (rcp == nullptr) {
      answer(&handles[i], family::commonError(moxa_rmf::RM_E_RSRC_HANDLE, fn, __LINE__));
      failed = true;
    } else if (Resource* r = rcp->getpRsrc()) {
      r->getTrees(trees, nullptr);
    }
  }
  Root::removeDuplicates(trees);
  if (!failed) {
    if (mr::lock(trees, force)) {
      locked = true;
    } else {
      mr::release(trees);
      answer(&empty, mr::error(mr::kMsgTreesBusy, fn, __LINE__));
      failed = true;
    }
  }

  std::vector<Resource*> removed;
  ResBasePtrList affected;
  for (std::uint32_t i = 0; i < count && !failed; ++i) {
    Resource* r = rcps[i]->getpRsrc();
    removed.push_back(r);
    if (r == nullptr) continue;
    if (cu_error_t* e = r->delfromReg(true, false, DEL_NONE, &affected, &affected)) {
      answer(&handles[i], e);
      failed = true;
    }
  }
  int ended = kInvalid;
  if (!failed) {
    ended = ctl->endUpdate(u);
    if (!mr::committed(ended, u)) {
      answer(&empty, mr::error(mr::kMsgNotReplicated, fn, __LINE__));
      failed = true;
    }
  }
  if (failed) {
    if (ended == kInvalid) ctl->cancelUpd(u);
    ctl->deleteUpdObj(u);
    if (locked)
      mr::handBack(trees);
    else
      mr::release(trees);
    response->complete();
    return;
  }

  for (std::uint32_t i = 0; i < count; ++i) answer(&handles[i], nullptr);
  // The relationships collected are held while the resources go (undefining
  // a source undefines its relationships already): each is undefined once,
  // unless that happened, and let go of last.
  std::vector<ResBase*> held;
  for (ResBase* obj : affected)
    if (std::find(held.begin(), held.end(), obj) == held.end() && obj->upRef(false, true))
      held.push_back(obj);
  for (Resource* r : removed) {
    if (r == nullptr) continue;
    RG* nested = r->RsrcToRG();
    if (nested != nullptr) nested->getTrees(trees, nullptr);
    r->objUnDef(false, DEL_NONE);
    // A nested group is its outer group's child no longer.
    if (nested != nullptr) nested->setParent(nullptr);
  }
  for (ResBase* obj : held) {
    if (!obj->isDeleted()) obj->objUnDef(false);
    obj->decRef(false);
  }
  ctl->CMDComplete(u);
  ctl->deleteUpdObj(u);
  mr::handBack(trees);
  response->complete();
  if (testMonitoringFlag(kMRDynResourceUndefined)) {
    const rm_attribute_id_t id = kMRDynResourceUndefined;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

}  // namespace morvane_rsrc
