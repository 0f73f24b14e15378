// The relationship class's control points: define, undefine and the
// attribute change, each one command update on the master.
#include "morvane/rsrc/RsrcRelationship.h"

#include <cstring>
#include <vector>

#include "RsrcRelationshipCommon.h"
#include "RsrcValueText.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigVerifyCommon.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/update/UpdObj.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMVerUpd.h"

namespace morvane_rsrc {

namespace {

// Defines, changes and removes relationships between resources, keeping the replicated registry
// row, the in-memory object and the control point in step. Each command checks its input, begins
// an update, locks the resource trees it touches, stages the row and ends the update; the object
// is altered only after the commit. RelCommandUpdate and RelTargetList clean up on every early
// return, so a refusal needs only to answer and leave. Subscribers are told last, once the locks
// are released and the command is complete.
constexpr rm_attribute_id_t kRelDynResourceDefined = 0;
constexpr rm_attribute_id_t kRelDynResourceUndefined = 1;
// This shares the number 1 with the undefined event above without a clash: that one is an
// attribute of the class and is reported through the RsrcRccp, this one belongs to a single
// relationship and is reported through its RsrcRcp.
constexpr rm_attribute_id_t kRelDynConfigValidity = 1;
// The engine's work: the object's changed attributes (the mask says which).
constexpr int kRelModifyAttributes = 15;
constexpr long kRelModName = 1;

const qn_resource_handle kRelNoHandle{};

// Only the first option element is looked at, and it must be a QN_UINT32 equal to 1. Missing
// options, another type or another number such as 2 all mean not forced.
bool relForced(const qn_structured_data* options) {
  return options != nullptr && options->element_count > 0 && options->elements[0].data_type == QN_UINT32 &&
         options->elements[0].value.u32 == 1;
}

const char* relAttrName(rm_attribute_id_t id) {
  return id < managedRelationshipClassDef.persResAttrCount
             ? managedRelationshipClassDef.pPersResAttrs[id].pName
             : "";
}

Resource* relAsResource(ResBase* o) {
  // The kind is tested before the static_cast, which itself checks nothing. Null and objects of
  // another kind both give null.
  return o != nullptr && o->getKind(true) == RESOURCE ? static_cast<Resource*>(o) : nullptr;
}

// An update of the command contract, returned on every way out: cancelled
// unless it was ended, and given back.
class RelCommandUpdate {
 public:
  RelCommandUpdate() : ctl_(gpUpdCtl) {}
  ~RelCommandUpdate() {
    if (u_ == nullptr) return;
    // An update that begin() started but end() never reached is cancelled here, which drops
    // whatever was staged in it. The object is given back in both cases, after the cancel that
    // still needs it.
    if (!ended_) ctl_->cancelUpd(u_);
    ctl_->deleteUpdObj(u_);
  }
  RelCommandUpdate(const RelCommandUpdate&) = delete;
  RelCommandUpdate& operator=(const RelCommandUpdate&) = delete;
  // Whether the update was begun (false: nothing may be staged).
  bool begin() {
    if (ctl_ == nullptr) return false;
    u_ = ctl_->newUpdObj(upd_seam::kCommandUpd);
    if (u_ == nullptr) return false;
    const int rc = ctl_->bgnUpdate(u_);
    if (rc == upd_seam::kInvalid || rc == upd_seam::kCancel) {
      ctl_->deleteUpdObj(u_);
      // Clearing the pointer keeps the destructor from cancelling and deleting an update that
      // never began and has just been given back.
      u_ = nullptr;
      return false;
    }
    return true;
  }
  moxa_rmf2v::RMVerUpd* registry() const { return ctl_->registry(); }
  // Whether the update committed on every node.
  bool end() {
    // Set before the call, so an update whose endUpdate fails is not cancelled as well by the
    // destructor. Success needs both an acceptable return code and kSuccessful in the update
    // object itself. Call this only after begin() returned true, since the pointer is used
    // unchecked.
    ended_ = true;
    const int rc = ctl_->endUpdate(u_);
    return rc != upd_seam::kInvalid && rc != upd_seam::kCancel && u_->getRC() == upd_seam::kSuccessful;
  }
  void complete() {
    if (u_ != nullptr && ended_) ctl_->CMDComplete(u_);
  }

