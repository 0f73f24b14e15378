// Class control points: the list of resource control points and the
// default operations.
#include "moxa_rmf/RMRccp.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMMonitor.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMResourceStore.h"
#include "moxa_rmf/RMRmcp.h"
#include "rm_trace.h"

namespace moxa_rmf2v {
namespace {

using moxa_rmf::RMClassDef;

// Keeps the resource control points of one class in a map keyed by handle, and supplies default
// answers to requests on the class and its resources. Requests come with a response object that
// collects answers or errors per item and is then completed or failed. Changes run through an
// applied hook, the store, and a committed or aborted hook, and then reach the event sink. mu_
// guards the map, the flag bits and the count of removals in progress; it is released before
// hooks, store and monitor are called. Reservations keep a control point alive outside that lock.
void answerAll(RMAttributeIdResponse* r, const rm_attribute_id_t* ids, std::uint32_t n, const cu_error_t* e) {
  for (std::uint32_t i = 0; i < n; ++i) r->addResponse(static_cast<std::int32_t>(ids[i]), e);
}

// Rounds up to whole bytes and adds one: 0 rows give 1 byte, 8 rows give 2 and 9 rows give 3. The
// array is therefore not empty even for a class without such attributes, but its size is looser
// than the row count, so callers compare ids with the row count themselves.
std::vector<std::uint8_t> bits(std::uint32_t rows) {
  return std::vector<std::uint8_t>((rows + 7) / 8 + 1, 0);
}

}  // namespace

// A missing definition or class name becomes an empty name. rmcp must not be null, since init()
// uses it at once.
RMRccp::RMRccp(const RMClassDef* classDef, RMRmcp* rmcp, std::uint32_t flags)
    : classDef_(classDef),
      rmcp_(rmcp),
      className_(classDef != nullptr && classDef->pClassName != nullptr ? classDef->pClassName : ""),
      objectType_(0),
      flags_(flags) {
  init();
}

// Here the name comes separately, so classDef may be null; the operations that need a definition
// then answer with an error or do nothing.
RMRccp::RMRccp(const char* className, rm_object_type objectType, RMRmcp* rmcp, const RMClassDef* classDef)
    : classDef_(classDef),
      rmcp_(rmcp),
      className_(className != nullptr ? className : ""),
      objectType_(objectType),
      flags_(0) {
  init();
}

// Registration comes last, when class id, flag bits and monitor are in place for whatever the
// registration makes reachable.
void RMRccp::init() {
  classId_ = rmcp_->getClassId(className_.c_str());
  {
    qn::MutexLock lk(mu_);
    const std::uint32_t dyn = classDef_ != nullptr ? classDef_->dynClassAttrCount : 0;
    const std::uint32_t pers = classDef_ != nullptr ? classDef_->persClassAttrCount : 0;
    monitoringFlags_ = bits(dyn);
    notificationFlags_ = bits(pers);
  }
  monitor_ = new RMMonitor();
  ownMonitor_ = true;
  rmcp_->registerRccp(this);
}

// Unregisters first, then empties the list, then waits for removals that are still under way, and
// frees the monitor last because the loop still needs it.
RMRccp::~RMRccp() {
  rmcp_->unregisterRccp(this);
  // The resource control points go with their class.
  for (;;) {
    RMRcp* rcp = nullptr;
    {
      qn::MutexLock lk(mu_);
      if (rcps_.empty()) break;
      rcp = rcps_.begin()->second;
      while (rcp->getReserveCount() > 0) lk.wait(reservedCv_);
      rcps_.erase(rcps_.begin());
    }
    // A sampling holds a bare pointer to the control point. stopAll waits for a sample that is
    // running on the monitor's thread, so none can touch the object after the delete.
    if (monitor_ != nullptr) monitor_->stopAll(rcp);
    rcp->deleted_.store(true);
    delete rcp;
  }
  {
    // Control points taken out by deleteRcp are no longer in the list, so the loop above did not
    // see them. destroyRemoved counts them down once their last reservation is gone.
    qn::MutexLock lk(mu_);
    while (removing_ > 0) lk.wait(reservedCv_);
  }
  if (ownMonitor_) delete monitor_;
}

RMResourceStore& RMRccp::store() {
  return classDef_ != nullptr ? rmcp_->getResourceStore(*classDef_) : rmcp_->getResourceStore();
}

// ---- the list ----

void RMRccp::enterRcp(RMRcp* rcp) {
  qn::MutexLock lk(mu_);
  // An entry already under this handle is overwritten, and the control point it named is not
  // destroyed here.
  rcps_[*rcp->getResourceHandle()] = rcp;
}

void RMRccp::leaveRcp(RMRcp* rcp) {
  qn::MutexLock lk(mu_);
  auto it = rcps_.find(*rcp->getResourceHandle());
  // The pointer is compared too, so a control point that has been replaced under its handle does
  // not remove its successor.
  if (it != rcps_.end() && it->second == rcp) rcps_.erase(it);
}

void RMRccp::addRcp(RMRcp* rcp) {
  if (rcp != nullptr) enterRcp(rcp);
}
void RMRccp::removeRcp(RMRcp* rcp) {
  if (rcp != nullptr) leaveRcp(rcp);
}

// The result carries no reservation, so nothing here keeps it alive once the lock is released.
// Code that goes on using the control point should take it from findAndReserveRcp.
RMRcp* RMRccp::findRcpByHandle(const qn_resource_handle* handle) {
  if (handle == nullptr) return nullptr;
  qn::MutexLock lk(mu_);
  auto it = rcps_.find(*handle);
  return it != rcps_.end() ? it->second : nullptr;
}

// The reservation is made while mu_ is held. deleteRcp needs the same lock to unlist a control
// point, so it cannot come between the lookup and the reservation. The caller owes one
// unreserve().
RMRcp* RMRccp::findAndReserveRcp(const qn_resource_handle* handle) {
  if (handle == nullptr) return nullptr;
  qn::MutexLock lk(mu_);
  auto it = rcps_.find(*handle);
  if (it == rcps_.end()) return nullptr;
  it->second->reserve();
  return it->second;
}

// Only handles are copied under the lock, and each is looked up and reserved again before its
// turn. The callback thus runs without mu_ and may itself add or delete resources: one removed
// meanwhile is skipped, one added after the copy is not visited. A return of 0 ends the walk.
void RMRccp::enumerateRcps(int (*cb)(RMRcp*, void*), void* arg) {
  if (cb == nullptr) return;
  std::vector<qn_resource_handle> handles;
  {
    qn::MutexLock lk(mu_);
    for (const auto& [h, r] : rcps_) handles.push_back(h);
  }
  for (const auto& h : handles) {
    RMRcp* rcp = findAndReserveRcp(&h);
    if (rcp == nullptr) continue;
    int go = cb(rcp, arg);
    // Released before the result is tested, so that an early end does not leave a reservation
    // behind.
    rcp->unreserve();
    if (go == 0) return;
  }
}

// A snapshot of bare pointers without reservations; the caller must know by other means that they
// stay alive.
std::vector<RMRcp*> RMRccp::getRcps() {
  qn::MutexLock lk(mu_);
  std::vector<RMRcp*> out;
  for (const auto& [h, r] : rcps_) out.push_back(r);
  return out;
}

std::size_t RMRccp::getRcpCount() {
  qn::MutexLock lk(mu_);
  return rcps_.size();
}

void RMRccp::bindRCP(RMRcp*) {}
void RMRccp::unbindRCP(RMRcp*) {}

RMRcp* RMRccp::makeRcp(const qn_resource_handle* handle, const rm_attribute_value* values,
                       std::uint32_t count, cu_error_t** error) {
  *error = nullptr;
  // Only the attributes the class asks for reach createRCP.
  std::vector<rm_attribute_value> given;
  // The mask has one bit per attribute id. Without a definition or a mask, every value is passed
  // on.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (classDef_ == nullptr || classDef_->pReqdRcpAttrs == nullptr ||
        moxa_rmf::RMTestBit(classDef_->pReqdRcpAttrs, values[i].rm_attribute_id))
      given.push_back(values[i]);
  }
  RMRcp* rcp = nullptr;
  try {
    rcp = createRCP(handle, given.data(), static_cast<std::uint32_t>(given.size()));
  } catch (...) {
    *error = moxa_rmf::RMMapExceptionToError(std::current_exception());
    return nullptr;
  }
  // This is also where a class ends up that does not override the values form of createRCP,
  // because the default returns null.
  if (rcp == nullptr) {
    *error = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_FAILED, "createRCP");
    return nullptr;
  }
  // Entered only now, whole, under its own handle.
  if (findRcpByHandle(rcp->getResourceHandle()) != rcp) enterRcp(rcp);
  // The hook runs after the control point is listed and without mu_ held, so it can look the
  // control point up by handle.
  bindRCP(rcp);
  return rcp;
}

