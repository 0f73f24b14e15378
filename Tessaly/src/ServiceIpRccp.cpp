/*
 * Runs the class of service IP addresses on a node: it builds a control point per resource, judges
 * definitions and removals, answers class actions and keeps local states in step with the network
 * interfaces. The constructor sets up the interface watch, whose lists reach visitInterfaces and
 * from there updateOpState of the local control points. Visits to the control points go through
 * walkReserved, so an exception in a visitor never crosses the framework's enumeration. The
 * "applied" hooks refuse a request by throwing. The supporter name query is shared state under
 * queryMu_, which ServiceIpRcp::doOnline reaches through querySupporterName.
 */
#include "tessaly/ServiceIpRccp.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include <cu_handle.h>
#include <moxa_rmf/RMErrors.h>
#include <moxa_rmf/RMSession.h>
#include <tarn/tn.h>

#include "ServiceIpParts.h"
#include "tessaly/ServiceIpChecks.h"
#include "tessaly/ServiceIpClassDef.h"
#include "tessaly/ServiceIpRcp.h"
#include "tessaly/TessalyMessages.h"
#include "tessaly/TessalyRmcp.h"

namespace tessaly {

namespace service_ip_rccp_detail {

constexpr int kMsgIpNoInterface = kServiceIpMsgNoInterface;
constexpr int kMsgIpDeleteOnline = 24;
constexpr int kMsgIpClassOnline = 25;
constexpr int kMsgIpCoordFormat = 26;
constexpr std::int32_t kErrIdIpClassOnline = 0x1802d;

bool sameHandle(const qn_resource_handle& a, const qn_resource_handle& b) {
  return cu_rsrcs_compare_1(&a, &b) == 0;
}

// Force counts only as the first option element, typed QN_UINT32 and equal to 1. Null options, an
// empty list, another type or a value such as 2 all mean an unforced removal.
bool forceOption(const qn_structured_data* options) {
  return options != nullptr && options->element_count >= 1 && options->elements[0].data_type == QN_UINT32 &&
         options->elements[0].value.u32 == 1;
}

// Visits the class's control points, each reserved while it is visited (a
// removal committed meanwhile cannot free it under the walk; one removed
// before its turn is skipped), until `visit` answers false. An exception of
// `visit` ends the walk and passes on once the reservation is given back.
template <class Visit>
void walkReserved(moxa_rmf2v::RMRccp* rccp, Visit visit) {
  struct Walk {
    Visit& visit;
    std::exception_ptr failure;
  } walk{visit, nullptr};
  // The callback captures nothing, so it can serve as a plain function pointer; the visitor and
  // the failure slot travel through `arg` instead. It answers 1 to go on and 0 to stop.
  rccp->enumerateRcps(
      [](moxa_rmf2v::RMRcp* rcp, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        try {
          return w->visit(rcp) ? 1 : 0;
        } catch (...) {
          w->failure = std::current_exception();
          return 0;
        }
      },
      &walk);
  if (walk.failure) std::rethrow_exception(walk.failure);
}

}  // namespace service_ip_rccp_detail

namespace sirc = service_ip_rccp_detail;

ServiceIpRccp::ServiceIpRccp(const moxa_rmf::RMClassDef* classDef, moxa_rmf2v::RMRmcp* rmcp,
                             std::uint32_t flags)
    : RMAgRccp(classDef, rmcp, flags | moxa_rmf2v::RM_RCCP_AGGREGATE) {
  // The callback holds a bare `this`, so the watch must not outlive this object.
  watch_ = std::make_unique<NetIfWatch>(scheduler_.get(),
                                        [this](const ifs_info_array* list) { visitInterfaces(list); });
  // Called from this constructor's body, where virtual calls already reach this class's createRCP;
  // from a base constructor they would not.
  createRCPs();
}

ServiceIpRccp::~ServiceIpRccp() {
  // No check may visit the control points once the base destroys them.
  watch_.reset();
}

void ServiceIpRccp::initStaticData() { initServiceIpStaticData(); }

moxa_rmf2v::RMRcp* ServiceIpRccp::createRCP(const qn_resource_handle* handle,
                                            const rm_attribute_value* values, std::uint32_t count) {
  ServiceIpRcpValues v;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& a = values[i];
    // An attribute without data is passed over, so its field keeps the default of
    // ServiceIpRcpValues.
    if (a.rm_data_type == QN_UNKNOWN) continue;
    switch (a.rm_attribute_id) {
      case kIpAttrName:
        if (const char* t = serviceIpTextOf(&a)) v.name = t;
        break;
      case kIpAttrVariety:
        v.variety = a.rm_value.u32;
        break;
      case kIpAttrNodeIDs:
        // Only the first node of the list is used, and an empty or null array leaves nodeId at its
        // default.
        if (a.rm_data_type == QN_UINT64_ARRAY && a.rm_value.array != nullptr &&
            a.rm_value.array->element_count > 0)
          v.nodeId = a.rm_value.array->elements[0].u64;
        break;
      case kIpAttrResourceType:
        v.resourceType = a.rm_value.u32;
        break;
      case kIpAttrAggregateResource:
        if (a.rm_data_type == QN_RSRC_HANDLE_PTR && a.rm_value.rh != nullptr) v.aggregate = *a.rm_value.rh;
        break;
      case kIpAttrIPAddress:
        v.ipAddress = serviceIpTextOf(&a);
        break;
      case kIpAttrNetMask:
        v.netMask = serviceIpTextOf(&a);
        break;
      case kIpAttrProtectionMode:
        v.protectionMode = a.rm_value.u32;
        break;
      case kIpAttrNetPrefix:
        v.netPrefix = a.rm_value.u32;
        break;
      default:
        break;
    }
  }
  // Only a fixed resource belongs to one node. NodeIDs {5} on a handle that is not fixed, or with
  // no handle at all, still gives node 0.
  if (handle == nullptr || cu_rsrc_is_fixed_1(handle) == 0) v.nodeId = 0;
  return new ServiceIpRcp(handle, this, v);
}

