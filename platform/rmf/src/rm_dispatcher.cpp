// The dispatcher: finds the control point, checks the command against the
// class definition and runs the operation on a command thread.
#include "moxa_rmf/RMDispatcher.h"

#include <syslog.h>
#include <unistd.h>

#include <qn/node_log.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMResourceStore.h"
#include "moxa_rmf/RMRmcp.h"
#include "rm_trace.h"

namespace moxa_rmf2v {
namespace {

// A packed copy of an optional structured value, freed with the command.
struct SdCopy {
  // The data is wrapped in a qn_value_t because RMDupValue works on typed values. A null input
  // leaves p null, and the command passes that on.
  explicit SdCopy(const qn_structured_data* sd) {
    if (sd == nullptr) return;
    qn_value_t src{}, dst{};
    src.sd = const_cast<qn_structured_data*>(sd);
    if (RMDupValue(QN_SD_PTR, &src, &dst) == 0) p = dst.sd;
  }
  ~SdCopy() { std::free(p); }
  // Two holders would free the same block. The command lambdas get copied, so they share one
  // SdCopy through a shared_ptr instead.
  SdCopy(const SdCopy&) = delete;
  SdCopy& operator=(const SdCopy&) = delete;
  qn_structured_data* p = nullptr;
};

// A null name becomes an empty string, so the lambdas can hold it by value and need no null test.
std::string str(const char* s) { return s != nullptr ? s : ""; }

// Copies the caller's array, since the command runs later on another thread when that array may be
// gone. A null pointer gives an empty list whatever n says.
template <class T>
std::vector<T> vec(const T* p, std::uint32_t n) {
  return p != nullptr ? std::vector<T>(p, p + n) : std::vector<T>();
}

// Ways to answer a response that the framework refuses whole.
void refuse(RMSimpleResponse* r, const cu_error_t* e) { r->complete(e); }
// Enumerate and define have one error for the whole command, so no list of ids or handles is
// needed here.
void refuse(RMEnumResourcesResponse* r, const cu_error_t* e) { r->fail(e); }
void refuse(RMDefineResourceResponse* r, const cu_error_t* e) { r->fail(e); }
// The error is set before complete, which ends the response.
void refuse(RMActionResponse* r, const cu_error_t* e) {
  r->setActionError(e);
  r->complete();
}
// A command over handles owes an answer for each of them, so the one error is repeated per handle
// before complete. An empty list just completes.
void refuse(RMHandleAnswersResponse* r, const cu_error_t* e, const std::vector<qn_resource_handle>& hs) {
  for (const auto& h : hs) r->addHandleResponse(&h, e);
  r->complete();
}
void refuse(RMAttributeIdResponse* r, const cu_error_t* e, const std::vector<std::int32_t>& ids) {
  for (auto id : ids) r->addResponse(id, e);
  r->complete();
}
// The same error goes to each id, but a response that carries values has its own call for an id
// that failed.
void refuse(RMAttributeValueResponse* r, const cu_error_t* e, const std::vector<std::int32_t>& ids) {
  for (auto id : ids) r->addErrorResponse(id, e);
  r->complete();
}

// Takes over e and releases it once the response is answered, so the caller must not touch it
// afterwards. The extra arguments are the handles or ids that the matching refuse overload has to
// answer.
template <class R, class... Extra>
void refuseWith(R* r, cu_error_t* e, const Extra&... extra) {
  refuse(r, e, extra...);
  cu_rel_error_1(e);
}

// Responses take signed ids, the lists hold rm_attribute_id_t. Order and repeats are kept, so an
// id given twice is also refused twice.
std::vector<std::int32_t> idsOf(const std::vector<rm_attribute_id_t>& ids) {
  return std::vector<std::int32_t>(ids.begin(), ids.end());
}
std::vector<std::int32_t> idsOf(const RMValueList& v) {
  std::vector<std::int32_t> out;
  for (std::uint32_t i = 0; i < v.count(); ++i)
    out.push_back(static_cast<std::int32_t>(v.data()[i].rm_attribute_id));
  return out;
}
std::vector<std::int32_t> idsOf(const std::vector<rm_monitoring_data>& d) {
  std::vector<std::int32_t> out;
  for (const auto& x : d) out.push_back(static_cast<std::int32_t>(x.rm_attribute_id));
  return out;
}

// Runs `op` on a command thread; an exception from it is mapped and answered
// through `onError` unless the response is complete already. The response
// is held from here until the command (or its refusal) has ended, so that
// its owner, waiting for it, cannot destroy it under the command thread.
struct ReleaseWhenDone {
  RMResponse* response;
  // As a destructor this runs on each way out of the command, also when answering an error throws.
  ~ReleaseWhenDone() { response->release(); }
};

// The class a resource command is about, for the access check's log.
std::string classOfHandle(RMRmcp* rmcp, const qn_resource_handle& h) {
  return rmcp->getClassNameOf(cu_get_resource_class_id_1(&h));
}

// Empty on a thread that is running no command for a caller. RMCallerScope fills it around an
// operation, which lets code deep in a control point ask RMCurrentCaller without having the caller
// passed down.
thread_local std::optional<RMCaller> tCurrentCaller;

// A command the caller may not run is refused here, before it is queued;
// an action is checked where its row is known (checkAccess in its `op`).
template <class R, class Op, class OnError>
void run(const RMDispatcher& disp, RMRmcp* rmcp, RMCommandKind kind, const std::string& className,
         R* response, Op op, OnError onError) {
  // This runs on the calling thread. A refusal is answered before run returns, and since nothing
  // was queued, the response is not held.
  if (kind != RMCommandKind::Action) {
    if (cu_error_t* e = disp.checkAccess(kind, false, className.c_str())) {
      onError(e);
      cu_rel_error_1(e);
      return;
    }
  }
  // Must come before deliver: a command thread may finish the work before deliver has even
  // returned.
  response->hold();
  // The caller is copied into the work, because the dispatcher may be a short-lived one from
  // forCaller that is gone when the command runs.
  auto work = [response, op, onError, caller = disp.caller()]() mutable {
    // Declared first so that it is destroyed last: the response is let go after the previous
    // caller is restored and the mapped error is released.
    ReleaseWhenDone done{response};
    RMCallerScope scope(caller);
    try {
      op();
    } catch (...) {
      cu_error_t* e = moxa_rmf::RMMapExceptionToError(std::current_exception());
      // The operation may have completed the response before it threw; answering again would be a
      // second completion, so the error is then just released.
      if (!response->isComplete()) onError(e);
      cu_rel_error_1(e);
    }
  };
  // The other way a queued command can end: the operation is not run, but the response is still
  // answered and its hold given back, so that an owner waiting for it can go on.
  auto stopping = [response, onError]() mutable {
    ReleaseWhenDone done{response};
    cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_STOPPING);
    onError(e);
    cu_rel_error_1(e);
  };
  // Both callables give back the one hold taken above, so exactly one of them has to run, and
  // once.
  rmcp->deliver(std::move(work), std::move(stopping));
}

// The class control point of a command, or null with the response answered.
template <class R, class... Extra>
RMRccp* classFor(RMRmcp* rmcp, const std::string& className, R* r, const Extra&... extra) {
  // A null return means that the response has been refused or redirected already, so callers just
  // return without answering it again.
  cu_error_t* err = nullptr;
  RMRccp* rccp = rmcp->getRccpForCommand(className.c_str(), &err);
  if (rccp == nullptr) {
    // The lookup may fail without naming a reason; the caller of the command still gets an error.
    if (err == nullptr) err = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_CLASS_UNKNOWN);
    refuseWith(r, err, extra...);
    return nullptr;
  }
  cu_rel_error_1(err);
  const std::uint64_t target = rccp->getTargetNodeId();
  // A target of 0, or this node's own id, keeps the command here. On node 1, targets 0 and 1 run
  // locally and target 2 answers with a redirect.
  if (target != 0 && target != rmcp->getNodeId()) {
    r->redirect(target);
    return nullptr;
  }
  return rccp;
}