// Handles already in the list are passed over, so a repeated call makes only what is absent. With
// 5 stored rows, 2 of them listed and 1 whose creation fails, the result is 2. A failing row is
// traced and the loop goes on; an unreadable store gives 0.
int RMRccp::createRCPs() {
  if (classDef_ == nullptr) return 0;
  std::vector<RMStoredResource> rows;
  try {
    rows = store().loadResources(*classDef_);
  } catch (const std::exception& e) {
    RMF_TRACE_ERROR(moxa_rmf::detail::kTpCommandFailed, "%s: stored resources cannot be read: %s",
                    className_.c_str(), e.what());
    return 0;
  }
  int made = 0;
  for (const auto& row : rows) {
    if (findRcpByHandle(&row.handle) != nullptr) continue;
    cu_error_t* err = nullptr;
    if (makeRcp(&row.handle, row.values.data(), row.values.count(), &err) != nullptr) {
      ++made;
    } else {
      char* text = nullptr;
      cu_get_errmsg_1(err, &text);
      RMF_TRACE_ERROR(moxa_rmf::detail::kTpCommandFailed, "%s: createRCP of a stored resource: %s",
                      className_.c_str(), text != nullptr ? text : "");
      cu_rel_errmsg_1(text);
    }
    cu_rel_error_1(err);
  }
  return made;
}

RMRcp* RMRccp::createRcpForCommitted(const qn_resource_handle* handle, const rm_attribute_value* values,
                                     std::uint32_t count) {
  // A control point that exists already is returned as it is, so a repeated call for one commit
  // makes no second one. The error is dropped below, which leaves null as the only sign of
  // failure.
  if (RMRcp* r = findRcpByHandle(handle)) return r;
  cu_error_t* err = nullptr;
  RMRcp* r = makeRcp(handle, values, count, &err);
  cu_rel_error_1(err);
  return r;
}

