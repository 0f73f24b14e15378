// A managed resource's control point: attribute changes, the two actions,
// the request list's update and the commit of a changed row.
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "RsrcAttrFamily.h"
#include "RsrcManagedResourceParts.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigVerifyRsrc.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Request.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/update/UpdController.h"
#include "morvane/update/UpdObj.h"
#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMVerUpd.h"
#include "qn/node_log.h"

namespace morvane_rsrc {
namespace {

using namespace upd_seam;

// The mask of the engine's attribute update for membership attributes.
constexpr long kMrModifiedMembership = 8;

// Takes over `e`: it is released once the response has been given it, so the caller must not use
// it afterwards. A null `e` answers without an error. The response stays open for the caller to
// complete.
void mrAnswerId(moxa_rmf2v::RMAttributeIdResponse* response, rm_attribute_id_t id, cu_error_t* e) {
  response->addResponse(static_cast<std::int32_t>(id), e);
  if (e != nullptr) cu_rel_error_1(e);
}

// Completes the response and releases `e`, so a caller has to return without touching either
// again.
void mrAnswerAction(moxa_rmf2v::RMActionResponse* response, cu_error_t* e) {
  response->setActionError(e);
  response->complete();
  if (e != nullptr) cu_rel_error_1(e);
}

// A request check's refusal as a packaged error of the daemon's set.
cu_error_t* mrRequestError(const RequestError& err) {
  // The arguments point into the strings of `err`, so `err` has to stay alive and unchanged until
  // cu_apkg_error_1 returns. The cast is needed because the C structure takes a plain char
  // pointer.
  std::vector<cu_error_arg_t> args(err.args.size());
  for (std::size_t i = 0; i < err.args.size(); ++i) {
    args[i].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    args[i].cu_arg_value.cu_arg_char_str = const_cast<char*>(err.args[i].c_str());
  }
  return cu_apkg_error_1(err.errorId, nullptr, kMorvaneCatalog, kMorvaneMsgSet, 0, err.message.c_str(),
                         static_cast<std::uint32_t>(args.size()), args.data());
}

// makeRequest gets this through RequestContext::nodeKnown with just an id, so the core comes from
// the global. It is loaded once, so that the null test and the call see the same pointer. Without
// a core no node is known.
bool mrNodeKnown(std::uint64_t id) {
  ZENOR* core = gpZENOR.load();
  return core != nullptr && core->findNodeByID(&id) != nullptr;
}

// Whether the values of a change are Subscription alone.
bool mrSubscriptionOnly(const rm_attribute_value* values, std::uint32_t count) {
  // The count is tested first, so an empty list is not read. Subscription given together with
  // Mandatory has a count of 2 and goes through cmdAllowed like other changes.
  return count == 1 && values[0].rm_attribute_id == kMRSubscription;
}

}  // namespace

// The change goes through stages: the core's leave, the check of each value into `accepted`, the
// check of the resulting configuration, one update, and then the Resource in memory. changeRsrcObj
// and setSubscription wait until the update is committed, so that memory does not run ahead of the
// registry. If trees are concerned, they are locked before the staging and handed back after the
// object is changed.
void ManagedResourceRcp::setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response,
                                            const rm_attribute_value* values, std::uint32_t count) {
  const char* fn = "ManagedResourceRcp::setAttributeValues";
  ZENOR* core = gpZENOR.load();
  int allowed = CMD_TOO_EARLY;
  if (core != nullptr) {
    if (mrSubscriptionOnly(values, count)) {
      // A subscription is no part of the configuration the quorum guards:
      // every other reason still refuses it, and operational quorum is
      // needed.
      allowed = core->cmdAllowed2();
      if (allowed == CMD_OK && !core->isInQuorum()) allowed = CMD_NOT_INQUORUM;
    } else {
      allowed = core->cmdAllowed();
    }
  }
  // A redirected call has its response dealt with elsewhere, hence the bare return. The core's
  // leave is asked first, so a refused command is answered here and not passed on.
  if (allowed == CMD_OK && getRsrcRccp()->redirected(response)) return;
  if (allowed != CMD_OK) {
    // No attribute has been looked at yet, so the error goes under id 0 and speaks for the whole
    // call.
    mrAnswerId(response, 0, mr::refusal(allowed, fn, __LINE__));
    response->complete();
    return;
  }
  Resource* r = getpRsrc();
  if (r == nullptr) {
    mrAnswerId(response, 0, mr::error(mr::kMsgNoResource, fn, __LINE__));
    response->complete();
    return;
  }
  r->invalidateResetBit();

  const moxa_rmf::RMClassDef& def = getRsrcRccp()->def();
  // The numbers start from what the Resource has, so that verifyRsrcObj and changeRsrcObj get a
  // full set: a change of Mandatory alone passes the present Instances along. `managed` and
  // `memberOf` start as null instead, for not given.
  std::uint32_t mandatory = r->getMandatory();
  std::uint32_t ordering = r->getOrdering();
  std::uint32_t recoveryPolicy = r->getRecoveryPolicy();
  std::uint32_t policy = static_cast<std::uint32_t>(r->getRsrcPolicy());
  std::uint32_t instances = r->getInstances();
  const qn_resource_handle* managed = nullptr;
  const char* memberOf = nullptr;
  // The Subscription value as it is staged: a copy, so that the marks
  // the registry must not hold can be taken out of it.
  qn_value_t subscription{};
  // Kept apart from subscription.array because a null array may itself be the value given; it is
  // then staged and set like another, while false leaves the subscription alone.
  bool hasSubscription = false;
  // treeChange leads to the tree locks, validate to verifyRsrcObj, and engineAttrs to a single
  // work item without tree locks. Ordering sets just the first, RecoveryPolicy the other two.
  // Subscription and Requests set none of them, so they skip the check of the configuration and
  // queue no work here.
  bool treeChange = false, validate = false, engineAttrs = false, failed = false;
  bool seen[kMRAttrCount] = {};
  std::vector<rm_attribute_value> accepted;
  std::vector<rm_attribute_value> notify;
  // The loop goes on after a refusal, so that the response names each bad attribute; readValues
  // stops at the first.
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    const rm_attribute_id_t id = v.rm_attribute_id;
    tarnTrace(3, "%s: attribute %u", fn, id);
    cu_error_t* e = nullptr;
    // This test has to stay ahead of the others, which use `id` as an index into `seen` and the
    // class table. The type test in turn comes before the switch, which picks the union member by
    // id.
    if (id >= def.persResAttrCount) {
      e = family::commonError(moxa_rmf::RM_E_ATTR_ID, fn, __LINE__);
    } else if (seen[id]) {
      e = mr::error(mr::kMsgTwice, fn, __LINE__, def.pPersResAttrs[id].pName);
    } else if (!moxa_rmf::RMHasVariety(def.pPersResAttrs[id].varieties, getResourceVariety())) {
      e = family::commonError(moxa_rmf::RM_E_VARIETY, fn, __LINE__);
    } else if ((def.pPersResAttrs[id].properties & moxa_rmf::RM_ATTR_PROP_READ_ONLY) != 0) {
      e = family::commonError(moxa_rmf::RM_E_ATTR_READ_ONLY, fn, __LINE__);
    } else if (v.rm_data_type != def.pPersResAttrs[id].dataType) {
      e = family::commonError(moxa_rmf::RM_E_DATA_TYPE, fn, __LINE__);
    } else {
      switch (id) {
        case kMRManagedResource:
          managed = v.rm_value.rh;
          treeChange = validate = true;
          break;
        case kMRMandatory:
          mandatory = v.rm_value.u32;
          treeChange = validate = true;
          break;
        case kMRMemberOf:
          memberOf = v.rm_value.str;
          treeChange = validate = true;
          break;
        case kMRSelectFromPolicy:
          policy = v.rm_value.u32;
          treeChange = validate = true;
          break;
        case kMRInstances:
          instances = v.rm_value.u32;
          treeChange = validate = true;
          break;
        case kMROrdering:
          ordering = v.rm_value.u32;
          treeChange = true;
          break;
        case kMRRecoveryPolicy:
          if (!ZENOR::codeEnabled(kMRRecoveryPolicyLevel)) {
            tarnTrace(1, "%s: RecoveryPolicy needs ZENOR_3_2_2_0", fn);
            e = mr::error(mr::kMsgRecoveryLevel, fn, __LINE__);
          } else {
            recoveryPolicy = v.rm_value.u32;
            validate = engineAttrs = true;
          }
          break;
        case kMRSubscription: {
          char* names = nullptr;
          e = core->validateSubscribers(v.rm_value.array, &names);
          std::free(names);
          if (e == nullptr) {
            if (v.rm_value.array != nullptr && RMDupValue(QN_SD_PTR_ARRAY, &v.rm_value, &subscription) != 0)
              e = mr::error(mr::kMsgNotReplicated, fn, __LINE__);
            else
              hasSubscription = true;
            if (hasSubscription) r->prepSubscription(subscription.array);
          }
          break;
        }
        // The list is checked here but kept in no local, and changeRsrcObj does not get it. It is
        // staged through `accepted`, and chgResourceCommitted is where the Resource takes it.
        case kMRRequests:
          if (!ZENOR::codeEnabled(kMRRequestsLevel)) {
            e = mr::error(mr::kMsgRequestsLevel, fn, __LINE__);
          } else if (const int bad = checkRequests(v.rm_value.array); bad >= 0) {
            e = mr::error(mr::kMsgBadRequest, fn, __LINE__, bad);
          }
          break;
        default:
          break;
      }
    }
    if (e != nullptr) {
      mrAnswerId(response, id, e);
      failed = true;
      continue;
    }
    // Marked on acceptance alone: after a value refused for its data type, a good one with the
    // same id is not called a duplicate. The call still fails as a whole through `failed`.
    seen[id] = true;
    rm_attribute_value staged = v;
    // The registry gets the prepared copy, while `notify` keeps the caller's value. That is why
    // the copy can be freed before the notifications go out.
    if (id == kMRSubscription) staged.rm_value = subscription;
    accepted.push_back(staged);
    if (testNotificationFlag(id)) notify.push_back(v);
  }
  auto freeSubscription = [&] {
    if (hasSubscription) RMFreeValue(QN_SD_PTR_ARRAY, &subscription);
    hasSubscription = false;
  };
  // One refusal stops the whole change before an update is opened, and the good attributes get no
  // answer of their own. A call without values ends here too, completed without an error.
  if (failed || accepted.empty()) {
    freeSubscription();
    response->complete();
    return;
  }

  UpdCtl* ctl = gpUpdCtl;
  UpdObj* u = ctl != nullptr ? ctl->newUpdObj(kCommandUpd) : nullptr;
  // The update is begun before the configuration is checked and the trees are locked, so a failure
  // in those steps has to cancel it. Without a controller `begun` is kInvalid, and the method
  // returns before `ctl` is used.
  const int begun = u != nullptr ? ctl->bgnUpdate(u) : kInvalid;
  TreeList trees;
  bool locked = false;
  // The way out for failures once an update has been asked for: each accepted attribute gets the
  // same error, which is released after the last use. `cancel` is for an update that has begun and
  // not been through endUpdate; one that did not begin, or has ended, is just deleted. Locked
  // trees have to go back to the engine, while trees merely collected lose their references.
  auto fail = [&](cu_error_t* e, bool cancel) {
    for (const rm_attribute_value& v : accepted)
      response->addResponse(static_cast<std::int32_t>(v.rm_attribute_id), e);
    response->complete();
    if (e != nullptr) cu_rel_error_1(e);
    if (u != nullptr) {
      if (cancel) ctl->cancelUpd(u);
      ctl->deleteUpdObj(u);
    }
    if (locked)
      mr::handBack(trees);
    else
      mr::release(trees);
    freeSubscription();
  };
  if (begun == kInvalid || begun == kCancel) return fail(mr::error(mr::kMsgNoBegin, fn, __LINE__), false);

  // When `r` is the companion of a nested group, the member in question is the group. Its parent,
  // trees and modified mark are then the ones that count, while the membership's values stay on
  // `r`.
  RG* nested = r->RsrcToRG();
  ResBase* object = nested != nullptr ? static_cast<ResBase*>(nested) : r;
  RG* group = object->getRG();
  RG* newGroup = group;
  ResBase* newObject = object;
  if (validate) {
    cu_error_t* e = nullptr;
    // An exception that left this method would skip `fail`, with the update still open and the
    // response unanswered, so it is turned into an error.
    try {
      e = zenor_config::verifyRsrcObj(*core, managed, memberOf, instances, mandatory, ordering,
                                      recoveryPolicy, newGroup, policy, newObject, true,
                                      ObjectCore::VERIFY_NORMAL);
    } catch (...) {
      e = moxa_rmf::RMMapExceptionToError(std::current_exception());
    }
    if (e != nullptr) return fail(e, true);
  }
  if (treeChange) {
    // Both the old and the new place are taken in, since a move concerns the trees at either end.
    // Without a move the list names the same objects twice, so the duplicates have to go before
    // the lock.
    for (ResBase* o : {object, newObject, static_cast<ResBase*>(group), static_cast<ResBase*>(newGroup)})
      if (o != nullptr) o->getTrees(trees, nullptr);
    Root::removeDuplicates(trees);
    if (!mr::lock(trees, false)) return fail(mr::error(mr::kMsgTreesBusy, fn, __LINE__), true);
    locked = true;
  }

  int ended = kInvalid;
  try {
    // `accepted` holds the same array pointer as `subscription`, so what this call does to the
    // array is what chgResource reads. The second call, with false, has to follow the staging and
    // come before setSubscription below. If chgResource throws, it is skipped, and `fail` frees
    // the copy.
    if (hasSubscription) r->prepSubscription2(subscription.array, true);
    ctl->registry()->chgResource(kObjManagedResource, getResourceHandle(), accepted.data(),
                                 static_cast<std::uint32_t>(accepted.size()));
    if (hasSubscription) r->prepSubscription2(subscription.array, false);
    ended = ctl->endUpdate(u);
  } catch (...) {
    return fail(moxa_rmf::RMMapExceptionToError(std::current_exception()), true);
  }
  if (!mr::committed(ended, u)) return fail(mr::error(mr::kMsgNotReplicated, fn, __LINE__), false);

  // The update is in force by now, so no step from here on may fail the command. newGroup counts
  // just when MemberOf was given; otherwise the present group is passed.
  r->changeRsrcObj(managed, memberOf, instances, mandatory, ordering, recoveryPolicy,
                   memberOf != nullptr ? newGroup : group, static_cast<ResSelPolicy>(policy));
  // `r` is merely the companion here, so the group object needs its parent set as well.
  if (memberOf != nullptr && nested != nullptr && newGroup != nullptr) nested->setParent(newGroup);
  if (hasSubscription) r->setSubscription(subscription.array);
  // Handing the trees back as changed also covers a RecoveryPolicy given along with, say,
  // Mandatory. The work item is for a RecoveryPolicy that came without a tree attribute.
  if (treeChange) {
    mr::handBack(trees);
  } else if (engineAttrs) {
    object->setModified(kMrModifiedMembership);
    if (gpWEXAQ != nullptr)
      if (WorkBlock* w = ctl->newResWork(object, MODIFY_ATTRIBUTES)) gpWEXAQ->enqueue(w, false);
  }
  ctl->CMDComplete(u);
  ctl->deleteUpdObj(u);
  response->complete();
  freeSubscription();
  if (!notify.empty())
    notifyPersistentResourceAttrsModified(notify.data(), static_cast<std::uint32_t>(notify.size()));
  // The state is 1 just while the report is made and then drops back to 0, so a monitor sees one
  // event for each change.
  if (testMonitoringFlag(kDynResConfigChanged)) {
    setConfigChangedState(1);
    const rm_attribute_id_t id = kDynResConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
    setConfigChangedState(0);
  }
}

