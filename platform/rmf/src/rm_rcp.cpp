// Resource control points: flags, monitoring starts, the default operations,
// and the online/offline/reset requests of aggregate resources.
#include "moxa_rmf/RMRcp.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMMonitor.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMResourceStore.h"
#include "moxa_rmf/RMRmcp.h"
#include "rm_trace.h"
#include "qn/attr_names.h"

namespace moxa_rmf2v {
namespace {

// One byte more than the rows need: 0 rows give 1 byte, 8 give 2, 9 give 3. The vector is
// therefore never empty, even for a class without a definition. All bits start clear.
std::vector<std::uint8_t> bits(std::uint32_t rows) {
  return std::vector<std::uint8_t>((rows + 7) / 8 + 1, 0);
}

// The bound is checked by byte, not by row. With 9 rows the vector has 3 bytes and ids up to 23
// pass, so callers compare an id with the attribute count of the class before relying on the
// answer. An id beyond the bytes reads as off.
bool testBit(const std::vector<std::uint8_t>& v, std::uint32_t id) {
  return id / 8 < v.size() && moxa_rmf::RMTestBit(v.data(), id);
}
// An id beyond the vector is ignored without a report. No lock is taken here: the caller must hold
// fmu_, or be the only one to reach the vector.
void setBit(std::vector<std::uint8_t>& v, std::uint32_t id, bool on) {
  if (id / 8 >= v.size()) return;
  on ? moxa_rmf::RMSetBit(v.data(), id) : moxa_rmf::RMClearBit(v.data(), id);
}

// Shared by the default operations that a resource class may leave unimplemented. The response is
// completed at once, so no client waits, and the error made here is released here after the call.
void answerNotSupported(RMSimpleResponse* r) {
  cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_NOT_SUPPORTED);
  r->complete(e);
  cu_rel_error_1(e);
}

}  // namespace

// The handle is copied, and a null one becomes a zeroed handle. rccp must not be null, since its
// class definition is read straight away. That definition fixes the size of both flag vectors, and
// no method here resizes them afterwards.
RMRcp::RMRcp(const qn_resource_handle* handle, RMRccp* rccp, std::uint32_t variety)
    : handle_(handle != nullptr ? *handle : qn_resource_handle{}), rccp_(rccp), variety_(variety) {
  const moxa_rmf::RMClassDef* def = rccp_->getClassDef();
  {
    qn::MutexLock lk(fmu_);
    monitoringFlags_ = bits(def != nullptr ? def->dynResAttrCount : 0);
    notificationFlags_ = bits(def != nullptr ? def->persResAttrCount : 0);
  }
  // Not entered in the class control point's list here: a derived part
  // still being built must not be reachable from other threads. The
  // framework enters it once createRCP has returned it whole.
}

RMRcp::~RMRcp() {
  // A monitoring start or stop the program has not finished is answered
  // now: its client would wait for ever otherwise.
  RMAttributeValueResponse* start = nullptr;
  RMAttributeIdResponse* stop = nullptr;
  std::vector<rm_attribute_id_t> startIds, stopIds;
  {
    // Responses and pending ids are taken out under the lock and answered after it is released, so
    // no response object is called with fmu_ held. A completion that gets the lock later finds no
    // response and returns.
    qn::MutexLock lk(fmu_);
    start = startResponse_;
    startResponse_ = nullptr;
    startIds.swap(startPending_);
    startDone_.clear();
    stop = stopResponse_;
    stopResponse_ = nullptr;
    stopIds.swap(stopPending_);
  }
  if (start != nullptr || stop != nullptr) {
    cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_RSRC_HANDLE);
    if (start != nullptr) {
      // Only ids still pending get the error here; the response itself is completed even when the
      // list is empty.
      for (auto id : startIds) start->addErrorResponse(static_cast<std::int32_t>(id), e);
      start->complete();
    }
    if (stop != nullptr) {
      for (auto id : stopIds) stop->addResponse(static_cast<std::int32_t>(id), e);
      stop->complete();
    }
    cu_rel_error_1(e);
  }
  rccp_->leaveRcp(this);
}

RMRmcp* RMRcp::getRmcp() const { return rccp_->getRmcp(); }

void RMRcp::setResourceVariety(std::uint32_t variety) { variety_.store(variety); }
std::uint32_t RMRcp::getResourceVariety() { return variety_.load(); }
// Valid only for an object made with new. The caller must not touch the control point after this
// returns.
void RMRcp::deleteRcp() { delete this; }