// The reserved resource control point of a handle, or null with the
// response answered. The caller unreserves.
template <class R, class... Extra>
RMRcp* resourceFor(RMRmcp* rmcp, const qn_resource_handle& h, R* r, const Extra&... extra) {
  // The class comes out of the handle itself, so resource commands need no class name.
  const std::uint32_t classId = cu_get_resource_class_id_1(&h);
  RMRccp* rccp = rmcp->findRccpById(classId);
  if (rccp == nullptr) {
    // A class the program has not brought up yet, when its name is known.
    const std::string name = rmcp->getClassNameOf(classId);
    // No error is asked for here: if bringing up the class fails, rccp stays null and the command
    // ends in the unknown-handle refusal below.
    if (!name.empty()) rccp = rmcp->getRccpForCommand(name.c_str(), nullptr);
  }
  // The reservation is taken as part of the lookup, so the resource control point can't go away
  // between finding it and using it.
  RMRcp* rcp = rccp != nullptr ? rccp->findAndReserveRcp(&h) : nullptr;
  if (rcp == nullptr) {
    char text[CU_RSRC_HNDL_STR_LEN + 1] = {};
    // The header is printed as two halves, the low 16 bits first: 0x00286007 is passed as 0x6007
    // and then 0x0028.
    std::snprintf(text, sizeof text, CU_RSRC_HNDL_FMT, h.header & 0xffffu, h.header >> 16, h.id1, h.id2,
                  h.id3, h.id4);
    refuseWith(r, moxa_rmf::RMPkgHandleUnknown(text, rccp != nullptr ? rccp->getResourceClassName() : "?"),
               extra...);
    return nullptr;
  }
  const std::uint64_t target = rcp->getTargetNodeId();
  if (target != 0 && target != rmcp->getNodeId()) {
    // Given back here because a null return tells the caller that it has nothing to unreserve.
    rcp->unreserve();
    r->redirect(target);
    return nullptr;
  }
  return rcp;
}