// A redirected call is left alone. Otherwise the branch taken completes the response itself, so
// nothing may be added after the switch.
void ManagedResourceRcp::invokeAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                                      const qn_structured_data* input) {
  if (getRsrcRccp()->redirected(response)) return;
  switch (actionId) {
    case kMRActSubmitRequest:
      return submitRequest(response, input);
    case kMRActListRequest:
      return listRequest(response, input);
    default:
      return mrAnswerAction(response, family::commonError(moxa_rmf::RM_E_ACTION_ID,
                                                          "ManagedResourceRcp::invokeAction", __LINE__));
  }
}

// makeRequest builds the request against the stored list, and kOpFlagRequestsOnMaster then picks
// the way: unset, the request goes to the peers; set, a new list is staged here. Either way has to
// succeed before the request is logged and answered.
void ManagedResourceRcp::submitRequest(moxa_rmf2v::RMActionResponse* response,
                                       const qn_structured_data* input) {
  const char* fn = "ManagedResourceRcp::submitRequest";
  const char* action = getRsrcRccp()->def().pResActions[kMRActSubmitRequest].pName;
  Resource* r = getpRsrc();
  ZENOR* core = gpZENOR.load();
  if (r == nullptr || core == nullptr)
    return mrAnswerAction(response, mr::error(mr::kMsgNotReplicated, fn, __LINE__));
  SubmitInput in;
  if (!parseSubmitInput(input, false, &in))
    return mrAnswerAction(response, mr::error(mr::kMsgBadActionInput, fn, __LINE__, action));
  RequestContext ctx;
  ctx.isGroup = false;
  ctx.nodeKnown = &mrNodeKnown;
  ctx.masterNodeID = core->getMasterID();
  RequestError err;
  MoveRecord move = MoveRecord::Keep;
  RequestList stored = r->copyRequests();
  std::optional<request> req = makeRequest(in, stored, ctx, err, move);
  if (!req) return mrAnswerAction(response, mrRequestError(err));
  // Filled in before the request is sent or put into a list, so that both ways and the audit line
  // carry the uid. Without a current caller the field stays as makeRequest left it.
  if (const auto caller = moxa_rmf2v::RMCurrentCaller()) req->callerUid = caller->uid;

  std::vector<request> value;
  bool storeToken = false;
  if ((core->getOperationalFlags() & kOpFlagRequestsOnMaster) == 0) {
    // The peer path, the groups' sender: every node applies the request,
    // this one (the master) before it answers. Refused rather than lost.
    const ResourceGroupRcp::PeerSend sent = ResourceGroupRcp::sendToPeers(*r, *req);
    if (sent != ResourceGroupRcp::PeerSend::Applied) {
      tarnTrace(1, "%s: the request %s", fn,
                sent == ResourceGroupRcp::PeerSend::NoSender ? "has no way to the peers" : "was not applied");
      return mrAnswerAction(
          response,
          mr::error(sent == ResourceGroupRcp::PeerSend::NoSender ? mr::kMsgNoBegin : mr::kMsgNotReplicated,
                    fn, __LINE__));
    }
    storeToken = true;
  } else if (makeRequestList(stored, &*req, false, value)) {
    // When makeRequestList returns false there is nothing to stage; the action still succeeds, but
    // with an empty token.
    qn_array_t* list = toRequestsValue(value);
    if (list == nullptr) return mrAnswerAction(response, mr::error(mr::kMsgNotReplicated, fn, __LINE__));
    const StageResult staged = stage(list);
    cu_error_t* e = staged == StageResult::NoBegin         ? mr::error(mr::kMsgNoBegin, fn, __LINE__)
                    : staged == StageResult::NotReplicated ? mr::error(mr::kMsgNotReplicated, fn, __LINE__)
                                                           : nullptr;
    // The list stays ours through stage(). It is freed before the error is looked at, so both
    // outcomes release it; RMFreeValue wants a value, hence the wrapper.
    qn_value_t freed{};
    freed.array = list;
    RMFreeValue(QN_SD_PTR_ARRAY, &freed);
    if (e != nullptr) return mrAnswerAction(response, e);
    storeToken = true;
  }
  // Refused requests have returned by now and leave no such line.
  qn::nodeLog(LOG_NOTICE, "Quor.Morvane", requestAuditLine(*req, r->getNameConst()));
  // The output has two elements in both cases, the token and a UINT32 of 0. If no token is due,
  // the binary has length 0 and is not left out, so readers find the same layout.
  qn_binary_t* token = storeToken ? RMMakeBinary(&req->token, sizeof req->token) : RMMakeBinary(nullptr, 0);
  qn_structured_data* out = token != nullptr ? RMMakeSdImm(2, QN_BINARY_PTR, token, QN_UINT32, 0u) : nullptr;
  std::free(token);
  if (out == nullptr) return mrAnswerAction(response, mr::error(mr::kMsgNotReplicated, fn, __LINE__));
  response->setOutput(out);
  response->complete();
  std::free(out);
}