// rcpLock_ is separate from fmu_, and none of the operations below takes it. Callers must pair the
// two calls themselves.
void RMRcp::lockRcp() { rcpLock_.lock(); }
void RMRcp::unlockRcp() { rcpLock_.unlock(); }
void RMRcp::reserve() { reserved_.fetch_add(1); }
void RMRcp::unreserve() {
  // Under the class's list lock, so that the class's destructor waiting for
  // the count cannot miss the wake-up, and so that one thread only takes on
  // the destruction of a removed control point.
  RMRccp* const rccp = rccp_;
  bool destroy = false;
  {
    qn::MutexLock lk(rccp->mu_);
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reservation. Going from 2 to 1 destroys nothing, and neither does reaching 0 while deleted_
    // is not set.
    if (reserved_.fetch_sub(1) == 1 && deleted_.load() && !destroying_) {
      destroying_ = true;
      destroy = true;
    }
    rccp->reservedCv_.notify_all();
  }
  // Called after the list lock is released. The object must be taken as gone from here on, so this
  // has to stay the last statement.
  if (destroy) rccp->destroyRemoved(this);
}

// The four flag accessors each take fmu_ for a single bit. A test followed by a set is therefore
// two separate steps, and another thread may change the bit between them.
bool RMRcp::testMonitoringFlag(rm_attribute_id_t id) const {
  qn::MutexLock lk(fmu_);
  return testBit(monitoringFlags_, id);
}
void RMRcp::setMonitoringFlag(rm_attribute_id_t id, bool on) {
  qn::MutexLock lk(fmu_);
  setBit(monitoringFlags_, id, on);
}
bool RMRcp::testNotificationFlag(rm_attribute_id_t id) const {
  qn::MutexLock lk(fmu_);
  return testBit(notificationFlags_, id);
}
void RMRcp::setNotificationFlag(rm_attribute_id_t id, bool on) {
  qn::MutexLock lk(fmu_);
  setBit(notificationFlags_, id, on);
}

// Without an event sink the change is dropped, not kept for later. The sink object s lives until
// the call has returned. The true passed here marks persistent attributes; the dynamic variant
// below passes false.
void RMRcp::notifyPersistentResourceAttrsModified(const rm_attribute_value* values, std::uint32_t n) {
  if (RMEventSinkUse s = getRmcp()->useEventSink())
    s->attributesChanged(rccp_->getResourceClassName(), &handle_, true, values, n);
}
void RMRcp::notifyDynamicResourceAttrsModified(const rm_attribute_value* values, std::uint32_t n) {
  if (RMEventSinkUse s = getRmcp()->useEventSink())
    s->attributesChanged(rccp_->getResourceClassName(), &handle_, false, values, n);
}

// ---- default operations ----

void RMRcp::getAttributeValues(RMAttributeValueResponse* response, const rm_attribute_id_t* ids,
                               std::uint32_t count) {
  const moxa_rmf::RMClassDef* def = rccp_->getClassDef();
  std::vector<rm_attribute_id_t> toRead;
  for (std::uint32_t i = 0; i < count; ++i) {
    cu_error_t* e = nullptr;
    // The range test has to come first, because the next branch uses the id as an index into the
    // attribute table. With 5 persistent attributes, ids 0 to 4 pass and 5 is refused. Each bad id
    // gets its own error and the others are still read.
    if (def == nullptr || ids[i] >= def->persResAttrCount)
      e = moxa_rmf::RMPkgAttrIdInvalid(static_cast<std::int32_t>(ids[i]), rccp_->getResourceClassName());
    else if (!moxa_rmf::RMHasVariety(def->pPersResAttrs[ids[i]].varieties, getResourceVariety()))
      e = moxa_rmf::RMPkgAttrVariety(def->pPersResAttrs[ids[i]].pName, getResourceVariety());
    if (e != nullptr) {
      response->addErrorResponse(static_cast<std::int32_t>(ids[i]), e);
      cu_rel_error_1(e);
    } else {
      toRead.push_back(ids[i]);
    }
  }
  // A non-empty list also proves that def is not null, since a null definition refuses every id
  // above. The row is read once for all the ids, so they are answered from the same read.
  if (!toRead.empty()) {
    RMStoredResource row;
    cu_error_t* err = nullptr;
    try {
      if (!getRmcp()->getResourceStore(*def).readResource(*def, handle_, row))
        err = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_RSRC_HANDLE);
    } catch (...) {
      // A failed read does not end the request: the error is kept and given to each id that needs
      // the row.
      err = moxa_rmf::RMMapExceptionToError(std::current_exception());
    }
    const int handleId = moxa_rmf::RMFindPersResAttr(*def, moxa_rmf::kRMAttrResourceHandle);
    for (rm_attribute_id_t id : toRead) {
      rm_attribute_value v{};
      v.rm_attribute_id = id;
      // Tested before err, because the handle is held by this object and can be answered even when
      // the row could not be read.
      if (static_cast<int>(id) == handleId) {
        v.rm_data_type = QN_RSRC_HANDLE_PTR;
        v.rm_value.rh = const_cast<qn_resource_handle*>(&handle_);
        response->addAttributeValues(&v, 1);
      } else if (err != nullptr) {
        response->addErrorResponse(static_cast<std::int32_t>(id), err);
      } else if (const rm_attribute_value* sv = row.values.find(id)) {
        response->addAttributeValues(sv, 1);
      } else {
        // A column never written: the row's type with no data.
        v.rm_data_type = def->pPersResAttrs[id].dataType;
        v.rm_value.u64 = 0;
        response->addAttributeValues(&v, 1);
      }
    }
    cu_rel_error_1(err);
  }
  response->complete();
}