 private:
  UpdCtl* const ctl_;
  UpdObj* u_ = nullptr;
  bool ended_ = false;
};

// The target objects a check handed back; unless taken, the temporary
// resources among them are given back.
class RelTargetList {
 public:
  explicit RelTargetList(ZENOR* core) : core_(core), list_(new ResBasePtrList) {}
  ~RelTargetList() {
    if (list_ == nullptr) return;
    // The temporary resources must be released while the list still names them; the list itself is
    // deleted afterwards. After keep() neither step happens, and get() returns null.
    if (core_ != nullptr) core_->releaseRsrcList(list_);
    delete list_;
  }
  RelTargetList(const RelTargetList&) = delete;
  RelTargetList& operator=(const RelTargetList&) = delete;
  ResBasePtrList* get() const { return list_; }
  // The objects now belong to a relationship (it copied the list).
  void keep() {
    delete list_;
    list_ = nullptr;
  }

 private:
  ZENOR* const core_;
  ResBasePtrList* list_;
};

void relReportClassEvent(RsrcRccp& rccp, rm_attribute_id_t id) {
  // An event nobody monitors costs nothing. An exception while reporting is only traced, because
  // by this time the command has been committed and answered and can no longer fail.
  if (!rccp.testMonitoringFlag(id)) return;
  try {
    rccp.reportDynAttributeValues(&id, 1, nullptr);
  } catch (const std::exception& e) {
    tarnTrace(1, "ManagedRelationshipRccp: event %u not reported: %s", id, e.what());
  }
}

}  // namespace

ManagedRelationshipRccp::ManagedRelationshipRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : RsrcRccp(&managedRelationshipClassDef, kObjManagedRelationship, rmcp, core, true) {
  // A daemon started again serves the relationships stored before.
  createStoredRcps();
}

std::string ManagedRelationshipRccp::rcpName(const qn_resource_handle* handle,
                                             const rm_attribute_value* values, std::uint32_t count) {
  // The name in the row wins. A row without the name attribute is called by the text of its
  // handle, so the control point still has something to show.
  if (const rm_attribute_value* v = findValue(values, count, kRelName)) return textOf(v);
  return handleText(handle);
}

RsrcRcp* ManagedRelationshipRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                          std::uint32_t variety) {
  return new ManagedRelationshipRcp(handle, this, name, variety);
}