int ServiceIpRccp::versionAvailable(std::uint32_t v, std::uint32_t r, std::uint32_t m, std::uint32_t f) {
  auto* rmcp = dynamic_cast<TessalyRmcp*>(getRmcp());
  ActiveZenorVersion* watch = rmcp != nullptr ? rmcp->getActiveZenorVersion() : nullptr;
  if (watch != nullptr) return watch->versionAvailable(v, r, m, f);
  // No watch: the level is unknown, and answers as an unknown version does.
  return ((v == 2 && r == 2) || (v == 3 && r == 1 && m == 0 && f == 1) || (v | r | m | f) == 0) ? 1 : 0;
}

void ServiceIpRccp::validateDefineParms(const rm_attribute_value* values, std::uint32_t count,
                                        const qn_structured_data*, cu_error_t** error) {
  ServiceIpCheckContext context;
  context.newerLevel = versionAvailable(3, 1, 0, 1) != 0;
  // A constituent carries the address of its aggregate: the aggregate and
  // its other constituents hold that same address, not a second one.
  const rm_attribute_value* agg = findServiceIpValue(values, count, kIpAttrAggregateResource);
  const qn_resource_handle* own =
      agg != nullptr && agg->rm_data_type == QN_RSRC_HANDLE_PTR ? agg->rm_value.rh : nullptr;
  // Collects the addresses a new definition must be compared with. They are read from the class's
  // stored attributes, not from getAddress, because a control point fills its address only when it
  // is local; other nodes' addresses would be missed.
  sirc::walkReserved(this, [&](moxa_rmf2v::RMRcp* rcp) {
    const qn_resource_handle* h = rcp->getResourceHandle();
    if (own != nullptr) {
      if (sirc::sameHandle(*h, *own)) return true;
      auto* ag = dynamic_cast<moxa_rmf2v::RMAgRcp*>(rcp);
      if (ag != nullptr && sirc::sameHandle(*ag->getAggregateHandle(), *own)) return true;
    }
    qn_data_type_t type = QN_UNKNOWN;
    qn_value_t value{};
    // A resource with no stored address adds nothing to compare. A value that was read must go
    // back through RMFreeValue, so the text is copied into the context first.
    if (!getAttributeValue(h, kIpAttrIPAddress, &type, &value)) return true;
    if (type == QN_CHAR_PTR && value.str != nullptr) context.storedAddresses.emplace_back(value.str);
    RMFreeValue(type, &value);
    return true;
  });
  *error = checkServiceIpDefinition(values, count, context);
}

void ServiceIpRccp::refreshConfig(moxa_rmf2v::RMSimpleResponse* response) {
  refreshMonitoring(false);
  response->complete();
}