// The default accepts everything: a null entry in errors means that the value at the same index is
// good. An override receives the whole table, one entry per persistent attribute, with QN_UNKNOWN
// where nothing is to change.
void RMRcp::validateSetResourceParms(const rm_attribute_value*, cu_error_t** errors, std::uint32_t count) {
  for (std::uint32_t i = 0; errors != nullptr && i < count; ++i) errors[i] = nullptr;
}

// Values pass through validation, then chgResourceApplied, the store, and chgResourceCommitted or
// chgResourceAborted. Validation errors drop single attributes, while a failure from the apply
// step on refuses all accepted ones together.
void RMRcp::setAttributeValues(RMAttributeIdResponse* response, const rm_attribute_value* values,
                               std::uint32_t count) {
  const moxa_rmf::RMClassDef* def = rccp_->getClassDef();
  if (def == nullptr) {
    cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_NOT_SUPPORTED);
    for (std::uint32_t i = 0; i < count; ++i)
      response->addResponse(static_cast<std::int32_t>(values[i].rm_attribute_id), e);
    cu_rel_error_1(e);
    response->complete();
    return;
  }
  // One entry per persistent attribute (QN_UNKNOWN: not changed); errors
  // parallel to it.
  const std::uint32_t n = def->persResAttrCount;
  std::vector<rm_attribute_value> full(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    full[i] = rm_attribute_value{};
    full[i].rm_attribute_id = i;
    full[i].rm_data_type = QN_UNKNOWN;
  }
  // Sorted into place by id, so index and attribute id are the same from here on. When an id
  // occurs twice in the request, the later value replaces the earlier one.
  for (std::uint32_t i = 0; i < count; ++i)
    if (values[i].rm_attribute_id < n) full[values[i].rm_attribute_id] = values[i];
  std::vector<cu_error_t*> errors(n, nullptr);
  try {
    validateSetResourceParms(full.data(), errors.data(), n);
  } catch (...) {
    cu_error_t* e = moxa_rmf::RMMapExceptionToError(std::current_exception());
    for (std::uint32_t i = 0; i < n; ++i) {
      // The validator may have set some errors before it threw. They are released and replaced by
      // a duplicate of the exception's error for each changed attribute, because the loop below
      // releases every entry separately.
      cu_rel_error_1(errors[i]);
      errors[i] = full[i].rm_data_type != QN_UNKNOWN ? cu_dup_error_1(e) : nullptr;
    }
    cu_rel_error_1(e);
  }
  std::vector<rm_attribute_value> accepted;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (full[i].rm_data_type == QN_UNKNOWN) {
      // An error the validator set for an attribute that is not being changed is released and not
      // reported.
      cu_rel_error_1(errors[i]);
      continue;
    }
    if (errors[i] != nullptr) {
      response->addResponse(static_cast<std::int32_t>(i), errors[i]);
      cu_rel_error_1(errors[i]);
    } else {
      accepted.push_back(full[i]);
    }
  }
  if (!accepted.empty()) {
    const auto an = static_cast<std::uint32_t>(accepted.size());
    cu_error_t* err = nullptr;
    try {
      // The program applies the change before the store records it, so a value that the program
      // refuses by throwing is never written.
      chgResourceApplied(accepted.data(), an, nullptr);
      getRmcp()->getResourceStore(*def).changeResource(*def, handle_, accepted.data(), an);
    } catch (...) {
      err = moxa_rmf::RMMapExceptionToError(std::current_exception());
      try {
        // Reached whether the program's apply or the store write threw, so an override must cope
        // with a change that was only partly applied. A throw from the abort itself is swallowed,
        // and the client still receives the first error.
        chgResourceAborted(nullptr);
      } catch (...) {
      }
    }
    if (err != nullptr) {
      for (const auto& v : accepted) response->addResponse(static_cast<std::int32_t>(v.rm_attribute_id), err);
      cu_rel_error_1(err);
    } else {
      try {
        // The store has already accepted the change, so an exception here is only traced and does
        // not turn the request into a failure.
        chgResourceCommitted(accepted.data(), an, nullptr);
      } catch (const std::exception& e) {
        RMF_TRACE_ERROR(moxa_rmf::detail::kTpCommandFailed, "%s: chgResourceCommitted: %s",
                        rccp_->getResourceClassName(), e.what());
      }
      std::vector<rm_attribute_value> notify;
      // Only attributes with their notification bit set are announced. If 3 were changed and 1 has
      // its bit set, the event carries 1 value; with none set no event is raised.
      for (const auto& v : accepted)
        if (testNotificationFlag(v.rm_attribute_id)) notify.push_back(v);
      if (!notify.empty())
        notifyPersistentResourceAttrsModified(notify.data(), static_cast<std::uint32_t>(notify.size()));
    }
  }
  response->complete();
}