void ManagedRelationshipRccp::defineResource(moxa_rmf2v::RMDefineResourceResponse* response,
                                             const rm_attribute_value* values, std::uint32_t count,
                                             const qn_structured_data* options) {
  static const char* const fn = "ManagedRelationshipRccp::defineResource";
  // Used for refusals before a handle exists: the answer carries the empty handle together with
  // the error, and the response is completed, so the caller must return right after it.
  auto refuse = [response](const Error& e) {
    response->addResourceHandle(&kRelNoHandle, e.get());
    response->complete();
  };
  ZENOR* z = gpZENOR.load();
  if (Error e = rel::refusal(z, fn)) return refuse(e);
  if (redirected(response)) return;
  const bool force = relForced(options);

  // Indexed by attribute id. An entry serves both to detect a duplicate and to find the value
  // later; it points into the caller's array and copies nothing.
  const rm_attribute_value* given[kRelAttrCount] = {};
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    const rm_attribute_id_t id = v.rm_attribute_id;
    // The range test must stay first, because the id indexes given and the class definition in the
    // checks that follow.
    if (id >= kRelAttrCount) return refuse(rel::commonError(rel::kErrAttrId, fn));
    if (given[id] != nullptr)
      return refuse(rel::rowError(rel::kErrDuplicate, rel::kRowDuplicate, fn, relAttrName(id)));
    if (v.rm_data_type != managedRelationshipClassDef.pPersResAttrs[id].dataType)
      return refuse(rel::commonError(rel::kErrDataType, fn));
    if (id == kRelHandle || id == kRelVariety)
      return refuse(rel::rowError(rel::kErrAttrId, rel::kRowNotAllowed, fn, relAttrName(id)));
    // The value check runs for each attribute that gets this far, but its verdict counts only for
    // QN_UINT32. For a handle, string or array the u32 member does not hold the attribute's value.
    if (Error e = rel::valueError(id, v.rm_value.u32, fn); e && v.rm_data_type == QN_UINT32) return refuse(e);
    given[id] = &v;
  }
  // A source and a kind are mandatory. Targets, condition and name may be left out and become
  // null, 0 and null below.
  for (rm_attribute_id_t id : {kRelSource, kRelRelationship})
    if (given[id] == nullptr)
      return refuse(rel::rowError(rel::kErrMissing, rel::kRowMissing, fn, relAttrName(id)));

  const qn_resource_handle* source = given[kRelSource]->rm_value.rh;
  const qn_array_t* targets = given[kRelTarget] != nullptr ? given[kRelTarget]->rm_value.array : nullptr;
  const std::uint32_t kind = given[kRelRelationship]->rm_value.u32;
  const std::uint32_t condition =
      given[kRelConditional] != nullptr ? given[kRelConditional]->rm_value.u32 : 0;
  const char* name = given[kRelName] != nullptr ? given[kRelName]->rm_value.str : nullptr;

  // Declared before the target list, so it is destroyed after it: on an early return the temporary
  // resources are given back first and the update is cancelled last.
  RelCommandUpdate update;
  if (!update.begin()) return refuse(rel::rowError(rel::kRowNoReplication, rel::kRowNoReplication, fn));

  RelTargetList list(z);
  Resource* sourceObject = nullptr;
  // Fills in the target list and the source object for the steps below. A complaint about the name
  // alone does not stop the command: it is kept in warning and returned with the new handle at the
  // end. Any other error refuses the define.
  Error warning(z->verifyRelObj(source, targets, kind, condition, name, list.get(), sourceObject, nullptr,
                                false, ObjectCore::VERIFY_NORMAL));
  if (warning && !isNameWarning(warning.get())) return refuse(warning);

  rel::HeldTrees trees;
  if (sourceObject != nullptr) trees.add(sourceObject);
  if (!trees.lock(force)) return refuse(rel::rowError(rel::kRowTreesLocked, rel::kRowTreesLocked, fn));

  // The handle is made only once the checks have passed and the trees are locked, so a request
  // refused earlier uses none up.
  qn_resource_handle handle = makeResourceHandles(z->getMyNodeNum(), 0, 1);
  std::vector<rm_attribute_value> row;
  rm_attribute_value key{};
  key.rm_attribute_id = kRelHandle;
  key.rm_data_type = QN_RSRC_HANDLE_PTR;
  key.rm_value.rh = &handle;
  row.push_back(key);
  rm_attribute_value variety{};
  variety.rm_attribute_id = kRelVariety;
  variety.rm_data_type = QN_UINT32;
  variety.rm_value.u32 = 1;
  row.push_back(variety);
  // The handle and the variety were added above and cannot occur twice, because the input loop
  // refuses them from the caller. With source, kind and name given, the row has five entries.
  for (rm_attribute_id_t id = kRelSource; id < kRelAttrCount; ++id)
    if (given[id] != nullptr) row.push_back(*given[id]);
  try {
    update.registry()->addResource(kObjManagedRelationship, &handle, row.data(),
                                   static_cast<std::uint32_t>(row.size()));
  } catch (const std::exception& e) {
    tarnTrace(1, "%s: not staged: %s", fn, e.what());
    return refuse(rel::rowError(rel::kRowNotReplicated, rel::kRowNotReplicated, fn));
  }
  if (!update.end()) {
    Error e = rel::rowError(rel::kRowNotReplicated, rel::kRowNotReplicated, fn);
    // Unlike the earlier refusals, this answer names the handle that was generated, since the row
    // had already been staged under it.
    response->addResourceHandle(&handle, e.get());
    response->complete();
    return;
  }
  // Looked up only after the commit. The result may be null, which is why the object is bound to
  // it conditionally below.
  auto* rcp = dynamic_cast<ManagedRelationshipRcp*>(findRcpByHandle(&handle));
  ManagedRelationship* made = nullptr;
  if (cu_error_t* e =
          z->createRelObj(&handle, source, kind, condition, name, list.get(), sourceObject, &made, false)) {
    // The row is in force; the object follows at the next rebuild.
    tarnTrace(1, "%s: relationship object not made", fn);
    cu_rel_error_1(e);
  } else {
    // The new relationship has copied the list, so only the list is deleted and its resources are
    // not released. When creation failed, the destructor releases them instead.
    list.keep();
    RG* group = sourceObject != nullptr ? sourceObject->getRG() : nullptr;
    tarnTrace(2, "%s: %s invalid units %d members %d; group %s invalid units %d", fn, made->getNameConst(),
              made->getInvalidCt(), made->getMemberCnt(), group != nullptr ? group->getNameConst() : "",
              group != nullptr ? group->getInvalidCt() : 0);
  }
  if (rcp != nullptr) {
    rcp->setpRel(made);
    rcp->setValidSource(true);
  }
  // Carries the name warning if there was one and null otherwise; the relationship is defined in
  // both cases.
  response->addResourceHandle(&handle, warning.get());
  response->complete();
  trees.release();
  update.complete();
  relReportClassEvent(*this, kRelDynResourceDefined);
}