// Returns false when the handle is not listed, which is also what the later of two competing calls
// gets.
bool RMRccp::deleteRcp(const qn_resource_handle* handle) {
  if (handle == nullptr) return false;
  RMRcp* rcp = nullptr;
  {
    qn::MutexLock lk(mu_);
    auto it = rcps_.find(*handle);
    if (it == rcps_.end()) return false;
    rcp = it->second;
    // Unlisting, marking, counting and reserving happen under one hold of mu_. New lookups fail
    // from here on, earlier reservations stay valid, and the count keeps the destructor of this
    // class from finishing too early.
    rcps_.erase(it);
    rcp->deleted_.store(true);
    ++removing_;
    // This call's own reservation keeps the control point while it is
    // unbound; whoever lets go of the last one destroys it.
    rcp->reserve();
  }
  // Sampling ends before the unbinding, while the reservation above still holds the object.
  if (monitor_ != nullptr) monitor_->stopAll(rcp);
  unbindRCP(rcp);
  // This may have been the last reservation, so rcp must not be used after it.
  rcp->unreserve();
  return true;
}

// The count falls only after the control point has been dealt with, because the waiting destructor
// goes on to free the monitor as soon as it reads 0.
void RMRccp::destroyRemoved(RMRcp* rcp) {
  rcp->deleteRcp();
  qn::MutexLock lk(mu_);
  --removing_;
  reservedCv_.notify_all();
}

int RMRccp::makeResourceHandles(std::uint32_t nodeNumber, std::uint32_t flags, std::uint32_t count,
                                qn_resource_handle* handles) {
  return rmcp_->makeResourceHandles(classId_, nodeNumber, flags, count, handles);
}

qn_resource_handle RMRccp::makeResourceHandles(std::uint32_t nodeNumber, std::uint32_t flags,
                                               std::uint32_t count) {
  // A count of 0 is treated as 1 so that hs[0] exists. With a count of 3, three handles are
  // requested and the first is returned; if the request fails the result is a zeroed handle.
  std::vector<qn_resource_handle> hs(count == 0 ? 1 : count);
  qn_resource_handle h{};
  if (rmcp_->makeResourceHandles(classId_, nodeNumber, flags, static_cast<std::uint32_t>(hs.size()),
                                 hs.data()) == 0)
    h = hs[0];
  return h;
}

// Reads the stored row and does not ask a control point. The value is duplicated because the row
// ends with this call, so the caller has to free it with RMFreeValue. False covers missing
// arguments, no such resource, an attribute absent from the row and a failed copy.
bool RMRccp::getAttributeValue(const qn_resource_handle* handle, rm_attribute_id_t id, qn_data_type_t* type,
                               qn_value_t* value) {
  if (classDef_ == nullptr || handle == nullptr || type == nullptr || value == nullptr) return false;
  RMStoredResource row;
  if (!store().readResource(*classDef_, *handle, row)) return false;
  const rm_attribute_value* v = row.values.find(id);
  if (v == nullptr) return false;
  if (RMDupValue(v->rm_data_type, &v->rm_value, value) != 0) return false;
  *type = v->rm_data_type;
  return true;
}

// ---- flags and notifications ----

bool RMRccp::testMonitoringFlag(rm_attribute_id_t id) const {
  qn::MutexLock lk(mu_);
  // Id 11 lives in byte 1. An id beyond the array reads as off, and the setter below ignores it.
  return id / 8 < monitoringFlags_.size() && moxa_rmf::RMTestBit(monitoringFlags_.data(), id);
}
void RMRccp::setMonitoringFlag(rm_attribute_id_t id, bool on) {
  qn::MutexLock lk(mu_);
  if (id / 8 >= monitoringFlags_.size()) return;
  on ? moxa_rmf::RMSetBit(monitoringFlags_.data(), id) : moxa_rmf::RMClearBit(monitoringFlags_.data(), id);
}
bool RMRccp::testNotificationFlag(rm_attribute_id_t id) const {
  qn::MutexLock lk(mu_);
  return id / 8 < notificationFlags_.size() && moxa_rmf::RMTestBit(notificationFlags_.data(), id);
}
void RMRccp::setNotificationFlag(rm_attribute_id_t id, bool on) {
  qn::MutexLock lk(mu_);
  if (id / 8 >= notificationFlags_.size()) return;
  on ? moxa_rmf::RMSetBit(notificationFlags_.data(), id)
     : moxa_rmf::RMClearBit(notificationFlags_.data(), id);
}

void RMRccp::notifyPersistentClassAttrsModified(const rm_attribute_value* values, std::uint32_t n) {
  // With no event sink in place the change goes unreported. The null handle marks the values as
  // belonging to the class and not to a resource, and the flag after it separates persistent from
  // dynamic attributes.
  if (RMEventSinkUse s = rmcp_->useEventSink())
    s->attributesChanged(className_.c_str(), nullptr, true, values, n);
}
void RMRccp::notifyDynamicClassAttrsModified(const rm_attribute_value* values, std::uint32_t n) {
  if (RMEventSinkUse s = rmcp_->useEventSink())
    s->attributesChanged(className_.c_str(), nullptr, false, values, n);
}

// A lock of its own beside mu_, so its holder can still call the list and flag methods. Each lock
// needs its unlock.
void RMRccp::lockRccp() { classLock_.lock(); }
void RMRccp::unlockRccp() { classLock_.unlock(); }

// ---- default virtual operations ----

moxa_rmf::RMCachedTable* RMRccp::getClassTable() { return nullptr; }
moxa_rmf::RMCachedTable* RMRccp::getResourceTable() { return nullptr; }
RMMonitor* RMRccp::getMonitor() { return monitor_; }