// The mark of an action row; a row that is not there (refused above) or a
// class without rows counts as a change.
bool changesState(const moxa_rmf::RMClassDef* def, bool classAction, std::int32_t actionId) {
  if (def == nullptr || actionId < 0) return true;
  const std::uint32_t count = classAction ? def->classActionCount : def->resActionCount;
  const moxa_rmf::RMActionDefs* rows = classAction ? def->pClassActions : def->pResActions;
  // With 3 rows, ids 0 to 2 are looked up and id 3 counts as a change, so an action that can't be
  // classified needs the stronger right.
  if (rows == nullptr || static_cast<std::uint32_t>(actionId) >= count) return true;
  return rows[actionId].effect != moxa_rmf::RM_ACTION_READS_ONLY;
}

struct Unreserve {
  RMRcp* rcp;
  // Covers the failed lookup too: resourceFor returns null with nothing reserved, and the holder
  // then does nothing. It also gives the reservation back when the control point's method throws.
  ~Unreserve() {
    if (rcp != nullptr) rcp->unreserve();
  }
};

// Refused values of a set are answered; the rest are returned.
RMValueList acceptedValues(const moxa_rmf::RMCheckResult& check, const RMValueList& values,
                           RMAttributeIdResponse* r) {
  // These ids get their answer now; the control point will not see the values behind them.
  for (const auto& ref : check.refusals()) r->addResponse(static_cast<std::int32_t>(ref.id), ref.error);
  RMValueList ok;
  // Goes by position and not by id. For the ids 4, 7, 4 the check refuses position 2 as a repeat,
  // and the first 4 is still passed on.
  for (std::uint32_t i = 0; i < values.count(); ++i)
    if (!check.refused(i)) ok.add(values.data()[i], false);
  return ok;
}