// The default knows no actions, so every action id is refused. The error is set before complete,
// which ends the answer.
void RMRcp::invokeAction(RMActionResponse* response, std::int32_t, const qn_structured_data*) {
  cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_ACTION_ID);
  response->setActionError(e);
  cu_rel_error_1(e);
  response->complete();
}

void RMRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* response,
                                                const rm_attribute_id_t* ids, std::uint32_t count) {
  const moxa_rmf::RMClassDef* def = rccp_->getClassDef();
  std::vector<rm_attribute_id_t> newly;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (def == nullptr || ids[i] >= def->persResAttrCount) {
      cu_error_t* e =
          moxa_rmf::RMPkgAttrIdInvalid(static_cast<std::int32_t>(ids[i]), rccp_->getResourceClassName());
      response->addErrorResponse(static_cast<std::int32_t>(ids[i]), e);
      cu_rel_error_1(e);
    } else if (!testNotificationFlag(ids[i])) {
      // Set before the values are read, because reportPersAttributeValues skips ids whose bit is
      // clear. An id whose bit is already on, or one repeated in the same request, is not
      // collected again and sends no second value.
      setNotificationFlag(ids[i], true);
      newly.push_back(ids[i]);
    }
  }
  if (!newly.empty()) {
    // The client receives the current values with its answer; a failed
    // read leaves the bits set and the values unsent.
    try {
      reportPersAttributeValues(newly.data(), static_cast<std::uint32_t>(newly.size()), response);
    } catch (...) {
    }
  }
  response->complete();
}

// Every id is answered: an invalid one with an error, others with null. Clearing a bit that was
// already clear counts as success.
void RMRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* response,
                                                 const rm_attribute_id_t* ids, std::uint32_t count) {
  const moxa_rmf::RMClassDef* def = rccp_->getClassDef();
  for (std::uint32_t i = 0; i < count; ++i) {
    cu_error_t* e = nullptr;
    if (def == nullptr || ids[i] >= def->persResAttrCount)
      e = moxa_rmf::RMPkgAttrIdInvalid(static_cast<std::int32_t>(ids[i]), rccp_->getResourceClassName());
    else
      setNotificationFlag(ids[i], false);
    response->addResponse(static_cast<std::int32_t>(ids[i]), e);
    cu_rel_error_1(e);
  }
  response->complete();
}

// Has two outlets: with a response the values go into the client's answer, without one they go out
// as an event. The caller completes the response, and a throwing store read passes up to it.
void RMRcp::reportPersAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                      RMAttributeValueResponse* response) {
  const moxa_rmf::RMClassDef* def = rccp_->getClassDef();
  if (def == nullptr) return;
  RMStoredResource row;
  getRmcp()->getResourceStore(*def).readResource(*def, handle_, row);
  std::vector<rm_attribute_value> out;
  std::set<rm_attribute_id_t> taken;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Skips ids out of range, ids not enabled for notification, and repeats. The set is touched
    // last, so it holds only ids that passed the first two tests.
    if (ids[i] >= def->persResAttrCount || !testNotificationFlag(ids[i]) || !taken.insert(ids[i]).second)
      continue;
    // A column without a value in the row is left out, unlike in getAttributeValues, which answers
    // it with an empty value. The copies may still point into row, so row must outlive the calls
    // below.
    if (const rm_attribute_value* v = row.values.find(ids[i])) out.push_back(*v);
  }
  if (out.empty()) return;
  if (response != nullptr)
    response->addAttributeValues(out.data(), static_cast<std::uint32_t>(out.size()));
  else
    notifyPersistentResourceAttrsModified(out.data(), static_cast<std::uint32_t>(out.size()));
}