void ServiceIpRccp::validateSetClassParms(const rm_attribute_value*, cu_error_t** errors,
                                          std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) errors[i] = nullptr;
}

void ServiceIpRccp::invokeClassAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                                      const qn_structured_data* input) {
  if (actionId == 0) {
    invokeCoordinationAction(response, actionId, input);
    return;
  }
  cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_NOT_SUPPORTED);
  response->setActionError(e);
  cu_rel_error_1(e);
  response->complete();
}

void ServiceIpRccp::invokeCoordinationAction(moxa_rmf2v::RMActionResponse* response, std::int32_t,
                                             const qn_structured_data* input) {
  const char* func = "ServiceIPRccp::invokeCoordinationAction";
  const char* cls = getResourceClassName();
  cu_error_t* err = nullptr;
  const std::uint32_t n = input != nullptr ? input->element_count : 0;
  const qn_sd_element_t* el = n > 0 ? input->elements : nullptr;
  // The count is tested before any element is read, since `el` is null for missing or empty input.
  // Commands 0, 1 and 2 are accepted, each followed by a text.
  bool wellFormed =
      n > 1 && el[0].data_type == QN_UINT32 && el[1].data_type == QN_CHAR_PTR && el[0].value.u32 < 3;
  // Command 1 also needs a second text and a nonzero 64-bit node id. When that id is another
  // node's, the control points are not visited and the answer is 1 straight away.
  if (wellFormed && el[0].value.u32 == 1)
    wellFormed =
        n > 3 && el[3].data_type == QN_UINT64 && el[3].value.u64 != 0 && el[2].data_type == QN_CHAR_PTR;
  if (!wellFormed) {
    err = pkg_error(kErrIdCommand, sirc::kMsgIpCoordFormat, func, nullptr, cls);
  } else if (el[0].value.u32 != 1 || el[3].value.u64 == getRmcp()->getNodeId()) {
    // Unwatched states may be stale: read the interfaces first.
    if (monCount() == 0) doNetIfCheck(true);
    // The first local resource in a state other than offline or failed offline refuses the
    // command. Stopping there also keeps `err` to a single error object, the one released below.
    sirc::walkReserved(this, [&](moxa_rmf2v::RMRcp* rcp) {
      auto* ip = dynamic_cast<ServiceIpRcp*>(rcp);
      if (ip == nullptr || !ip->isLocal()) return true;
      const tarn_opstate_t op = ip->getOpState();
      if (op == TARN_OPSTATE_OFFLINE || op == TARN_OPSTATE_FAILED_OFFLINE) return true;
      err = pkg_error(sirc::kErrIdIpClassOnline, sirc::kMsgIpClassOnline, func, nullptr, cls);
      return false;
    });
  }
  if (err != nullptr) {
    response->setActionError(err);
    cu_rel_error_1(err);
  } else {
    // Nothing stood against the command: the output is one 32-bit element of value 1. The block is
    // freed here once the response has been given it.
    qn_structured_data* out = RMMakeSdImm(1, QN_UINT32, 1u);
    response->setOutput(out);
    std::free(out);
  }
  response->complete();
}

// Class attributes need no interface watching. It is started and stopped by the local control
// points, whose startMonitoring and stopMonitoring call startMonitoringNetIf and
// stopMonitoringNetIf.
void ServiceIpRccp::startMonitoring(rm_attribute_id_t, std::uint32_t) {}
void ServiceIpRccp::stopMonitoring(rm_attribute_id_t) {}

void ServiceIpRccp::reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                             moxa_rmf2v::RMAttributeValueResponse* response) {
  // Each monitored class attribute once, with the word 1.
  RMAgRccp::reportDynAttributeValues(ids, count, response);
}

void ServiceIpRccp::newResourceApplied(const qn_resource_handle*, const rm_attribute_value* values,
                                       std::uint32_t count, const qn_structured_data*) {
  // A definition without an address text, or with an empty one, passes here without the interface
  // list being read.
  refuseServiceIpBaseAddress(serviceIpTextOf(findServiceIpValue(values, count, kIpAttrIPAddress)),
                             "ServiceIPRccp::newResourceApplied");
}

void ServiceIpRccp::newResourceCommitted(const qn_resource_handle*, const rm_attribute_value*, std::uint32_t,
                                         const qn_structured_data*) {
  refreshMonitoring(true);
}