// A class command over a list (attribute ids or monitoring records): the
// class control point gets `method` with a copy of the list; a refusal
// answers every id of it.
template <class R, class T, class Method>
void runClassList(const RMDispatcher& disp, RMRmcp* rmcp, const char* className, const T* items,
                  std::uint32_t count, R* response, Method method) {
  // The list and the name are copied here, on the calling thread, while the caller's pointers are
  // still good.
  auto list = vec(items, count);
  std::string name = str(className);
  // The list commands share the kind Register in the access check, whether they start or stop
  // something.
  run(
      disp, rmcp, RMCommandKind::Register, name, response,
      [=] {
        // idsOf picks the ids out of either kind of list, so a refusal can answer them one by one.
        if (RMRccp* rccp = classFor(rmcp, name, response, idsOf(list)))
          (rccp->*method)(response, list.data(), static_cast<std::uint32_t>(list.size()));
      },
      [response, list](cu_error_t* e) { refuse(response, e, idsOf(list)); });
}

// The same for a resource command: the reserved resource control point of
// `handle` gets `method`.
template <class R, class T, class Method>
void runResourceList(const RMDispatcher& disp, RMRmcp* rmcp, const qn_resource_handle* handle, const T* items,
                     std::uint32_t count, R* response, Method method) {
  // The handle is copied by value for the later run. A null one becomes a zeroed handle and goes
  // through the ordinary lookup.
  const qn_resource_handle h = handle != nullptr ? *handle : qn_resource_handle{};
  auto list = vec(items, count);
  run(
      disp, rmcp, RMCommandKind::Register, classOfHandle(rmcp, h), response,
      [=] {
        // The reservation lasts until the method returns. A control point that answers later, from
        // another thread, is no longer covered by it.
        Unreserve u{resourceFor(rmcp, h, response, idsOf(list))};
        if (u.rcp != nullptr)
          (u.rcp->*method)(response, list.data(), static_cast<std::uint32_t>(list.size()));
      },
      [response, list](cu_error_t* e) { refuse(response, e, idsOf(list)); });
}

}  // namespace

// ---- access ----

std::optional<RMCaller> RMCurrentCaller() { return tCurrentCaller; }

// Saves the caller in force, so scopes can nest and a command thread does not carry one command's
// caller into the next.
RMCallerScope::RMCallerScope(const std::optional<RMCaller>& caller) : saved_(tCurrentCaller) {
  tCurrentCaller = caller;
}

RMCallerScope::~RMCallerScope() { tCurrentCaller = saved_; }

// Returns a copy tied to one caller and leaves this dispatcher as it was, so requests of different
// users can be served side by side.
RMDispatcher RMDispatcher::forCaller(const RMCaller& caller) const {
  RMDispatcher d(*this);
  d.caller_ = caller;
  return d;
}

// The policy lives behind shared_ and is swapped under its mutex, so it may be replaced while
// commands are running.
void RMDispatcher::setAccessPolicy(std::shared_ptr<const RMAccessPolicy> policy) {
  qn::MutexLock lk(shared_->mu);
  shared_->policy = std::move(policy);
}

// Null means that the command may run; otherwise the caller owns the error. A dispatcher without a
// caller is not checked at all, and neither is one for which no policy is set.
cu_error_t* RMDispatcher::checkAccess(RMCommandKind kind, bool actionChangesState,
                                      const char* className) const {
  if (!caller_) return nullptr;
  std::shared_ptr<const RMAccessPolicy> policy;
  {
    // The lock covers just the copy of the pointer. That copy keeps the policy alive while allows
    // runs, even if setAccessPolicy replaces it meanwhile.
    qn::MutexLock lk(shared_->mu);
    policy = shared_->policy;
  }
  // The user the program runs as owns it already.
  if (policy == nullptr || caller_->uid == static_cast<std::uint32_t>(::geteuid())) return nullptr;
  // The policy is asked about one thing, whether the command changes state. The flag passed in
  // matters for actions, whose rows say which they are.
  const bool change = RMCommandChangesState(kind, actionChangesState);
  if (policy->allows(*caller_, change)) return nullptr;
  // Through the node log: a program that keeps a log file of its own (moxad
  // serves classes too) has the refusal there as well as in the system log.
  // Limited per uid: a user refused in a loop logs a burst, then a count.
  qn::nodeLogFromf(LOG_NOTICE, rmcp_->getResourceManagerName(), "uid " + std::to_string(caller_->uid),
                   "refused a command that %s on class %s to uid %u (gid %u)",
                   change ? "changes state" : "reads", className != nullptr ? className : "?", caller_->uid,
                   caller_->gid);
  return moxa_rmf::RMPkgPermissionDenied(caller_->uid, change, className);
}