// Rebuilds a control point from its stored row. Unlike makeRcp, it passes the whole row without
// the class's attribute mask and does not call bindRCP.
RMRcp* RMRccp::createRCP(const qn_resource_handle* handle, cu_error_t** error) {
  if (error != nullptr) *error = nullptr;
  RMStoredResource row;
  if (classDef_ == nullptr || handle == nullptr || !store().readResource(*classDef_, *handle, row)) {
    if (error != nullptr) *error = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_RSRC_HANDLE);
    return nullptr;
  }
  RMRcp* rcp = createRCP(handle, row.values.data(), row.values.count());
  if (rcp != nullptr && findRcpByHandle(rcp->getResourceHandle()) != rcp) enterRcp(rcp);
  return rcp;
}

RMRcp* RMRccp::createRCP(const qn_resource_handle*, const rm_attribute_value*, std::uint32_t) {
  return nullptr;
}

void RMRccp::enumerateResources(RMEnumResourcesResponse* response) {
  std::vector<qn_resource_handle> handles;
  {
    // The handles are copied so that the response is called without mu_ held.
    qn::MutexLock lk(mu_);
    for (const auto& [h, r] : rcps_) handles.push_back(h);
  }
  response->addResourceHandles(handles.data(), static_cast<std::uint32_t>(handles.size()));
  response->complete();
}

void RMRccp::enumerateSelectResources(RMEnumResourcesResponse* response, const char* selection) {
  if (classDef_ == nullptr) {
    cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_NOT_SUPPORTED);
    response->fail(e);
    cu_rel_error_1(e);
    return;
  }
  try {
    // The store evaluates the selection against its rows, so the answer can include a resource
    // that has no control point here, which enumerateResources would leave out.
    auto handles = store().selectResources(*classDef_, selection);
    response->addResourceHandles(handles.data(), static_cast<std::uint32_t>(handles.size()));
    response->complete();
  } catch (...) {
    cu_error_t* e = moxa_rmf::RMMapExceptionToError(std::current_exception());
    response->fail(e);
    cu_rel_error_1(e);
  }
}

void RMRccp::validateResourceHandles(RMValidateResourceHandlesResponse* response,
                                     const qn_resource_handle* handles, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // Valid means that a control point is listed; the store is not asked. Each handle gets its own
    // answer, so an unknown one does not spoil the rest.
    if (findRcpByHandle(&handles[i]) != nullptr) {
      response->addHandleResponse(&handles[i], nullptr);
    } else {
      cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_RSRC_HANDLE);
      response->addHandleResponse(&handles[i], e);
      cu_rel_error_1(e);
    }
  }
  response->complete();
}

void RMRccp::validateDefineParms(const rm_attribute_value*, std::uint32_t, const qn_structured_data*,
                                 cu_error_t** error) {
  if (error != nullptr) *error = nullptr;
}