// Runs in three steps: check each id, enter the good ones as pending under fmu_, then start them
// one by one without the lock. The response is completed by finishStart when the last pending id
// has been reported, which may be after this method has returned.
void RMRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* response, const rm_monitoring_data* data,
                                         std::uint32_t count) {
  const moxa_rmf::RMClassDef* def = rccp_->getClassDef();
  std::vector<rm_monitoring_data> ok;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = data[i].rm_attribute_id;
    cu_error_t* e = nullptr;
    if (def == nullptr || id >= def->dynResAttrCount)
      e = moxa_rmf::RMPkgAttrIdInvalid(static_cast<std::int32_t>(id), rccp_->getResourceClassName());
    else if (!moxa_rmf::RMHasVariety(def->pDynResAttrs[id].varieties, getResourceVariety()))
      e = moxa_rmf::RMPkgAttrVariety(def->pDynResAttrs[id].pName, getResourceVariety());
    if (e != nullptr) {
      response->addErrorResponse(static_cast<std::int32_t>(id), e);
      cu_rel_error_1(e);
    } else {
      ok.push_back(data[i]);
    }
  }
  {
    qn::MutexLock lk(fmu_);
    if (startResponse_ != nullptr) {
      // One start at a time per resource: a second one while the first is
      // under way is refused whole.
      cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_STATE);
      for (const auto& d : ok) response->addErrorResponse(static_cast<std::int32_t>(d.rm_attribute_id), e);
      cu_rel_error_1(e);
      ok.clear();
    } else if (!ok.empty()) {
      // All ids are entered before the first is started. With ids 3 and 5, a start of 3 that
      // completes at once must still find 5 pending; otherwise finishStart would complete the
      // response too early.
      startResponse_ = response;
      startPending_.clear();
      startDone_.clear();
      for (const auto& d : ok) {
        startPending_.push_back(d.rm_attribute_id);
        // setBit is used directly because fmu_ is already held and setMonitoringFlag would lock it
        // again. startMonitoringComplete clears the bit if the start fails.
        setBit(monitoringFlags_, d.rm_attribute_id, true);
      }
    }
  }
  // Nothing is left to start, either because each id was refused above or because the request was
  // empty, so the answer ends here.
  if (ok.empty()) {
    response->complete();
    return;
  }
  // Do not use response in this loop: a startMonitoring that reports at once may have completed it
  // during the last pass.
  for (const auto& d : ok) {
    cu_error_t* e = nullptr;
    try {
      const tarn_var_type_t vt = def->pDynResAttrs[d.rm_attribute_id].varType;
      // Counters and quantities are also handed to the class's monitor with the reporting
      // interval. The startMonitoring hook is called for every type.
      if (vt == TARN_COUNTER || vt == TARN_QUANTITY)
        rccp_->getMonitor()->startMonitoring(this, static_cast<std::int32_t>(d.rm_reporting_interval),
                                             d.rm_attribute_id, 0);
      startMonitoring(d.rm_attribute_id, d.rm_reporting_interval);
    } catch (...) {
      e = moxa_rmf::RMMapExceptionToError(std::current_exception());
    }
    if (e != nullptr) {
      // A throwing start goes through the normal completion path, so the id leaves the pending
      // list and the last one still completes the response. If the hook had already reported the
      // id, this call finds it gone and does nothing.
      startMonitoringComplete(d.rm_attribute_id, e);
      cu_rel_error_1(e);
    }
  }
}

// The default has nothing to prepare and reports success at once. An override may return first and
// report later, but it must report each id or the client's answer stays open.
void RMRcp::startMonitoring(rm_attribute_id_t id, std::uint32_t) { startMonitoringComplete(id, nullptr); }

// For a program that reports an id without a value. A successful id goes to startDone_, whose
// values finishStart asks for through reportDynAttributeValues. An id that is not pending is
// ignored, so a second report of it has no effect.
void RMRcp::startMonitoringComplete(rm_attribute_id_t id, const cu_error_t* error) {
  RMAttributeValueResponse* r = nullptr;
  {
    qn::MutexLock lk(fmu_);
    auto it = std::find(startPending_.begin(), startPending_.end(), id);
    if (startResponse_ == nullptr || it == startPending_.end()) return;
    startPending_.erase(it);
    r = startResponse_;
    if (error != nullptr) {
      setBit(monitoringFlags_, id, false);
    } else {
      startDone_.push_back(id);
    }
  }
  if (error != nullptr) r->addErrorResponse(static_cast<std::int32_t>(id), error);
  finishStart();
}