// ---- class commands ----

void RMDispatcher::defineResource(const char* className, const rm_attribute_value* values,
                                  std::uint32_t count, const qn_structured_data* options,
                                  RMDefineResourceResponse* response) {
  // Values and options are copied before run returns and sit in shared pointers, so copies of the
  // lambda share them and the last one frees them.
  auto vals = std::make_shared<RMValueList>(values, count);
  auto opts = std::make_shared<SdCopy>(options);
  std::string name = str(className);
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Define, name, response,
      [=] {
        RMRccp* rccp = classFor(rmcp, name, response);
        if (rccp == nullptr) return;
        // A class without a definition skips the checks, and its control point gets the values as
        // they came.
        if (const moxa_rmf::RMClassDef* def = rccp->getClassDef()) {
          // The variety is not needed here, so null is passed for it.
          moxa_rmf::RMCheckResult check = moxa_rmf::RMCheckDefine(*def, vals->data(), vals->count(), nullptr);
          if (!check.ok()) {
            // Each refusal is reported on its own attribute first; fail then ends the response
            // with the first one as the overall error. A single bad value stops the whole define,
            // unlike a set, which goes on with the good ones.
            for (const auto& ref : check.refusals())
              response->addAttributeError(static_cast<std::int32_t>(ref.id), ref.error);
            response->fail(check.refusals().front().error);
            return;
          }
        }
        // Reached when no value was refused, so the control point can rely on ids, types and
        // required attributes where the class has a definition.
        rccp->defineResource(response, vals->data(), vals->count(), opts->p);
      },
      [response](cu_error_t* e) { refuse(response, e); });
}

void RMDispatcher::undefineResources(const char* className, const qn_resource_handle* handles,
                                     std::uint32_t count, const qn_structured_data* options,
                                     RMUndefineResourcesResponse* response) {
  auto hs = vec(handles, count);
  auto opts = std::make_shared<SdCopy>(options);
  std::string name = str(className);
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Undefine, name, response,
      [=] {
        // The handles go along so that a refusal by the framework answers each of them.
        RMRccp* rccp = classFor(rmcp, name, response, hs);
        if (rccp != nullptr)
          rccp->undefineResources(response, hs.data(), static_cast<std::uint32_t>(hs.size()), opts->p);
      },
      [response, hs](cu_error_t* e) { refuse(response, e, hs); });
}

void RMDispatcher::enumerateResources(const char* className, const char* selection,
                                      RMEnumResourcesResponse* response) {
  // A null selection and an empty one mean the same: list the class without a filter.
  std::string name = str(className), sel = str(selection);
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Enumerate, name, response,
      [=] {
        RMRccp* rccp = classFor(rmcp, name, response);
        if (rccp == nullptr) return;
        if (sel.empty())
          rccp->enumerateResources(response);
        else
          rccp->enumerateSelectResources(response, sel.c_str());
      },
      [response](cu_error_t* e) { refuse(response, e); });
}

void RMDispatcher::validateResourceHandles(const char* className, const qn_resource_handle* handles,
                                           std::uint32_t count, RMValidateResourceHandlesResponse* response) {
  // Validating handles shares the kind Enumerate with listing them, so the access check treats the
  // two alike.
  auto hs = vec(handles, count);
  std::string name = str(className);
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Enumerate, name, response,
      [=] {
        RMRccp* rccp = classFor(rmcp, name, response, hs);
        if (rccp != nullptr)
          rccp->validateResourceHandles(response, hs.data(), static_cast<std::uint32_t>(hs.size()));
      },
      [response, hs](cu_error_t* e) { refuse(response, e, hs); });
}

void RMDispatcher::refreshConfig(const char* className, RMSimpleResponse* response) {
  // The name is copied; it is needed again on the command thread to find the class.
  std::string name = str(className);
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Refresh, name, response,
      [=] {
        if (RMRccp* rccp = classFor(rmcp, name, response)) rccp->refreshConfig(response);
      },
      [response](cu_error_t* e) { refuse(response, e); });
}