// Checks the values, completes the row, obtains a handle, stores the row and only then makes the
// control point and reports the event. A failure up to the store ends the request through
// failWith; after it the resource exists, so later trouble is only traced or sent as a warning.
void RMRccp::defineResource(RMDefineResourceResponse* response, const rm_attribute_value* values,
                            std::uint32_t count, const qn_structured_data* options) {
  // Takes over the error: it is released here, so e must not be used after the call.
  auto failWith = [&](cu_error_t* e) {
    response->fail(e);
    cu_rel_error_1(e);
  };
  if (classDef_ == nullptr) return failWith(moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_NOT_SUPPORTED));
  const RMClassDef& def = *classDef_;

  // One entry per persistent attribute for the class's own check.
  std::vector<rm_attribute_value> full(def.persResAttrCount);
  // The index equals the attribute id, and QN_UNKNOWN marks what the client left out. With 4
  // attributes and ids 1 and 3 given, entries 0 and 2 stay unknown.
  for (std::uint32_t i = 0; i < def.persResAttrCount; ++i) {
    full[i] = rm_attribute_value{};
    full[i].rm_attribute_id = i;
    full[i].rm_data_type = QN_UNKNOWN;
  }
  // Ids beyond the table are left out of the array, and when an id is given twice the later value
  // stands.
  for (std::uint32_t i = 0; i < count; ++i)
    if (values[i].rm_attribute_id < def.persResAttrCount) full[values[i].rm_attribute_id] = values[i];
  cu_error_t* err = nullptr;
  try {
    validateDefineParms(full.data(), def.persResAttrCount, options, &err);
  } catch (...) {
    // The check may have set an error before it threw; that one is released so that the
    // exception's error can take its place.
    cu_rel_error_1(err);
    err = moxa_rmf::RMMapExceptionToError(std::current_exception());
  }
  if (err != nullptr) return failWith(err);

  // The stored row: the given values, the handle, the variety and the
  // defaults of the attributes not given.
  const int handleId = moxa_rmf::RMFindPersResAttr(def, moxa_rmf::kRMAttrResourceHandle);
  // A negative index means that the class has no such attribute, which is why each use below tests
  // for >= 0.
  const int varietyId = moxa_rmf::RMFindPersResAttr(def, moxa_rmf::kRMAttrVariety);
  const int typeId = moxa_rmf::RMFindPersResAttr(def, kRMAttrResourceType);
  const int nodesId = moxa_rmf::RMFindPersResAttr(def, kRMAttrNodeIDs);
  RMValueList row(values, count);

  // A resource of type 0 (fixed) lives on one node: the first of its
  // NodeIDs, or this one.
  std::uint32_t flags = 0, nodeNumber = 0;
  if (typeId >= 0) {
    const rm_attribute_value* t = row.find(static_cast<rm_attribute_id_t>(typeId));
    std::uint32_t type = t != nullptr ? t->rm_value.u32 : 0;
    qn_data_type_t dt;
    qn_value_t dv{};
    // The type comes from the client's value, else from the class default, else it stays 0. The
    // number is copied out before the default's storage is freed.
    if (t == nullptr && moxa_rmf::RMDefaultValue(def.pPersResAttrs[typeId], &dt, &dv)) {
      type = dv.u32;
      RMFreeValue(dt, &dv);
    }
    if (type == RM_RESOURCE_FIXED) {
      flags = RM_HANDLE_FIXED;
      const rm_attribute_value* n =
          nodesId >= 0 ? row.find(static_cast<rm_attribute_id_t>(nodesId)) : nullptr;
      // The union is read as an array only after the type, the pointer and the element count have
      // been checked. Otherwise nodeNumber stays 0.
      if (n != nullptr && n->rm_data_type == QN_UINT64_ARRAY && n->rm_value.array != nullptr &&
          n->rm_value.array->element_count > 0) {
        nodeNumber = rmcp_->getNodeNumber(n->rm_value.array->elements[0].u64);
        // 0 means that the node is not known. Left alone, it would be taken for the local node.
        if (nodeNumber == 0) {
          cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_INVALID_VALUE);
          // Must come before failWith, which releases e.
          response->addAttributeError(nodesId, e);
          return failWith(e);
        }
      }
    }
  }
  qn_resource_handle handle{};
  if (makeResourceHandles(nodeNumber, flags, 1, &handle) != 0)
    return failWith(moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_FAILED, "makeResourceHandles"));

  try {
    if (handleId >= 0) {
      rm_attribute_value hv{};
      hv.rm_attribute_id = static_cast<rm_attribute_id_t>(handleId);
      hv.rm_data_type = QN_RSRC_HANDLE_PTR;
      hv.rm_value.rh = &handle;
      row.add(hv, true);
    }
    // A variety given by the client is kept; only a missing one is filled in from the class.
    if (varietyId >= 0 && row.find(static_cast<rm_attribute_id_t>(varietyId)) == nullptr) {
      rm_attribute_value vv{};
      vv.rm_attribute_id = static_cast<rm_attribute_id_t>(varietyId);
      vv.rm_data_type = QN_UINT32;
      vv.rm_value.u32 = moxa_rmf::RMDefaultVariety(def);
      row.add(vv, true);
    }
    // Fills the remaining gaps. An attribute without a default stays absent from the row. The
    // default's storage goes to the row through adopt, so it is not freed here, unlike the type
    // default above.
    for (std::uint32_t id = 0; id < def.persResAttrCount; ++id) {
      if (row.find(id) != nullptr) continue;
      rm_attribute_value dv{};
      dv.rm_attribute_id = id;
      if (moxa_rmf::RMDefaultValue(def.pPersResAttrs[id], &dv.rm_data_type, &dv.rm_value)) row.adopt(dv);
    }
  } catch (...) {
    return failWith(moxa_rmf::RMMapExceptionToError(std::current_exception()));
  }

  // The hook sees the values as the client gave them, without the defaults added to row. If it
  // throws, nothing has been stored yet and the aborted hook is not called.
  try {
    newResourceApplied(&handle, values, count, options);
  } catch (...) {
    return failWith(moxa_rmf::RMMapExceptionToError(std::current_exception()));
  }
  try {
    store().addResource(def, handle, row.data(), row.count());
  } catch (...) {
    err = moxa_rmf::RMMapExceptionToError(std::current_exception());
    // An exception from the abort hook is swallowed so that the client still gets the store's
    // error.
    try {
      newResourceAborted(&handle, options);
    } catch (...) {
    }
    return failWith(err);
  }
  // The row is stored by now, so a failing hook is traced and cannot undo the definition.
  try {
    newResourceCommitted(&handle, values, count, options);
  } catch (const std::exception& e) {
    RMF_TRACE_ERROR(moxa_rmf::detail::kTpCommandFailed, "%s: newResourceCommitted: %s", className_.c_str(),
                    e.what());
  }
  cu_error_t* warning = nullptr;
  // The commit may already have led to a control point through createRcpForCommitted; the lookup
  // avoids a second one.
  if (findRcpByHandle(&handle) == nullptr) makeRcp(&handle, row.data(), row.count(), &warning);
  // A fixed resource of another node (a constituent made here for it) is
  // published by that node, its owner, when the commit reaches it: the
  // control point here knows it only as not on this node, and would answer
  // the registrations that reach every node with that beside the owner.
  const bool othersFixed =
      cu_rsrc_is_fixed_1(&handle) != 0 && cu_get_resource_node_id_1(&handle) != rmcp_->getNodeId();
  if (RMEventSinkUse s = rmcp_->useEventSink(); s && !othersFixed)
    s->resourceDefined(className_.c_str(), handle);
  // The resource is defined even when its control point could not be made
  // (it is made again at the next start); the client hears why.
  response->addResourceHandle(&handle, warning);
  cu_rel_error_1(warning);
  response->complete();
}