void ManagedRelationshipRccp::undefineResources(moxa_rmf2v::RMUndefineResourcesResponse* response,
                                                const qn_resource_handle* handles, std::uint32_t count,
                                                const qn_structured_data* options) {
  static const char* const fn = "ManagedRelationshipRccp::undefineResources";
  // With withHandles false, one answer with the empty handle stands for the whole request; this is
  // used before any handle has been looked at. With true, each handle gets the same error, so
  // three handles give three answers. An empty request still gets one answer.
  auto refuseAll = [&](const Error& e, bool withHandles) {
    if (!withHandles || count == 0) response->addHandleResponse(&kRelNoHandle, e.get());
    for (std::uint32_t i = 0; withHandles && i < count; ++i)
      response->addHandleResponse(&handles[i], e.get());
    response->complete();
  };
  ZENOR* z = gpZENOR.load();
  if (Error e = rel::refusal(z, fn)) return refuseAll(e, false);
  if (redirected(response)) return;
  const bool force = relForced(options);

  RelCommandUpdate update;
  if (!update.begin())
    return refuseAll(rel::rowError(rel::kRowNoReplication, rel::kRowNoReplication, fn), false);

  // The objects (each with a reference) and their trees.
  std::vector<std::unique_ptr<rel::RelRef>> objects;
  // Declared after objects, so on every return the trees go before the references to the
  // relationships in them. The objects vector runs parallel to handles, and an entry without an
  // object holds null.
  rel::HeldTrees trees;
  for (std::uint32_t i = 0; i < count; ++i) {
    objects.push_back(std::make_unique<rel::RelRef>(z, &handles[i]));
    if (ManagedRelationship* r = objects.back()->get()) trees.add(r);
  }
  if (!trees.lock(force))
    return refuseAll(rel::rowError(rel::kRowTreesLocked, rel::kRowTreesLocked, fn), true);

  for (std::uint32_t i = 0; i < count; ++i) {
    // A handle without a control point ends the whole command. Deletions staged for earlier
    // handles are not carried out, because the update was not ended and its destructor cancels it:
    // if the second of three handles is unknown, the first relationship stays too.
    if (findRcpByHandle(&handles[i]) == nullptr) {
      Error e = rel::commonError(rel::kErrNoRcp, fn);
      response->addHandleResponse(&handles[i], e.get());
      response->complete();
      return;
    }
    cu_error_t* e = nullptr;
    if (ManagedRelationship* r = objects[i]->get()) {
      e = r->delfromReg(true, false);
    } else {
      // A stored row without an object (its source was not found at
      // start-up): the row goes all the same.
      try {
        update.registry()->delResource(kObjManagedRelationship, &handles[i]);
      } catch (const std::exception& x) {
        tarnTrace(1, "%s: not staged: %s", fn, x.what());
        e = pkgError(rel::kRowNotReplicated, rel::kRowNotReplicated, fn, __LINE__, __FILE__, "");
      }
    }
    if (e != nullptr) {
      // Takes over the raw pointer so that the error is released after refuseAll has answered each
      // handle with it.
      Error owned(e);
      return refuseAll(owned, true);
    }
  }
  if (!update.end())
    return refuseAll(rel::rowError(rel::kRowNotReplicated, rel::kRowNotReplicated, fn), true);
  // The objects are taken down only after the commit. Had this been done while staging, a failed
  // update would leave rows without their objects.
  for (auto& o : objects)
    if (ManagedRelationship* r = o->get()) r->objUnDef(false);
  for (std::uint32_t i = 0; i < count; ++i) response->addHandleResponse(&handles[i], nullptr);
  trees.release();
  response->complete();
  update.complete();
  // One event is raised per command, however many relationships it removed.
  relReportClassEvent(*this, kRelDynResourceUndefined);
}