void RMDispatcher::getClassAttributes(const char* className, const rm_attribute_id_t* ids,
                                      std::uint32_t count, RMAttributeValueResponse* response) {
  // The ids serve twice: as the request to the control point, and as the list to answer if it
  // can't be reached.
  auto is = vec(ids, count);
  std::string name = str(className);
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Query, name, response,
      [=] {
        if (RMRccp* rccp = classFor(rmcp, name, response, idsOf(is)))
          rccp->getClassAttributeValues(response, is.data(), static_cast<std::uint32_t>(is.size()));
      },
      [response, is](cu_error_t* e) { refuse(response, e, idsOf(is)); });
}

void RMDispatcher::setClassAttributes(const char* className, const rm_attribute_value* values,
                                      std::uint32_t count, RMAttributeIdResponse* response) {
  // The full list is kept beside the filtered one, because an exception before completion is
  // answered for the ids as they were given.
  auto vals = std::make_shared<RMValueList>(values, count);
  std::string name = str(className);
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Set, name, response,
      [=] {
        RMRccp* rccp = classFor(rmcp, name, response, idsOf(*vals));
        if (rccp == nullptr) return;
        // Starts as a copy of the given values; without a class definition it goes on unfiltered.
        RMValueList ok = *vals;
        // True selects the class attribute table, for which the variety 0 is not looked at.
        if (const moxa_rmf::RMClassDef* def = rccp->getClassDef())
          ok = acceptedValues(moxa_rmf::RMCheckSet(*def, true, 0, vals->data(), vals->count()), *vals,
                              response);
        // With no value left, the refusals already added are the whole answer, so the response is
        // completed here and the control point is not called. An empty list from the caller ends
        // here too.
        if (ok.empty()) {
          response->complete();
          return;
        }
        rccp->setClassAttributeValues(response, ok.data(), ok.count());
      },
      [response, vals](cu_error_t* e) { refuse(response, e, idsOf(*vals)); });
}

void RMDispatcher::invokeClassAction(const char* className, std::int32_t actionId,
                                     const qn_structured_data* input, RMActionResponse* response) {
  auto in = std::make_shared<SdCopy>(input);
  std::string name = str(className);
  // A copy, not a reference to this: the access check runs later on the command thread, when a
  // dispatcher made by forCaller may be gone.
  const RMDispatcher self = *this;
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Action, name, response,
      [=] {
        RMRccp* rccp = classFor(rmcp, name, response);
        if (rccp == nullptr) return;
        const moxa_rmf::RMClassDef* def = rccp->getClassDef();
        // The row is checked ahead of access, so an id that does not exist is reported as such and
        // not as a permission error.
        if (def != nullptr) {
          if (cu_error_t* e = moxa_rmf::RMCheckAction(*def, true, 0, actionId))
            return refuseWith(response, e);
        }
        // run skipped the access check for actions, so this is where it happens. Without a class
        // definition, changesState answers true and the caller needs the right to change state.
        if (cu_error_t* e =
                self.checkAccess(RMCommandKind::Action, changesState(def, true, actionId), name.c_str()))
          return refuseWith(response, e);
        rccp->invokeClassAction(response, actionId, in->p);
      },
      [response](cu_error_t* e) { refuse(response, e); });
}

void RMDispatcher::enableClassNotification(const char* className, const rm_attribute_id_t* ids,
                                           std::uint32_t count, RMAttributeValueResponse* response) {
  // The method pointer picks the operation; copying, lookup and refusal are the same for the four
  // class list commands.
  runClassList(*this, rmcp_, className, ids, count, response, &RMRccp::enablePersClassAttrsNotification);
}

void RMDispatcher::disableClassNotification(const char* className, const rm_attribute_id_t* ids,
                                            std::uint32_t count, RMAttributeIdResponse* response) {
  runClassList(*this, rmcp_, className, ids, count, response, &RMRccp::disablePersClassAttrsNotification);
}