void RMRcp::startMonitoringComplete(const rm_attribute_value* value, const cu_error_t* error, int) {
  // The unsigned type selects the array overload below. A plain 1 is an int and would call this
  // same overload again without end.
  startMonitoringComplete(value, error, std::uint32_t{1});
}

// For a program that already has the values. They go straight into the answer and are not put in
// startDone_, so reportDynAttributeValues is not asked for them again.
void RMRcp::startMonitoringComplete(const rm_attribute_value* values, const cu_error_t* error,
                                    std::uint32_t count) {
  RMAttributeValueResponse* r = nullptr;
  std::vector<rm_attribute_value> given;
  {
    qn::MutexLock lk(fmu_);
    if (startResponse_ == nullptr || values == nullptr) return;
    r = startResponse_;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto it = std::find(startPending_.begin(), startPending_.end(), values[i].rm_attribute_id);
      if (it == startPending_.end()) continue;
      startPending_.erase(it);
      if (error != nullptr) {
        setBit(monitoringFlags_, values[i].rm_attribute_id, false);
      } else {
        given.push_back(values[i]);
      }
    }
  }
  for (std::uint32_t i = 0; error != nullptr && i < count; ++i)
    r->addErrorResponse(static_cast<std::int32_t>(values[i].rm_attribute_id), error);
  if (!given.empty()) r->addAttributeValues(given.data(), static_cast<std::uint32_t>(given.size()));
  finishStart();
}

// Called after each completion, but only the call that finds the pending list empty gets past the
// test. It takes the response out under the lock, so a second caller finds null and the response
// is completed once.
void RMRcp::finishStart() {
  RMAttributeValueResponse* r = nullptr;
  std::vector<rm_attribute_id_t> done;
  {
    qn::MutexLock lk(fmu_);
    if (startResponse_ == nullptr || !startPending_.empty()) return;
    r = startResponse_;
    done.swap(startDone_);
    // From here a new start request is accepted, even while the values of this one are still being
    // reported.
    startResponse_ = nullptr;
  }
  if (!done.empty()) {
    // The ids have been started, so a failed report costs the client only the first values: it is
    // traced and the response is still completed.
    try {
      reportDynAttributeValues(done.data(), static_cast<std::uint32_t>(done.size()), r);
    } catch (const std::exception& e) {
      RMF_TRACE_ERROR(moxa_rmf::detail::kTpCommandFailed, "%s: reportDynAttributeValues: %s",
                      rccp_->getResourceClassName(), e.what());
    }
  }
  r->complete();
}

// Mirrors the start: check, enter as pending, then stop outside the lock, with
// stopMonitoringComplete ending the answer. An id that is not monitored is answered as a success
// at once, so stopping twice does no harm.
void RMRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* response, const rm_attribute_id_t* ids,
                                        std::uint32_t count) {
  const moxa_rmf::RMClassDef* def = rccp_->getClassDef();
  std::vector<rm_attribute_id_t> ok;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (def == nullptr || ids[i] >= def->dynResAttrCount) {
      cu_error_t* e =
          moxa_rmf::RMPkgAttrIdInvalid(static_cast<std::int32_t>(ids[i]), rccp_->getResourceClassName());
      response->addResponse(static_cast<std::int32_t>(ids[i]), e);
      cu_rel_error_1(e);
    } else if (!testMonitoringFlag(ids[i])) {
      response->addResponse(static_cast<std::int32_t>(ids[i]), nullptr);
    } else {
      ok.push_back(ids[i]);
    }
  }
  {
    qn::MutexLock lk(fmu_);
    if (stopResponse_ != nullptr && !ok.empty()) {
      cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_STATE);
      for (auto id : ok) response->addResponse(static_cast<std::int32_t>(id), e);
      cu_rel_error_1(e);
      ok.clear();
    } else if (!ok.empty()) {
      stopResponse_ = response;
      // The whole list is stored before the first stop is called, for the same reason as in the
      // start: a stop that completes at once must not look like the last one.
      stopPending_ = ok;
    }
  }
  if (ok.empty()) {
    response->complete();
    return;
  }
  for (auto id : ok) {
    cu_error_t* e = nullptr;
    try {
      const tarn_var_type_t vt = def->pDynResAttrs[id].varType;
      if (vt == TARN_COUNTER || vt == TARN_QUANTITY) rccp_->getMonitor()->stopMonitoring(this, id);
      stopMonitoring(id);
    } catch (...) {
      e = moxa_rmf::RMMapExceptionToError(std::current_exception());
    }
    if (e != nullptr) {
      stopMonitoringComplete(id, e);
      cu_rel_error_1(e);
    }
  }
}