void RMRccp::undefineResources(RMUndefineResourcesResponse* response, const qn_resource_handle* handles,
                               std::uint32_t count, const qn_structured_data* options) {
  // Each handle goes through its own sequence and gets its own answer, so with 3 handles and the
  // second unknown, the first and third are still removed.
  for (std::uint32_t i = 0; i < count; ++i) {
    const qn_resource_handle* h = &handles[i];
    cu_error_t* err = nullptr;
    if (findRcpByHandle(h) == nullptr) {
      err = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_RSRC_HANDLE);
    } else {
      try {
        // The store is changed before the control point is touched: if the hook or the delete
        // throws, the resource stays listed and usable.
        delResourceApplied(h, options);
        if (classDef_ != nullptr) store().deleteResource(*classDef_, *h);
      } catch (...) {
        err = moxa_rmf::RMMapExceptionToError(std::current_exception());
        try {
          // Unlike in defineResource, this also runs when the applied hook itself threw, so an
          // override must cope with a removal that never got as far as the store.
          delResourceAborted(h, options);
        } catch (...) {
        }
      }
      if (err == nullptr) {
        try {
          delResourceCommitted(h, options);
        } catch (const std::exception& e) {
          RMF_TRACE_ERROR(moxa_rmf::detail::kTpCommandFailed, "%s: delResourceCommitted: %s",
                          className_.c_str(), e.what());
        }
        // Comes after the committed hook, which can therefore still find the control point by its
        // handle.
        deleteRcp(h);
        if (RMEventSinkUse s = rmcp_->useEventSink()) s->resourceUndefined(className_.c_str(), *h);
      }
    }
    response->addHandleResponse(h, err);
    cu_rel_error_1(err);
  }
  response->complete();
}

void RMRccp::refreshConfig(RMSimpleResponse* response) { response->complete(nullptr); }

// The class row is read once for all ids. Each id is then answered from the row, else from the
// attribute's default, else with a zero value.
void RMRccp::getClassAttributeValues(RMAttributeValueResponse* response, const rm_attribute_id_t* ids,
                                     std::uint32_t count) {
  RMValueList row;
  bool readOk = true;
  cu_error_t* readErr = nullptr;
  if (classDef_ != nullptr) {
    try {
      row = store().readClass(*classDef_);
    } catch (...) {
      readOk = false;
      readErr = moxa_rmf::RMMapExceptionToError(std::current_exception());
    }
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = ids[i];
    // Tested before the read result, so an invalid id is reported as such even when the store
    // could not be read.
    if (classDef_ == nullptr || id >= classDef_->persClassAttrCount) {
      cu_error_t* e = moxa_rmf::RMPkgAttrIdInvalid(static_cast<std::int32_t>(id), className_.c_str());
      response->addErrorResponse(static_cast<std::int32_t>(id), e);
      cu_rel_error_1(e);
      continue;
    }
    if (!readOk) {
      // One error object serves all the ids and is released once after the loop, not here.
      response->addErrorResponse(static_cast<std::int32_t>(id), readErr);
      continue;
    }
    if (const rm_attribute_value* v = row.find(id)) {
      response->addAttributeValues(v, 1);
      continue;
    }
    rm_attribute_value dv{};
    dv.rm_attribute_id = id;
    if (moxa_rmf::RMDefaultValue(classDef_->pPersClassAttrs[id], &dv.rm_data_type, &dv.rm_value)) {
      response->addAttributeValues(&dv, 1);
      // The default belongs to this code, unlike a value found in row, and is freed after it has
      // been answered.
      RMFreeValue(dv.rm_data_type, &dv.rm_value);
    } else {
      // Never written and no default: a zero value of the row's type.
      dv.rm_data_type = classDef_->pPersClassAttrs[id].dataType;
      dv.rm_value.u64 = 0;
      response->addAttributeValues(&dv, 1);
    }
  }
  cu_rel_error_1(readErr);
  response->complete();
}

void RMRccp::validateSetClassParms(const rm_attribute_value*, cu_error_t** errors, std::uint32_t count) {
  // A null entry means accepted, so by default the class takes every value. errors itself may be
  // null.
  for (std::uint32_t i = 0; errors != nullptr && i < count; ++i) errors[i] = nullptr;
}

// Rejected values are answered one by one, while the accepted ones go to the store together: with
// 3 values and 1 rejected, one change with 2 values is made, and it succeeds or fails as a whole.
void RMRccp::setClassAttributeValues(RMAttributeIdResponse* response, const rm_attribute_value* values,
                                     std::uint32_t count) {
  std::vector<cu_error_t*> errors(count, nullptr);
  try {
    validateSetClassParms(values, errors.data(), count);
  } catch (...) {
    cu_error_t* e = moxa_rmf::RMMapExceptionToError(std::current_exception());
    // A check that throws rejects every value. Each slot gets a copy of its own because the loop
    // below releases the slots one by one; what the check had already put there is released first.
    for (auto& x : errors) {
      cu_rel_error_1(x);
      x = cu_dup_error_1(e);
    }
    cu_rel_error_1(e);
  }
  std::vector<rm_attribute_value> accepted;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (errors[i] != nullptr) {
      response->addResponse(static_cast<std::int32_t>(values[i].rm_attribute_id), errors[i]);
      cu_rel_error_1(errors[i]);
    } else {
      accepted.push_back(values[i]);
    }
  }
  if (!accepted.empty() && classDef_ != nullptr) {
    const auto n = static_cast<std::uint32_t>(accepted.size());
    cu_error_t* err = nullptr;
    try {
      chgClassApplied(accepted.data(), n, nullptr);
      store().changeClass(*classDef_, accepted.data(), n);
    } catch (...) {
      err = moxa_rmf::RMMapExceptionToError(std::current_exception());
      try {
        chgClassAborted(nullptr);
      } catch (...) {
      }
    }
    if (err != nullptr) {
      // The change failed as a whole, so each accepted attribute gets the same error, released
      // once afterwards.
      for (const auto& v : accepted) response->addResponse(static_cast<std::int32_t>(v.rm_attribute_id), err);
      cu_rel_error_1(err);
    } else {
      try {
        chgClassCommitted(accepted.data(), n, nullptr);
      } catch (const std::exception& e) {
        RMF_TRACE_ERROR(moxa_rmf::detail::kTpCommandFailed, "%s: chgClassCommitted: %s", className_.c_str(),
                        e.what());
      }
      std::vector<rm_attribute_value> notify;
      // Only attributes with notification switched on are reported, and no event is sent when none
      // is.
      for (const auto& v : accepted)
        if (testNotificationFlag(v.rm_attribute_id)) notify.push_back(v);
      if (!notify.empty())
        notifyPersistentClassAttrsModified(notify.data(), static_cast<std::uint32_t>(notify.size()));
    }
  }
  response->complete();
}