void ManagedResourceRcp::listRequest(moxa_rmf2v::RMActionResponse* response,
                                     const qn_structured_data* input) {
  const char* fn = "ManagedResourceRcp::listRequest";
  const char* action = getRsrcRccp()->def().pResActions[kMRActListRequest].pName;
  // No input means 0. 0 and 1 give the same text, as just 2 passes true to Resource::listRequest.
  // Input that is present but empty, or has another type or value, is refused and not taken as the
  // default.
  std::uint32_t option = 0;
  if (input != nullptr) {
    const bool ok = input->element_count >= 1 && input->elements[0].data_type == QN_UINT32 &&
                    (input->elements[0].value.u32 == 1 || input->elements[0].value.u32 == 2);
    if (!ok) return mrAnswerAction(response, mr::error(mr::kMsgBadActionInput, fn, __LINE__, action));
    option = input->elements[0].value.u32;
  }
  std::string text;
  Resource* r = getpRsrc();
  // A resource that is absent, not valid or deleted gives an empty text and a successful answer,
  // not an error.
  if (r != nullptr && r->isValid() && !r->isDeleted()) text = r->listRequest(option == 2);
  qn_binary_t* results = RMMakeBinary(text.data(), static_cast<std::uint32_t>(text.size()));
  qn_structured_data* out = results != nullptr ? RMMakeSdImm(1, QN_BINARY_PTR, results) : nullptr;
  std::free(results);
  if (out == nullptr) return mrAnswerAction(response, mr::error(mr::kMsgNotReplicated, fn, __LINE__));
  response->setOutput(out);
  response->complete();
  std::free(out);
}