void RMRcp::stopMonitoring(rm_attribute_id_t id) { stopMonitoringComplete(id, nullptr); }

// A failed stop leaves the monitoring bit set, since the attribute still counts as monitored, and
// the client may ask again. Whoever removes the last pending id also takes the response, so one
// caller completes it.
void RMRcp::stopMonitoringComplete(rm_attribute_id_t id, const cu_error_t* error) {
  RMAttributeIdResponse* r = nullptr;
  bool last = false;
  {
    qn::MutexLock lk(fmu_);
    auto it = std::find(stopPending_.begin(), stopPending_.end(), id);
    if (stopResponse_ == nullptr || it == stopPending_.end()) return;
    stopPending_.erase(it);
    r = stopResponse_;
    if (error == nullptr) setBit(monitoringFlags_, id, false);
    if (stopPending_.empty()) {
      last = true;
      stopResponse_ = nullptr;
    }
  }
  r->addResponse(static_cast<std::int32_t>(id), error);
  if (last) r->complete();
}

// Reports nothing by default. A class that completes its starts by id alone must override this for
// its clients to receive first values.
void RMRcp::reportDynAttributeValues(const rm_attribute_id_t*, std::uint32_t, RMAttributeValueResponse*) {}

void RMRcp::online(RMSimpleResponse* r, const qn_resource_handle*, std::uint32_t, const qn_structured_data*) {
  answerNotSupported(r);
}
void RMRcp::offline(RMSimpleResponse* r, std::uint32_t, const qn_structured_data*) { answerNotSupported(r); }
void RMRcp::reset(RMSimpleResponse* r, const qn_structured_data*) { answerNotSupported(r); }
void RMRcp::getResourceACL(RMSimpleResponse* r) { answerNotSupported(r); }
void RMRcp::setResourceACL(RMSimpleResponse* r, const void*, std::uint32_t) { answerNotSupported(r); }
std::uint64_t RMRcp::getTargetNodeId() { return 0; }
// Empty hooks around a store change, so a derived class overrides only the steps it needs. The
// calls from setAttributeValues pass null as the structured data.
void RMRcp::chgResourceApplied(const rm_attribute_value*, std::uint32_t, const qn_structured_data*) {}
void RMRcp::chgResourceCommitted(const rm_attribute_value*, std::uint32_t, const qn_structured_data*) {}
void RMRcp::chgResourceAborted(const qn_structured_data*) {}

// ---- RMAgRcp ----

RMAgRcp::RMAgRcp(const qn_resource_handle* handle, RMRccp* rccp, std::uint64_t nodeId,
                 const qn_resource_handle* aggregateHandle, std::uint32_t resourceType, std::uint32_t flags,
                 std::uint32_t variety)
    : RMRcp(handle, rccp, variety),
      nodeId_(nodeId),
      aggregate_(aggregateHandle != nullptr ? *aggregateHandle : qn_resource_handle{}),
      resourceType_(resourceType),
      flags_(flags) {}

// Runs before the base destructor, which then answers any monitoring request still open. Here the
// critical report and the pending operation are dealt with.
RMAgRcp::~RMAgRcp() {
  // A resource that goes is no longer the node's to protect (a forced
  // removal: the class has said so already).
  getRmcp()->getCriticalReport().set(*getResourceHandle(), getRccp()->getResourceClassName(), false);
  RMSimpleResponse* pending = nullptr;
  {
    qn::MutexLock lk(fmu_);
    pending = pendingOp_;
    pendingOp_ = nullptr;
  }
  // A request still pending when its resource goes is answered, so that its
  // client is not left waiting.
  if (pending != nullptr) {
    cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_RSRC_HANDLE);
    pending->complete(e);
    cu_rel_error_1(e);
  }
}

// Both conditions are needed: a resource that is not fixed is not local, even when nodeId_ names
// this node.
bool RMAgRcp::isLocal() const {
  return cu_rsrc_is_fixed_1(getResourceHandle()) != 0 && nodeId_ == getRmcp()->getNodeId();
}

// Gives the single operation slot to the response. When online, offline or reset is already under
// way, the new response is completed here with RM_E_STATE; on false the caller must leave it
// alone.
bool RMAgRcp::beginOp(RMSimpleResponse* response) {
  {
    qn::MutexLock lk(fmu_);
    if (pendingOp_ == nullptr) {
      pendingOp_ = response;
      return true;
    }
  }
  cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_STATE);
  response->complete(e);
  cu_rel_error_1(e);
  return false;
}

bool RMAgRcp::hasPendingOp() const {
  qn::MutexLock lk(fmu_);
  return pendingOp_ != nullptr;
}