ManagedRelationshipRcp::ManagedRelationshipRcp(const qn_resource_handle* handle, RsrcRccp* rccp,
                                               std::string name, std::uint32_t variety)
    : RsrcRcp(handle, rccp, std::move(name), variety) {}

bool ManagedRelationshipRcp::dynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  if (id != kRelDynConfigValidity) return false;
  // The text may be replaced by setDynAttrValue on another thread, so it is read under the lock.
  qn::MutexLock lk(valueMu_);
  text(value, pItsConfigValid);
  return true;
}

std::string ManagedRelationshipRcp::getConfigValidity() {
  qn::MutexLock lk(valueMu_);
  return pItsConfigValid;
}

void ManagedRelationshipRcp::setDynAttrValue(rm_attribute_id_t id, const rm_attribute_value* value) {
  if (id != kRelDynConfigValidity || value == nullptr) return;
  {
    // The lock must end with this block. The report below calls back into dynValue, which takes
    // valueMu_ itself, so holding it across the report would lock it twice on one thread.
    qn::MutexLock lk(valueMu_);
    pItsConfigValid = textOf(value);
  }
  if (!testMonitoringFlag(id)) return;
  try {
    reportDynAttributeValues(&id, 1, nullptr);
  } catch (const std::exception& e) {
    tarnTrace(1, "ManagedRelationshipRcp: ConfigValidity not reported: %s", e.what());
  }
}