// `list` is lent: the update holds the bare pointer and doRequestUpd reads it before this method
// returns. The caller keeps the list and frees it.
ManagedResourceRcp::StageResult ManagedResourceRcp::stage(qn_array_t* list) {
  UpdCtl* ctl = gpUpdCtl;
  UpdObj* u = ctl != nullptr ? ctl->newUpdObj(kTarnUpd, nullptr) : nullptr;
  int rc = kInvalid;
  if (u != nullptr) {
    // Set before bgnUpdate, since doRequestUpd finds the control point and the list through the
    // update alone.
    u->setTarnParms(CHG_SUBMITMBRREQUEST, this, list, this);
    rc = ctl->bgnUpdate(u);
  }
  if (rc == kInvalid || rc == kCancel) {
    if (u != nullptr) ctl->deleteUpdObj(u);
    return StageResult::NoBegin;
  }
  // An unbound update is never queued: it is ours to stage and end.
  rc = doRequestUpd(rc, u);
  // An update that has begun is let go with descheduled(), not with deleteUpdObj as above; `u`
  // must not be used after it.
  u->descheduled();
  // kSent and kPending count as well, so Staged promises less than mr::committed, which asks for
  // kSuccessful.
  return rc == kSuccessful || rc == kSent || rc == kPending ? StageResult::Staged
                                                            : StageResult::NotReplicated;
}