void RMDispatcher::startMonitoringClass(const char* className, const rm_monitoring_data* data,
                                        std::uint32_t count, RMAttributeValueResponse* response) {
  // The list holds monitoring records here, and a refusal is answered for the attribute id inside
  // each record.
  runClassList(*this, rmcp_, className, data, count, response, &RMRccp::startMonitoringClassAttrs);
}

void RMDispatcher::stopMonitoringClass(const char* className, const rm_attribute_id_t* ids,
                                       std::uint32_t count, RMAttributeIdResponse* response) {
  runClassList(*this, rmcp_, className, ids, count, response, &RMRccp::stopMonitoringClassAttrs);
}

// ---- resource commands ----

void RMDispatcher::getResourceAttributes(const qn_resource_handle* handle, const rm_attribute_id_t* ids,
                                         std::uint32_t count, RMAttributeValueResponse* response) {
  const qn_resource_handle h = handle != nullptr ? *handle : qn_resource_handle{};
  // Copied before run, like the handle, because the caller's array need not outlive this call.
  auto is = vec(ids, count);
  RMRmcp* rmcp = rmcp_;
  // The class name for the access check is worked out from the handle on the calling thread,
  // before anything is queued or reserved.
  run(
      *this, rmcp, RMCommandKind::Query, classOfHandle(rmcp, h), response,
      [=] {
        // On null the response has been refused for each id, or redirected, so nothing more is
        // done.
        Unreserve u{resourceFor(rmcp, h, response, idsOf(is))};
        if (u.rcp != nullptr)
          u.rcp->getAttributeValues(response, is.data(), static_cast<std::uint32_t>(is.size()));
      },
      [response, is](cu_error_t* e) { refuse(response, e, idsOf(is)); });
}

void RMDispatcher::setResourceAttributes(const qn_resource_handle* handle, const rm_attribute_value* values,
                                         std::uint32_t count, RMAttributeIdResponse* response) {
  const qn_resource_handle h = handle != nullptr ? *handle : qn_resource_handle{};
  auto vals = std::make_shared<RMValueList>(values, count);
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Set, classOfHandle(rmcp, h), response,
      [=] {
        Unreserve u{resourceFor(rmcp, h, response, idsOf(*vals))};
        if (u.rcp == nullptr) return;
        RMValueList ok = *vals;
        // The variety comes from the reserved resource itself, so an attribute that other
        // varieties of the class have is refused here.
        if (const moxa_rmf::RMClassDef* def = u.rcp->getRccp()->getClassDef())
          ok = acceptedValues(
              moxa_rmf::RMCheckSet(*def, false, u.rcp->getResourceVariety(), vals->data(), vals->count()),
              *vals, response);
        // Completed here because the control point, which would otherwise complete it, is not
        // called.
        if (ok.empty()) {
          response->complete();
          return;
        }
        u.rcp->setAttributeValues(response, ok.data(), ok.count());
      },
      [response, vals](cu_error_t* e) { refuse(response, e, idsOf(*vals)); });
}

void RMDispatcher::invokeResourceAction(const qn_resource_handle* handle, std::int32_t actionId,
                                        const qn_structured_data* input, RMActionResponse* response) {
  const qn_resource_handle h = handle != nullptr ? *handle : qn_resource_handle{};
  auto in = std::make_shared<SdCopy>(input);
  // Kept by value for the access check inside the operation, as for class actions.
  const RMDispatcher self = *this;
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Action, classOfHandle(rmcp, h), response,
      [=] {
        Unreserve u{resourceFor(rmcp, h, response)};
        if (u.rcp == nullptr) return;
        const moxa_rmf::RMClassDef* def = u.rcp->getRccp()->getClassDef();
        if (def != nullptr) {
          // Null from the check lets the action go on; an error is handed to refuseWith, which
          // releases it. On these returns u gives the reservation back.
          if (cu_error_t* e = moxa_rmf::RMCheckAction(*def, false, u.rcp->getResourceVariety(), actionId))
            return refuseWith(response, e);
        }
        // Here the class name comes from the control point found, not from the handle.
        if (cu_error_t* e = self.checkAccess(RMCommandKind::Action, changesState(def, false, actionId),
                                             u.rcp->getRccp()->getResourceClassName()))
          return refuseWith(response, e);
        u.rcp->invokeAction(response, actionId, in->p);
      },
      [response](cu_error_t* e) { refuse(response, e); });
}