// Ends the operation that beginOp entered, whichever of the three it was. The slot is emptied
// before complete is called, so a new request can be accepted from then on. With nothing pending
// it traces and returns false.
bool RMAgRcp::opComplete(const cu_error_t* error) {
  RMSimpleResponse* r = nullptr;
  {
    qn::MutexLock lk(fmu_);
    r = pendingOp_;
    pendingOp_ = nullptr;
  }
  if (r == nullptr) {
    RMF_TRACE_ERROR(moxa_rmf::detail::kTpResponseRefused,
                    "%s: opComplete without a pending online, offline or reset",
                    getRccp()->getResourceClassName());
    return false;
  }
  return r->complete(error);
}

namespace {
// Turns an exception from the program into the operation's answer, which frees the slot. When f
// returns normally nothing is completed here: the program calls opComplete itself, then or later,
// and until it does further requests are refused.
template <class F>
void runOp(RMAgRcp* rcp, F&& f) {
  try {
    f();
  } catch (...) {
    cu_error_t* e = moxa_rmf::RMMapExceptionToError(std::current_exception());
    rcp->opComplete(e);
    cu_rel_error_1(e);
  }
}
}  // namespace

void RMAgRcp::online(RMSimpleResponse* response, const qn_resource_handle* supporters,
                     std::uint32_t supporterCount, const qn_structured_data*) {
  if (beginOp(response)) runOp(this, [&] { doOnline(supporters, supporterCount); });
}
void RMAgRcp::offline(RMSimpleResponse* response, std::uint32_t, const qn_structured_data*) {
  if (beginOp(response)) runOp(this, [&] { doOffline(); });
}
void RMAgRcp::reset(RMSimpleResponse* response, const qn_structured_data*) {
  if (beginOp(response)) runOp(this, [&] { doReset(); });
}

// The default answers through opComplete rather than on the response directly, because beginOp has
// already taken the slot and it must be freed.
void RMAgRcp::doOnline(const qn_resource_handle*, std::uint32_t) {
  cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_NOT_SUPPORTED);
  opComplete(e);
  cu_rel_error_1(e);
}
void RMAgRcp::doOffline() { doOnline(nullptr, 0); }
void RMAgRcp::doReset() { doOnline(nullptr, 0); }

void RMAgRcp::setProtectionMode(std::uint32_t mode) {
  // exchange returns the former mode, so setting the same mode again does nothing. Otherwise the
  // current state is passed as the old one, which tells noteCritical that only the mode changed.
  if (protectionMode_.exchange(mode) == mode) return;
  noteCritical(getOpState());
}

void RMAgRcp::noteCritical(tarn_opstate_t old) {
  const tarn_opstate_t now = getOpState();
  // A resource counts only while its protection mode is critical and its state is one of the
  // critical online states; losing either takes it out.
  const bool on = isCritical() && RMIsCriticalOnlineState(static_cast<std::uint32_t>(now));
  // A false return ends the work here, and the class is then not told of any change.
  if (!getRmcp()->getCriticalReport().set(*getResourceHandle(), getRccp()->getResourceClassName(), on))
    return;
  auto* ag = dynamic_cast<RMAgRccp*>(getRccp());
  if (ag == nullptr) return;
  // A change of the protection mode alone (the state as it was) counts the
  // resource in from offline, or out to offline.
  if (old == now)
    ag->critRsrcChangedState(on ? TARN_OPSTATE_OFFLINE : static_cast<int>(now),
                             on ? static_cast<int>(now) : TARN_OPSTATE_OFFLINE);
  else
    ag->critRsrcChangedState(static_cast<int>(old), static_cast<int>(now));
}

// Stores the state, updates the critical count, then raises an event. Setting the state it already
// has does none of this. A class without a definition or dynamic attributes still gets the
// critical count but sends no event.
void RMAgRcp::setOpState(tarn_opstate_t state) {
  const tarn_opstate_t old = opState_.exchange(state);
  if (old == state) return;
  noteCritical(old);
  const moxa_rmf::RMClassDef* def = getRccp()->getClassDef();
  if (def == nullptr || def->pDynResAttrs == nullptr) return;
  for (std::uint32_t id = 0; id < def->dynResAttrCount; ++id) {
    // The attribute is found by name because its id, the row number in the table, can differ
    // between classes. The null test guards strcmp, and the search ends at the first match.
    if (def->pDynResAttrs[id].pName == nullptr ||
        std::strcmp(def->pDynResAttrs[id].pName, qn::attr::kOpState) != 0)
      continue;
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = static_cast<std::uint32_t>(state);
    notifyDynamicResourceAttrsModified(&v, 1);
    return;
  }
}

}  // namespace moxa_rmf2v