// Refuses to remove a local resource whose address is still up as an alias. An unknown handle or
// another node's resource is let through, as this node's interfaces say nothing about it.
void ServiceIpRccp::delResourceApplied(const qn_resource_handle* handle, const qn_structured_data* options) {
  auto* rcp = dynamic_cast<ServiceIpRcp*>(findRcpByHandle(handle));
  if (rcp == nullptr || !rcp->isLocal()) return;
  if (sirc::forceOption(options)) {
    // A forced removal skips the interface check. For a critical resource the move from its
    // present state to offline is reported here, before the control point goes away.
    if (rcp->isCritical()) critRsrcChangedState(static_cast<int>(rcp->getOpState()), TARN_OPSTATE_OFFLINE);
    return;
  }
  const char* func = "ServiceIPRccp::delResourceApplied";
  IfsList list = readServiceIpList(func);
  const ServiceIpAddress address = rcp->getAddress();
  bool plumbed = false;
  for (std::uint32_t i = 0; i < list->ifs_count && !plumbed; ++i) {
    const ifs_info& e = list->ifs_entries[i];
    // Only alias entries count: the same address as an interface's own base address does not block
    // the removal.
    plumbed = ifs_info_isAlias(&e) != 0 && cmpifs_sa_4or6(&e.ifs_addr, &address.ipAddrNum) == 1;
  }
  if (!plumbed) return;
  qn_data_type_t type = QN_UNKNOWN;
  qn_value_t value{};
  // The name serves only the error text and stays empty when the resource has no readable Name.
  std::string name;
  if (getAttributeValue(handle, kIpAttrName, &type, &value)) {
    if (type == QN_CHAR_PTR && value.str != nullptr) name = value.str;
    RMFreeValue(type, &value);
  }
  TYDException(func, __LINE__, __FILE__, kErrIdAttribute, sirc::kMsgIpDeleteOnline, name.c_str());
}

void ServiceIpRccp::delResourceCommitted(const qn_resource_handle*, const qn_structured_data*) {
  // The framework deletes the control point; its address stays as it is.
}

void ServiceIpRccp::visitInterfaces(const ifs_info_array* list) {
  // Every local resource gets its state; a failed strip of one is passed
  // on once all were visited.
  std::exception_ptr failure;
  sirc::walkReserved(this, [list, &failure](moxa_rmf2v::RMRcp* rcp) {
    auto* ip = dynamic_cast<ServiceIpRcp*>(rcp);
    try {
      if (ip != nullptr && ip->isLocal()) ip->updateOpState(list);
    } catch (const std::exception&) {
      // The first failure is kept and later ones are dropped. updateOpState sets the state before
      // it rethrows, so a resource that failed has its state too. An exception not derived from
      // std::exception is not held here and ends the walk.
      if (!failure) failure = std::current_exception();
    }
    return true;
  });
  if (failure) std::rethrow_exception(failure);
}

void ServiceIpRccp::setSupporterNameQuery(SupporterNameQuery query) {
  std::lock_guard<std::mutex> hold(queryMu_);
  query_ = std::move(query);
}

std::string ServiceIpRccp::querySupporterName(const qn_resource_handle& supporter) {
  SupporterNameQuery query;
  {
    // The query is copied under the lock and called outside it, so a slow query does not hold up
    // setSupporterNameQuery, and one that replaces itself cannot deadlock.
    std::lock_guard<std::mutex> hold(queryMu_);
    query = query_;
  }
  // An installed query replaces the Tarn lookup entirely; its answer is returned without the
  // checks below.
  if (query) return query(supporter);
  // Errors carry the name of the calling operation, doOnline, which turns an exception from here
  // into the failure of the online request.
  const char* func = "ServiceIPRcp::doOnline";
  const char* call = "tn_quer_p_handle_bp";
  std::string name;
  std::uint32_t errnum = 0;
  const TextQuery got = tarnLookups()->queryText(supporter, "Name", func, call, &name, &errnum);
  if (got == TextQuery::kAnswerError)
    throw moxa_rmf::RMOperError(func, __LINE__, __FILE__, call, static_cast<int>(errnum));
  // Whatever is not a text is reported as no interface, and so is a name with a colon: "en0" is
  // returned, "en0:1" is refused.
  if (got != TextQuery::kText || name.find(':') != std::string::npos)
    TYDException(func, __LINE__, __FILE__, 1, sirc::kMsgIpNoInterface);
  return name;
}

}  // namespace tessaly