void RMDispatcher::online(const qn_resource_handle* handle, const qn_resource_handle* supporters,
                          std::uint32_t supporterCount, const qn_structured_data* options,
                          RMSimpleResponse* response) {
  const qn_resource_handle h = handle != nullptr ? *handle : qn_resource_handle{};
  // The supporters are copied so that they last until the command runs.
  auto sup = vec(supporters, supporterCount);
  auto opts = std::make_shared<SdCopy>(options);
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Online, classOfHandle(rmcp, h), response,
      [=] {
        Unreserve u{resourceFor(rmcp, h, response)};
        // Without supporters the control point gets null and 0, not a pointer to an empty array.
        if (u.rcp != nullptr)
          u.rcp->online(response, sup.empty() ? nullptr : sup.data(), static_cast<std::uint32_t>(sup.size()),
                        opts->p);
      },
      [response](cu_error_t* e) { refuse(response, e); });
}

void RMDispatcher::offline(const qn_resource_handle* handle, std::uint32_t flags,
                           const qn_structured_data* options, RMSimpleResponse* response) {
  const qn_resource_handle h = handle != nullptr ? *handle : qn_resource_handle{};
  // The options copy is shared by the lambda's copies and freed with the last of them, after
  // offline has returned.
  auto opts = std::make_shared<SdCopy>(options);
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Offline, classOfHandle(rmcp, h), response,
      [=] {
        Unreserve u{resourceFor(rmcp, h, response)};
        // The flags go to the control point as they came; nothing here looks at them.
        if (u.rcp != nullptr) u.rcp->offline(response, flags, opts->p);
      },
      [response](cu_error_t* e) { refuse(response, e); });
}

void RMDispatcher::reset(const qn_resource_handle* handle, const qn_structured_data* options,
                         RMSimpleResponse* response) {
  const qn_resource_handle h = handle != nullptr ? *handle : qn_resource_handle{};
  auto opts = std::make_shared<SdCopy>(options);
  RMRmcp* rmcp = rmcp_;
  run(
      *this, rmcp, RMCommandKind::Reset, classOfHandle(rmcp, h), response,
      [=] {
        // Reset asks the resource control point directly; the class definition is not consulted,
        // as with online and offline.
        Unreserve u{resourceFor(rmcp, h, response)};
        if (u.rcp != nullptr) u.rcp->reset(response, opts->p);
      },
      [response](cu_error_t* e) { refuse(response, e); });
}

void RMDispatcher::enableResourceNotification(const qn_resource_handle* handle, const rm_attribute_id_t* ids,
                                              std::uint32_t count, RMAttributeValueResponse* response) {
  // Unlike the class form, this reserves the resource control point for the call, and the class is
  // found from the handle.
  runResourceList(*this, rmcp_, handle, ids, count, response, &RMRcp::enablePersResourceAttrsNotification);
}

void RMDispatcher::disableResourceNotification(const qn_resource_handle* handle, const rm_attribute_id_t* ids,
                                               std::uint32_t count, RMAttributeIdResponse* response) {
  runResourceList(*this, rmcp_, handle, ids, count, response, &RMRcp::disablePersResourceAttrsNotification);
}

void RMDispatcher::startMonitoringResource(const qn_resource_handle* handle, const rm_monitoring_data* data,
                                           std::uint32_t count, RMAttributeValueResponse* response) {
  // Records are passed whole to the control point; a refusal uses just the attribute id of each.
  runResourceList(*this, rmcp_, handle, data, count, response, &RMRcp::startMonitoringResourceAttrs);
}

void RMDispatcher::stopMonitoringResource(const qn_resource_handle* handle, const rm_attribute_id_t* ids,
                                          std::uint32_t count, RMAttributeIdResponse* response) {
  // Stopping takes plain ids, not records, and answers per id without values.
  runResourceList(*this, rmcp_, handle, ids, count, response, &RMRcp::stopMonitoringResourceAttrs);
}

}  // namespace moxa_rmf2v