void ManagedRelationshipRcp::setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response,
                                                const rm_attribute_value* values, std::uint32_t count) {
  static const char* const fn = "ManagedRelationshipRcp::setAttributeValues";
  // This control point may be removed by the commit of its own row's
  // deletion below: it stays until this call lets it go, last of all.
  struct Reservation {
    explicit Reservation(RMRcp* r) : rcp(r) { rcp->reserve(); }
    ~Reservation() { rcp->unreserve(); }
    RMRcp* rcp;
  } reservation(this);

  ZENOR* z = gpZENOR.load();
  if (Error e = rel::refusal(z, fn)) {
    response->addResponse(0, e.get());
    response->complete();
    return;
  }
  if (getRsrcRccp()->redirected(response)) return;

  // Keeps a reference to the relationship until the method returns, so relObj stays usable through
  // the removal at the end.
  const rel::RelRef ref(z, getResourceHandle());
  ManagedRelationship* relObj = ref.get();
  if (relObj == nullptr) {
    // No object is bound (its source was not found at start-up): nothing
    // is changed.
    Error e = rel::commonError(rel::kErrNoRcp, fn);
    for (std::uint32_t i = 0; i < count; ++i)
      response->addResponse(static_cast<std::int32_t>(values[i].rm_attribute_id), e.get());
    response->complete();
    return;
  }
  const RelType current = relObj->getRelType();
  // Kind and condition start from the current values, so an attribute that is not given keeps its
  // setting. Source, targets and name start as null, which stands for "not given" in the check
  // below.
  std::uint32_t kind = current.Rel;
  std::uint32_t condition = current.Cond;
  const qn_resource_handle* source = nullptr;
  const qn_array_t* targets = nullptr;
  const char* name = nullptr;
  bool treeChange = false, kindGiven = false, conditionGiven = false, nameChange = false, failed = false;

  const rm_attribute_value* given[kRelAttrCount] = {};
  std::vector<rm_attribute_value> accepted;
  std::vector<rm_attribute_value> notify;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    const rm_attribute_id_t id = v.rm_attribute_id;
    tarnTrace(3, "%s: attribute %u", fn, id);
    Error e;
    if (id >= kRelAttrCount) {
      e = rel::commonError(rel::kErrAttrId, fn);
    } else if (given[id] != nullptr) {
      e = rel::rowError(rel::kErrDuplicate, rel::kRowDuplicate, fn, relAttrName(id));
    } else if ((managedRelationshipClassDef.pPersResAttrs[id].properties & 0x20) != 0) {
      e = rel::commonError(rel::kErrReadOnly, fn);
    } else if (v.rm_data_type != managedRelationshipClassDef.pPersResAttrs[id].dataType) {
      e = rel::commonError(rel::kErrDataType, fn);
    } else if (v.rm_data_type == QN_UINT32) {
      e = rel::valueError(id, v.rm_value.u32, fn);
    }
    // A rejected attribute is remembered as well. If the kind comes first with a wrong type and
    // then again correctly, the first is answered with a data type error and the second as a
    // duplicate.
    if (id < kRelAttrCount && given[id] == nullptr) given[id] = &v;
    if (e) {
      response->addResponse(static_cast<std::int32_t>(id), e.get());
      failed = true;
      // The loop goes on after an error so that each bad attribute gets its own answer in one
      // pass.
      continue;
    }
    switch (id) {
      case kRelSource:
        source = v.rm_value.rh;
        treeChange = true;
        break;
      case kRelTarget:
        targets = v.rm_value.array;
        treeChange = true;
        break;
      case kRelRelationship:
        kind = v.rm_value.u32;
        kindGiven = treeChange = true;
        break;
      case kRelConditional:
        condition = v.rm_value.u32;
        conditionGiven = treeChange = true;
        break;
      case kRelName:
        name = v.rm_value.str != nullptr ? v.rm_value.str : "";
        nameChange = true;
        // Too long a name is only a warning: the attribute is answered with it but still accepted
        // and stored. The length is counted in bytes, not characters.
        if (std::strlen(name) > zenor_config::kMaxNameBytes) {
          Error w(pkgError(zenor_config::kNameTooLongCode, zenor_config::kNameTooLongRow, fn, __LINE__,
                           __FILE__, "", name));
          response->addResponse(static_cast<std::int32_t>(id), w.get());
        }
        break;
      default:
        break;
    }
    accepted.push_back(v);
    // Collected now but sent only after the commit, so subscribers do not hear of a change that
    // failed.
    if (testNotificationFlag(id)) notify.push_back(v);
  }
  auto answerAccepted = [&](const Error& e) {
    for (const rm_attribute_value& v : accepted)
      response->addResponse(static_cast<std::int32_t>(v.rm_attribute_id), e.get());
    response->complete();
  };
  // The command is all or nothing: one refused attribute stops it before an update is begun, even
  // if the others were accepted.
  if (failed || accepted.empty()) {
    response->complete();
    return;
  }

  RelCommandUpdate update;
  if (!update.begin())
    return answerAccepted(rel::rowError(rel::kRowNoReplication, rel::kRowNoReplication, fn));

  RelTargetList list(z);
  Resource* newSource = relAsResource(relObj->getSource());
  // The check below takes newSource by reference and may replace it. The old source is kept so
  // that both trees can be locked and a real change of source can be recognised.
  Resource* const oldSource = newSource;
  {
    Error e(z->verifyRelObj(source, targets, kind, condition, name, list.get(), newSource, relObj, true,
                            ObjectCore::VERIFY_NORMAL));
    if (e && !isNameWarning(e.get())) return answerAccepted(e);
  }
  rel::HeldTrees trees;
  // A change of name alone moves nothing in the trees and takes no lock. When the source changes,
  // the tree it leaves and the tree it joins are both needed. There is no force option here, so a
  // held lock refuses the change.
  if (treeChange) {
    trees.add(oldSource);
    if (newSource != oldSource) trees.add(newSource);
    if (!trees.lock(false))
      return answerAccepted(rel::rowError(rel::kRowTreesLocked, rel::kRowTreesLocked, fn));
  }

  // A kind that takes no condition: a stored condition goes back to none.
  std::vector<rm_attribute_value> row = accepted;
  // Applies only if the caller changed the kind and gave no condition. Changing a relationship
  // with a stored condition to DEPENDSON, for example, stages two attributes, the kind and
  // NOCONDITION. The addition goes into row and not into accepted, so no answer is sent for an
  // attribute the caller never named.
  if (kindGiven && !conditionGiven && current.Cond != NOCONDITION &&
      (kind == STARTABLE || kind == STARTAFTER || kind == DEPENDSON || kind == DEPENDSONANY ||
       kind == STOPSAFTER || kind == FORCEDOWN)) {
    rm_attribute_value c{};
    c.rm_attribute_id = kRelConditional;
    c.rm_data_type = QN_UINT32;
    c.rm_value.u32 = NOCONDITION;
    row.push_back(c);
    condition = NOCONDITION;
  }
  try {
    update.registry()->chgResource(kObjManagedRelationship, getResourceHandle(), row.data(),
                                   static_cast<std::uint32_t>(row.size()));
  } catch (const std::exception& e) {
    tarnTrace(1, "%s: not staged: %s", fn, e.what());
    return answerAccepted(rel::rowError(rel::kRowNotReplicated, rel::kRowNotReplicated, fn));
  }
  if (!update.end()) return answerAccepted(rel::rowError(rel::kRowNotReplicated, rel::kRowNotReplicated, fn));

  // The object follows the committed row.
  relObj->modifyRelType(static_cast<std::int32_t>(kind), true);
  // The second argument selects the part to change: true above for the kind, false here for the
  // condition. Both are set even if unchanged, as they started from the current values.
  relObj->modifyRelType(static_cast<std::int32_t>(condition), false);
  if (newSource != nullptr && newSource != oldSource) relObj->updSrc(newSource);
  if (given[kRelTarget] != nullptr) {
    // The relationship is handed its own new copy of the list. keep() then deletes the original
    // without releasing the resources, which the copy still refers to.
    relObj->updTgts(new ResBasePtrList(*list.get()));
    list.keep();
  }
  if (nameChange) {
    relObj->setName(name);
    relObj->setModified(kRelModName);
    // The queue may be absent or disabled; the new name is then set on the object without any work
    // being queued for it.
    if (gpWEXAQ != nullptr && gpWEXAQ->enabled() && gpUpdCtl != nullptr)
      if (WorkBlock* w = gpUpdCtl->newResWork(relObj, kRelModifyAttributes)) gpWEXAQ->enqueue(w, false);
  }
  // Both calls must come before the removal below, which begins an update of its own and locks the
  // relationship's trees again.
  trees.release();
  update.complete();

  if (relObj->getSupporterCnt() == 0) {
    // Without supporters the relationship is removed in the same command.
    RelCommandUpdate removal;
    // Declared after removal and so destroyed before it. Each failing step below only sets e: the
    // change made above is already committed and stays, and the relationship is kept.
    rel::HeldTrees removalTrees;
    Error e;
    if (!removal.begin()) {
      e = rel::rowError(rel::kRowNoReplication, rel::kRowNoReplication, fn);
    } else {
      removalTrees.add(relObj);
      if (!removalTrees.lock(false)) {
        e = rel::rowError(rel::kRowTreesLocked, rel::kRowTreesLocked, fn);
      } else if (cu_error_t* d = relObj->delfromReg(true, false)) {
        e.reset(d);
      } else if (!removal.end()) {
        e = rel::rowError(rel::kRowNotReplicated, rel::kRowNotReplicated, fn);
      } else {
        // The control point lets go of the object before the object is undefined, so it does not
        // point at something being taken down. Deleting the control point comes after that; the
        // reservation made at the top keeps this instance alive until the method has returned.
        setpRel(nullptr);
        relObj->objUnDef(false);
        getRsrcRccp()->deleteRcp(getResourceHandle());
        removal.complete();
      }
    }
    if (e) tarnTrace(1, "%s: relationship without supporters kept", fn);
    response->complete();
    return;
  }
  response->complete();
  if (!notify.empty())
    notifyPersistentResourceAttrsModified(notify.data(), static_cast<std::uint32_t>(notify.size()));
  if (testMonitoringFlag(kDynResConfigChanged)) {
    // The state is 1 only while the report is sent, since reportDynAttributeValues reads it at
    // that moment. Catching the exception makes sure that it goes back to 0 even when the report
    // fails, so the next change is seen as a new event.
    setConfigChangedState(1);
    const rm_attribute_id_t id = kDynResConfigChanged;
    try {
      reportDynAttributeValues(&id, 1, nullptr);
    } catch (const std::exception& x) {
      tarnTrace(1, "%s: ConfigChanged not reported: %s", fn, x.what());
    }
    setConfigChangedState(0);
  }
}

}  // namespace morvane_rsrc