// The base class knows no actions, so any id is answered as an invalid action.
void RMRccp::invokeClassAction(RMActionResponse* response, std::int32_t, const qn_structured_data*) {
  cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_ACTION_ID);
  response->setActionError(e);
  cu_rel_error_1(e);
  response->complete();
}

void RMRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* response,
                                              const rm_attribute_id_t* ids, std::uint32_t count) {
  std::vector<rm_attribute_id_t> newly;
  // Only ids whose bit was off are collected. For {2, 2, 5} with 5 already on, the first 2 sets
  // its bit, the second finds it set, and just one value is reported.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (classDef_ == nullptr || ids[i] >= classDef_->persClassAttrCount) {
      cu_error_t* e = moxa_rmf::RMPkgAttrIdInvalid(static_cast<std::int32_t>(ids[i]), className_.c_str());
      response->addErrorResponse(static_cast<std::int32_t>(ids[i]), e);
      cu_rel_error_1(e);
    } else if (!testNotificationFlag(ids[i])) {
      // Must be set before the report below, which leaves out attributes whose bit is off.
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

void RMRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* response, const rm_attribute_id_t* ids,
                                               std::uint32_t count) {
  // Each id gets an answer, with a null error for success. Switching off an attribute that was
  // already off succeeds too.
  for (std::uint32_t i = 0; i < count; ++i) {
    cu_error_t* e = nullptr;
    if (classDef_ == nullptr || ids[i] >= classDef_->persClassAttrCount)
      e = moxa_rmf::RMPkgAttrIdInvalid(static_cast<std::int32_t>(ids[i]), className_.c_str());
    else
      setNotificationFlag(ids[i], false);
    response->addResponse(static_cast<std::int32_t>(ids[i]), e);
    cu_rel_error_1(e);
  }
  response->complete();
}

// Sends current values to the response when there is one and to the event sink otherwise. Ids that
// are invalid, switched off or repeated are skipped: {3, 3, 7} with 7 off reports 3 once. An
// attribute absent from the stored row is left out, without the default that
// getClassAttributeValues would give. Exceptions from the store reach the caller.
void RMRccp::reportPersAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                       RMAttributeValueResponse* response) {
  if (classDef_ == nullptr) return;
  RMValueList row = store().readClass(*classDef_);
  std::vector<rm_attribute_value> out;
  std::set<rm_attribute_id_t> taken;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (ids[i] >= classDef_->persClassAttrCount || !testNotificationFlag(ids[i]) ||
        !taken.insert(ids[i]).second)
      continue;
    if (const rm_attribute_value* v = row.find(ids[i])) out.push_back(*v);
  }
  if (out.empty()) return;
  if (response != nullptr)
    response->addAttributeValues(out.data(), static_cast<std::uint32_t>(out.size()));
  else
    notifyPersistentClassAttrsModified(out.data(), static_cast<std::uint32_t>(out.size()));
}

// Each attribute is started on its own, so one failure does not hold back the others. Those that
// started are then reported once in the same answer.
void RMRccp::startMonitoringClassAttrs(RMAttributeValueResponse* response, const rm_monitoring_data* data,
                                       std::uint32_t count) {
  std::vector<rm_attribute_id_t> started;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = data[i].rm_attribute_id;
    cu_error_t* e = nullptr;
    if (classDef_ == nullptr || id >= classDef_->dynClassAttrCount) {
      e = moxa_rmf::RMPkgAttrIdInvalid(static_cast<std::int32_t>(id), className_.c_str());
    } else {
      try {
        const tarn_var_type_t vt = classDef_->pDynClassAttrs[id].varType;
        // Counters and quantities are sampled by the monitor at the interval given, where 0
        // becomes 1 second. Other types are left to the startMonitoring hook, which is called for
        // every type.
        if (vt == TARN_COUNTER || vt == TARN_QUANTITY)
          monitor_->startMonitoring(this, static_cast<std::int32_t>(data[i].rm_reporting_interval), id, 0);
        startMonitoring(id, data[i].rm_reporting_interval);
      } catch (...) {
        e = moxa_rmf::RMMapExceptionToError(std::current_exception());
      }
    }
    if (e != nullptr) {
      response->addErrorResponse(static_cast<std::int32_t>(id), e);
      cu_rel_error_1(e);
    } else {
      // Set only after both starts succeeded, and before the report below, which skips attributes
      // whose bit is off.
      setMonitoringFlag(id, true);
      started.push_back(id);
    }
  }
  if (!started.empty()) {
    try {
      reportDynAttributeValues(started.data(), static_cast<std::uint32_t>(started.size()), response);
    } catch (const std::exception& e) {
      RMF_TRACE_ERROR(moxa_rmf::detail::kTpCommandFailed, "%s: reportDynAttributeValues: %s",
                      className_.c_str(), e.what());
    }
  }
  response->complete();
}