bool ManagedResourceRcp::stageRequests(qn_array_t* list) { return stage(list) == StageResult::Staged; }

int ManagedResourceRcp::doRequestUpd(int /*rc*/, UpdObj* update) {
  const char* fn = "ManagedResourceRcp::doRequestUpd";
  if (update == nullptr) return kInvalid;
  const TarnParms& parms = update->getTarnParms();
  auto* rcp = static_cast<ManagedResourceRcp*>(parms.rcp);
  // The update's own controller goes before the global one, so that the staging, the cancel and
  // the end reach the same controller.
  UpdCtl* ctl = update->controller() != nullptr ? static_cast<UpdCtl*>(update->controller()) : gpUpdCtl;
  if (rcp == nullptr || ctl == nullptr || ctl->registry() == nullptr) return kInvalid;
  rm_attribute_value v{};
  v.rm_attribute_id = kMRRequests;
  v.rm_data_type = QN_SD_PTR_ARRAY;
  v.rm_value.array = static_cast<qn_array_t*>(parms.changedObject);
  try {
    ctl->registry()->chgResource(kObjManagedResource, rcp->getResourceHandle(), &v, 1);
  } catch (const std::exception& e) {
    // A list that cannot be staged is not sent half-way.
    if (cu_error_t* err = mr::error(mr::kMsgNotReplicated, fn, __LINE__)) cu_rel_error_1(err);
    tarnTrace(1, "%s: request list not staged: %s", fn, e.what());
    // Cancelled here because stage() does not do it: it turns kCancel into NotReplicated and lets
    // the update go.
    ctl->cancelUpd(update);
    return kCancel;
  }
  return ctl->endUpdate(update);
}

// Takes Requests from the row and passes over the rest, which setAttributeValues sets itself after
// its update. The data type is tested before the array is read, and a null array is passed on as
// it stands. Without a Resource nothing is done.
void ManagedResourceRcp::chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                                              const qn_structured_data*) {
  const rm_attribute_value* v = findValue(values, count, kMRRequests);
  if (v == nullptr || v->rm_data_type != QN_SD_PTR_ARRAY) return;
  if (Resource* r = getpRsrc()) r->setRequests(v->rm_value.array);
}

}  // namespace morvane_rsrc
