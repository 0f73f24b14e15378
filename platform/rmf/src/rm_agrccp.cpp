/*
 * Defines, removes and lists resources of a class in which a floating or concurrent resource is an
 * aggregate with one fixed constituent per node. A constituent is an ordinary stored row whose
 * aggregate attribute holds the aggregate's handle, and that link is how the rows are found again
 * on removal. Operations go through the base class with a private inner response where the result
 * must be inspected first, so that the caller's response is finished only when the whole outcome
 * is known. The answer filter and the owner function are shared state behind one mutex; they are
 * copied under it and called without it.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include <cu_handle.h>

#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMResourceStore.h"
#include "moxa_rmf/RMRmcp.h"
#include "rm_trace.h"

namespace moxa_rmf2v {
namespace {

using moxa_rmf::RMClassDef;

struct AggregateColumns {
  int handle = -1, name = -1, nodeIds = -1, type = -1, aggregate = -1;
  // The name column may be missing; without one of the other four, constituents can be neither
  // made nor found.
  bool usable() const { return handle >= 0 && nodeIds >= 0 && type >= 0 && aggregate >= 0; }
};

AggregateColumns columnsOf(const RMClassDef& def) {
  AggregateColumns c;
  c.handle = moxa_rmf::RMFindPersResAttr(def, moxa_rmf::kRMAttrResourceHandle);
  c.name = moxa_rmf::RMFindPersResAttr(def, kRMAttrName);
  c.nodeIds = moxa_rmf::RMFindPersResAttr(def, kRMAttrNodeIDs);
  c.type = moxa_rmf::RMFindPersResAttr(def, kRMAttrResourceType);
  c.aggregate = moxa_rmf::RMFindPersResAttr(def, kRMAttrAggregateResource);
  return c;
}

// A missing type, or one that is not a uint32, counts as fixed, so such a definition takes the
// ordinary path and gets no constituents.
std::uint32_t typeOf(const RMValueList& row, const AggregateColumns& c) {
  const rm_attribute_value* t = row.find(static_cast<rm_attribute_id_t>(c.type));
  return t != nullptr && t->rm_data_type == QN_UINT32 ? t->rm_value.u32 : RM_RESOURCE_FIXED;
}

bool isAggregateType(std::uint32_t type) {
  return type == RM_RESOURCE_FLOATING || type == RM_RESOURCE_CONCURRENT;
}

// The aggregate a stored row belongs to, or null.
const qn_resource_handle* aggregateOf(const RMValueList& row, const AggregateColumns& c) {
  const rm_attribute_value* a = row.find(static_cast<rm_attribute_id_t>(c.aggregate));
  if (a == nullptr || a->rm_data_type != QN_RSRC_HANDLE_PTR || a->rm_value.rh == nullptr) return nullptr;
  // A row can carry the invalid handle instead of no value; both mean that it belongs to no
  // aggregate.
  if (cu_rsrcs_are_same(a->rm_value.rh, cu_ptr_invld_rsrc_hndl)) return nullptr;
  return a->rm_value.rh;
}

void releaseAll(std::vector<RMHandleAnswer>& answers) { RMReleaseAnswers(answers); }

}  // namespace

RMAgRccp::RMAgRccp(const RMClassDef* classDef, RMRmcp* rmcp, std::uint32_t flags)
    : RMRccp(classDef, rmcp, flags | RM_RCCP_AGGREGATE) {}
RMAgRccp::~RMAgRccp() = default;

void RMAgRccp::invokeCoordinationAction(RMActionResponse* response, std::int32_t, const qn_structured_data*) {
  cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_ACTION_ID);
  response->setActionError(e);
  cu_rel_error_1(e);
  response->complete();
}

// The two states go to the trace only; what is published is the report kept by the RMCP.
void RMAgRccp::critRsrcChangedState(int oldState, int newState) {
  RMCriticalReport& report = getRmcp()->getCriticalReport();
  RMF_TRACE_INFO(moxa_rmf::detail::kTpCriticalChanged,
                 "%s: a critical resource went from OpState %d to %d; %zu critical resources online here",
                 getResourceClassName(), oldState, newState, report.count());
  report.publish();
}

// Falls back from the given list to the nodes of the domain and then to this node, so the result
// is never empty. Sorting and removing repeats gives one constituent per node: 3, 1, 3 becomes 1,
// 3.
std::vector<std::uint64_t> RMAgRccp::constituentNodes(const rm_attribute_value* nodeIds) const {
  std::vector<std::uint64_t> nodes;
  if (nodeIds != nullptr && nodeIds->rm_data_type == QN_UINT64_ARRAY && nodeIds->rm_value.array != nullptr) {
    const qn_array* a = nodeIds->rm_value.array;
    for (std::uint32_t i = 0; i < a->element_count; ++i) nodes.push_back(a->elements[i].u64);
  }
  if (nodes.empty())
    for (const RMNodeEntry& n : getRmcp()->getNodes()) nodes.push_back(n.nodeId);
  if (nodes.empty()) nodes.push_back(getRmcp()->getNodeId());  // a node outside any domain
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

// Reads every stored row of the class and compares handles, so the cost grows with the class, once
// per aggregate. An error while loading is left to the caller.
std::vector<qn_resource_handle> RMAgRccp::findConstituents(const qn_resource_handle& aggregate) {
  std::vector<qn_resource_handle> out;
  const RMClassDef* def = getClassDef();
  if (def == nullptr) return out;
  const AggregateColumns c = columnsOf(*def);
  if (!c.usable()) return out;
  for (const RMStoredResource& r : getRmcp()->getResourceStore(*def).loadResources(*def)) {
    const qn_resource_handle* a = aggregateOf(r.values, c);
    if (a != nullptr && cu_rsrcs_are_same(a, &aggregate)) out.push_back(r.handle);
  }
  return out;
}

void RMAgRccp::defineResource(RMDefineResourceResponse* response, const rm_attribute_value* values,
                              std::uint32_t count, const qn_structured_data* options) {
  const RMClassDef* def = getClassDef();
  const AggregateColumns c = def != nullptr ? columnsOf(*def) : AggregateColumns{};
  RMValueList given(values, count);
  // A null class definition leaves the columns at -1, which is not usable, so that case also ends
  // in the base class.
  if (!makesConstituents() || !c.usable() || !isAggregateType(typeOf(given, c)))
    return RMRccp::defineResource(response, values, count, options);

  // The aggregate first, then one constituent per node it may run on; a
  // constituent that cannot be defined takes back those made before it and
  // the aggregate, so that no aggregate is left without its constituents.
  RMDefineResourceResponse inner;
  // The inner response holds back the result: the caller must not see success before the
  // constituents exist.
  RMRccp::defineResource(&inner, values, count, options);
  std::vector<RMHandleAnswer> answers = inner.getAnswers();
  cu_error_t* err = inner.getError();
  if (err != nullptr || answers.empty()) {
    // Attribute errors are passed on one by one, and each is released here after it has been
    // handed over.
    for (const RMIdAnswer& a : inner.getAttributeErrors()) {
      response->addAttributeError(a.id, a.error);
      cu_rel_error_1(a.error);
    }
    // No error and no handle is still a failure, since there is nothing to attach constituents to.
    if (err == nullptr) err = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_FAILED, "defineResource");
    response->fail(err);
    cu_rel_error_1(err);
    releaseAll(answers);
    return;
  }
  // Copied out of the answers because the loop, the undo and the final answer all use it.
  const qn_resource_handle aggregate = answers.front().handle;

  // Collects the handles to take back should a later node fail.
  std::vector<qn_resource_handle> made;
  cu_error_t* failure = nullptr;
  for (std::uint64_t nodeId : constituentNodes(given.find(static_cast<rm_attribute_id_t>(c.nodeIds)))) {
    // The aggregate's own values, with one node, fixed, and the aggregate.
    RMValueList row(values, count);
    qn_value_t one{};
    one.u64 = nodeId;
    // A node list of one entry: for node 3 the row carries the array with 3 alone, in place of the
    // aggregate's whole list.
    qn_array* arr = RMMakeArray(QN_UINT64_ARRAY, &one, 1);
    if (arr == nullptr) {
      failure = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_FAILED, "RMMakeArray");
      break;
    }
    rm_attribute_value v{};
    v.rm_attribute_id = static_cast<rm_attribute_id_t>(c.nodeIds);
    v.rm_data_type = QN_UINT64_ARRAY;
    v.rm_value.array = arr;
    row.add(v, true);
    RMFreeValue(QN_UINT64_ARRAY, &v.rm_value);
    // The array has just been freed, so v is cleared before reuse and keeps no pointer to it.
    v = rm_attribute_value{};
    v.rm_attribute_id = static_cast<rm_attribute_id_t>(c.type);
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = RM_RESOURCE_FIXED;
    row.add(v, true);
    v = rm_attribute_value{};
    v.rm_attribute_id = static_cast<rm_attribute_id_t>(c.aggregate);
    v.rm_data_type = QN_RSRC_HANDLE_PTR;
    // The cast only satisfies the non-const field; the handle outlives the row, which is gone at
    // the end of each turn.
    v.rm_value.rh = const_cast<qn_resource_handle*>(&aggregate);
    row.add(v, true);

    RMDefineResourceResponse part;
    // The qualified call goes straight to the base class, so a constituent never passes through
    // the aggregate handling again.
    RMRccp::defineResource(&part, row.data(), row.count(), options);
    std::vector<RMHandleAnswer> pa = part.getAnswers();
    failure = part.getError();
    if (failure == nullptr && pa.empty())
      failure = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_FAILED, "defineResource");
    // The handle is taken before the answers are released on the next line.
    if (failure == nullptr) made.push_back(pa.front().handle);
    releaseAll(pa);
    if (failure != nullptr) {
      RMF_TRACE_ERROR(moxa_rmf::detail::kTpCommandFailed,
                      "%s: the constituent on node 0x%llx of a new aggregate cannot be defined",
                      getResourceClassName(), static_cast<unsigned long long>(nodeId));
      break;
    }
  }
  if (failure != nullptr) {
    // The aggregate goes last, after its constituents. If nodes 1 and 2 succeed and 3 fails, the
    // list is constituent 1, constituent 2, aggregate. A failure on the first node leaves the
    // aggregate alone.
    made.push_back(aggregate);
    RMUndefineResourcesResponse undo;
    RMRccp::undefineResources(&undo, made.data(), static_cast<std::uint32_t>(made.size()), options);
    response->fail(failure);
    cu_rel_error_1(failure);
    releaseAll(answers);
    return;
  }
  // The caller learns the aggregate's handle only, not those of the constituents. The answer's
  // error is used here, so the release has to come after.
  response->addResourceHandle(&aggregate, answers.front().error);
  releaseAll(answers);
  response->complete();
}

void RMAgRccp::undefineResources(RMUndefineResourcesResponse* response, const qn_resource_handle* handles,
                                 std::uint32_t count, const qn_structured_data* options) {
  // The constituents of each aggregate go first; the answer is about the
  // handles asked for only.
  std::vector<qn_resource_handle> constituents;
  try {
    for (std::uint32_t i = 0; i < count; ++i) {
      // A fixed resource has no constituents, so the store is not read for it.
      if (cu_rsrc_is_fixed_1(&handles[i]) != 0) continue;
      for (const qn_resource_handle& h : findConstituents(handles[i])) constituents.push_back(h);
    }
  } catch (const std::exception& e) {
    // A store that cannot be read leaves the constituents; the aggregates
    // still go, as asked.
    RMF_TRACE_ERROR(moxa_rmf::detail::kTpCommandFailed, "%s: constituents not found: %s",
                    getResourceClassName(), e.what());
    // Handles gathered before the failure are dropped too, so constituents are removed for all the
    // aggregates asked for or for none.
    constituents.clear();
  }
  if (!constituents.empty()) {
    // The results for the constituents end in this inner response and do not reach the caller, who
    // did not name those handles.
    RMUndefineResourcesResponse inner;
    RMRccp::undefineResources(&inner, constituents.data(), static_cast<std::uint32_t>(constituents.size()),
                              options);
  }
  RMRccp::undefineResources(response, handles, count, options);
}

void RMAgRccp::setAnswerFilter(AnswerFilter filter) {
  qn::MutexLock lk(filterMu_);
  filter_ = std::move(filter);
}

void RMAgRccp::setOwnerOf(OwnerOf owner) {
  qn::MutexLock lk(filterMu_);
  owner_ = std::move(owner);
}

// The function is copied under the lock and called after it is dropped, so it may run long or set
// a new owner function without blocking on the mutex. The answer is 0 while none is set.
std::uint32_t RMAgRccp::ownerNodeOf(const qn_resource_handle& handle) {
  OwnerOf owner;
  {
    qn::MutexLock lk(filterMu_);
    owner = owner_;
  }
  return owner ? owner(handle) : 0;
}

// The filter returns true for a handle to keep; without a filter all handles pass. With handles A,
// B, C and a filter refusing B, the answer holds A and C.
void RMAgRccp::answerFiltered(RMEnumResourcesResponse& inner, RMEnumResourcesResponse* response) {
  AnswerFilter filter;
  {
    qn::MutexLock lk(filterMu_);
    filter = filter_;
  }
  std::vector<qn_resource_handle> handles = inner.getHandles();
  if (filter)
    handles.erase(std::remove_if(handles.begin(), handles.end(),
                                 [&](const qn_resource_handle& h) { return !filter(h); }),
                  handles.end());
  response->addResourceHandles(handles.data(), static_cast<std::uint32_t>(handles.size()));
  // The handles are added before the error is looked at, so a listing that failed partway still
  // delivers what it found along with the error.
  if (cu_error_t* e = inner.getError()) {
    response->fail(e);
    cu_rel_error_1(e);
    return;
  }
  response->complete();
}

// The base class fills the inner response, which must be complete on return because it is read at
// once.
void RMAgRccp::enumerateResources(RMEnumResourcesResponse* response) {
  RMEnumResourcesResponse inner;
  RMRccp::enumerateResources(&inner);
  answerFiltered(inner, response);
}

// The selection is applied by the base class first, so the filter sees only the handles that
// matched it.
void RMAgRccp::enumerateSelectResources(RMEnumResourcesResponse* response, const char* selection) {
  RMEnumResourcesResponse inner;
  RMRccp::enumerateSelectResources(&inner, selection);
  answerFiltered(inner, response);
}

}  // namespace moxa_rmf2v