void RMRccp::startMonitoring(rm_attribute_id_t, std::uint32_t) {}

void RMRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* response, const rm_attribute_id_t* ids,
                                      std::uint32_t count) {
  // An attribute that is valid but not monitored is answered as a success, with nothing done.
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = ids[i];
    cu_error_t* e = nullptr;
    if (classDef_ == nullptr || id >= classDef_->dynClassAttrCount) {
      e = moxa_rmf::RMPkgAttrIdInvalid(static_cast<std::int32_t>(id), className_.c_str());
    } else if (testMonitoringFlag(id)) {
      try {
        const tarn_var_type_t vt = classDef_->pDynClassAttrs[id].varType;
        // Called from another thread, this waits for a running sample, so the hook below does not
        // run beside one.
        if (vt == TARN_COUNTER || vt == TARN_QUANTITY) monitor_->stopMonitoring(this, id);
        stopMonitoring(id);
      } catch (...) {
        e = moxa_rmf::RMMapExceptionToError(std::current_exception());
      }
      // After a failure the bit stays on, so the client can repeat the stop and it will be carried
      // out again.
      if (e == nullptr) setMonitoringFlag(id, false);
    }
    response->addResponse(static_cast<std::int32_t>(id), e);
    cu_rel_error_1(e);
  }
  response->complete();
}

void RMRccp::stopMonitoring(rm_attribute_id_t) {}

// Reached with a response when monitoring starts, and with null from the monitor's samples, when
// the result goes out as an event. An exception during a sample is caught and traced by the
// monitor.
void RMRccp::reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                      RMAttributeValueResponse* response) {
  if (classDef_ == nullptr) return;
  std::vector<rm_attribute_value> out;
  std::set<rm_attribute_id_t> taken;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = ids[i];
    // The insert comes last in the test, so only valid, monitored ids enter the set, and a
    // repeated one fails there.
    if (id >= classDef_->dynClassAttrCount || !testMonitoringFlag(id) || !taken.insert(id).second) continue;
    // The base class can report only attributes without a data type, each with a fixed 1. A class
    // with real dynamic values has to override this method, or they are left out.
    if (classDef_->pDynClassAttrs[id].dataType != QN_NONE) continue;
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QN_NONE;
    v.rm_value.u32 = 1;
    out.push_back(v);
  }
  if (out.empty()) return;
  if (response != nullptr)
    response->addAttributeValues(out.data(), static_cast<std::uint32_t>(out.size()));
  else
    notifyDynamicClassAttrsModified(out.data(), static_cast<std::uint32_t>(out.size()));
}

void RMRccp::startMonitoringMatchSet(RMAttributeValueResponse* response, const char*,
                                     const rm_monitoring_data* data, std::uint32_t count) {
  // One error answers every attribute of the request and is released once after the loop.
  cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_NOT_SUPPORTED);
  for (std::uint32_t i = 0; i < count; ++i)
    response->addErrorResponse(static_cast<std::int32_t>(data[i].rm_attribute_id), e);
  cu_rel_error_1(e);
  response->complete();
}

void RMRccp::stopMonitoringMatchSet(RMAttributeIdResponse* response, const char*,
                                    const rm_attribute_id_t* ids, std::uint32_t count) {
  cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_NOT_SUPPORTED);
  answerAll(response, ids, count, e);
  cu_rel_error_1(e);
  response->complete();
}

void RMRccp::connectionChanged(int) {}
std::uint32_t RMRccp::ownerNodeOf(const qn_resource_handle&) { return 0; }

namespace {
// The error stays owned here and is released after the response has been completed with it.
void notSupported(RMSimpleResponse* r) {
  cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_NOT_SUPPORTED);
  r->complete(e);
  cu_rel_error_1(e);
}
}  // namespace

void RMRccp::getClassACL(RMSimpleResponse* r) { notSupported(r); }
void RMRccp::setClassACL(RMSimpleResponse* r, const void*, std::uint32_t) { notSupported(r); }
void RMRccp::getNewResourceACL(RMSimpleResponse* r) { notSupported(r); }
void RMRccp::setNewResourceACL(RMSimpleResponse* r, const void*, std::uint32_t) { notSupported(r); }
std::uint64_t RMRccp::getTargetNodeId() { return 0; }
void RMRccp::newResourceApplied(const qn_resource_handle*, const rm_attribute_value*, std::uint32_t,
                                const qn_structured_data*) {}
// The change hooks do nothing by default, so for a class without overrides the outcome rests on
// the store alone. An override of an applied hook stops the change by throwing; a committed hook
// can no longer do so.
void RMRccp::newResourceCommitted(const qn_resource_handle*, const rm_attribute_value*, std::uint32_t,
                                  const qn_structured_data*) {}
void RMRccp::newResourceAborted(const qn_resource_handle*, const qn_structured_data*) {}
void RMRccp::delResourceApplied(const qn_resource_handle*, const qn_structured_data*) {}
void RMRccp::delResourceCommitted(const qn_resource_handle*, const qn_structured_data*) {}
void RMRccp::delResourceAborted(const qn_resource_handle*, const qn_structured_data*) {}
void RMRccp::chgClassApplied(const rm_attribute_value*, std::uint32_t, const qn_structured_data*) {}
void RMRccp::chgClassCommitted(const rm_attribute_value*, std::uint32_t, const qn_structured_data*) {}
void RMRccp::chgClassAborted(const qn_structured_data*) {}

}  // namespace moxa_rmf2v
