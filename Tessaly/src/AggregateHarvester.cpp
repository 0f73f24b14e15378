/*
 * Adds the first name of each peer node to the node name lists of aggregates of the harvestable
 * classes. Two paths lead to HarvestAggregate: the event callbacks that regHarvester sets up for
 * newly assigned aggregates, and Harvest, which runHarvest schedules and which enumerates the
 * aggregates already there. HarvestAggregate reads the aggregate's list and the peers' lists
 * through a HarvesterBackend, then writes the grown list back. The default backend uses the
 * session held by TessalyRmcp. The harvesterRegistered flag makes a repeated regHarvester or
 * unregHarvester do nothing beyond tracing.
 */
#include "tessaly/AggregateHarvester.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <moxa_rmf/RMSchedule.h>
#include <moxa_rmf/RMSession.h>
#include <tarn/QUIV.h>

#include "tessaly/TessalyMessages.h"
#include "tessaly/TessalyRmcp.h"

namespace tessaly {

namespace {

enum : std::uint32_t {
  kTpHarvestCbIn = 22,
  kTpHarvestCbOut = 23,
  kTpAggregateIn = 24,
  kTpAggregateOut = 25,
  kTpHarvestIn = 26,
  kTpHarvestOut = 27,
  kTpHarvestClass = 28,
  kTpRegIn = 29,
  kTpRegOut = 30,
  kTpRegClass = 31,
  kTpUnregIn = 32,
  kTpUnregOut = 33,
  kTpHarvestFailed = 34,
};

void traceId(std::uint32_t point) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, point);
}

// Entries keep their positions: a null string becomes an empty one rather than being dropped,
// since HarvestAggregate takes the first entry as the node's name. Another type or a null array
// gives an empty list.
std::vector<std::string> textsOf(const tn_attribute_t& a) {
  std::vector<std::string> out;
  if (a.tn_at_dtype != QN_CHAR_PTR_ARRAY || a.tn_at_value.array == nullptr) return out;
  for (std::uint32_t i = 0; i < a.tn_at_value.array->element_count; ++i) {
    const char* s = a.tn_at_value.array->elements[i].str;
    out.emplace_back(s != nullptr ? s : "");
  }
  return out;
}

// The result points into r, so it must be used before the response is freed.
const tn_attribute_t* nodeNameListOf(const tn_query_resp_t& r) {
  for (std::uint32_t i = 0; i < r.tn_attr_count && r.tn_attrs != nullptr; ++i)
    if (r.tn_attrs[i].tn_at_name != nullptr && std::strcmp(r.tn_attrs[i].tn_at_name, kNodeNameListAttr) == 0)
      return &r.tn_attrs[i];
  return nullptr;
}

// Copies the text, so that it outlives the response it came from.
std::string errorText(const tn_error& e) {
  return e.tn_error_msg != nullptr && *e.tn_error_msg != '\0' ? e.tn_error_msg : tn_error_text(e.tn_errnum);
}

class AggResHarvesterCbk : public QUIVEventCallbackV1 {
 public:
  explicit AggResHarvesterCbk(std::function<void(const qn_resource_handle&)> onNew)
      : onNew_(std::move(onNew)) {}
  void handleCallback(QUIVResponseBaseV1* pResponse) override {
    traceId(kTpHarvestCbIn);
    auto* r = dynamic_cast<QUIVEventResponseV1*>(pResponse);
    for (const qn_resource_handle& h : newAggregatesOf(r != nullptr ? r->getEvent() : nullptr)) onNew_(h);
    traceId(kTpHarvestCbOut);
  }

 private:
  std::function<void(const qn_resource_handle&)> onNew_;
};

// The backend that talks to the resource manager. It fetches the session anew for each call
// instead of storing it, so a replaced session is picked up, and it frees each query response
// after copying out what it needs.
class TarnHarvesterBackend : public HarvesterBackend {
 public:
  explicit TarnHarvesterBackend(TessalyRmcp* rmcp) : rmcp_(rmcp) {}

  bool queryNodeNameList(const qn_resource_handle& handle, std::vector<std::string>* names,
                         std::string* error) override {
    tn_session_t s = session();
    if (s == nullptr) return noSession(error);
    const char* attrs[] = {kNodeNameListAttr};
    tn_query_resp_t* resp = nullptr;
    const int rc = tn_query_p_handle_bp_1(s, &resp, &handle, attrs, 1);
    // The call's own result and the error inside the record must both be 0. If the attribute is
    // absent, the query still succeeds and names is left as it was.
    bool ok = rc == 0 && resp != nullptr && resp->tn_error.tn_errnum == 0;
    if (!ok) {
      *error = resp != nullptr ? errorText(resp->tn_error) : tn_error_text(static_cast<std::uint32_t>(rc));
    } else if (const tn_attribute_t* a = nodeNameListOf(*resp)) {
      *names = textsOf(*a);
    }
    tn_free_response_1(resp);
    return ok;
  }

  bool queryPeerNodeLists(std::vector<std::vector<std::string>>* lists, std::string* error) override {
    tn_session_t s = session();
    if (s == nullptr) return noSession(error);
    const char* attrs[] = {kNodeNameListAttr};
    tn_query_resp_t* resp = nullptr;
    std::uint32_t count = 0;
    const int rc = tn_query_p_select_bp_1(s, &resp, &count, kPeerNodeClass, nullptr, attrs, 1);
    // No peers at all counts as success and adds no lists; resp[0] is read only when there is a
    // record.
    bool ok = rc == 0 && (count == 0 || resp[0].tn_error.tn_errnum == 0);
    if (!ok) {
      *error = count > 0 ? errorText(resp[0].tn_error) : tn_error_text(static_cast<std::uint32_t>(rc));
    } else {
      for (std::uint32_t i = 0; i < count; ++i)
        if (const tn_attribute_t* a = nodeNameListOf(resp[i])) lists->push_back(textsOf(*a));
    }
    tn_free_response_1(resp);
    return ok;
  }

  bool setNodeNameList(const qn_resource_handle& handle, const std::vector<std::string>& names,
                       std::string* error) override {
    tn_session_t s = session();
    if (s == nullptr) return noSession(error);
    std::vector<qn_value_t> e(names.size());
    // No string is copied here: the elements point into names, which must stay unchanged until the
    // set call returns.
    for (std::size_t i = 0; i < names.size(); ++i) e[i].str = const_cast<char*>(names[i].c_str());
    qn_array* arr = RMMakeArray(QN_CHAR_PTR_ARRAY, e.data(), static_cast<std::uint32_t>(e.size()));
    tn_attribute_t attr{};
    attr.tn_at_name = const_cast<char*>(kNodeNameListAttr);
    attr.tn_at_dtype = QN_CHAR_PTR_ARRAY;
    attr.tn_at_value.array = arr;
    tn_command_resp_t* resp = nullptr;
    const int rc = tn_set_handle_bp_1(s, &resp, &handle, &attr, 1);
    const bool ok = rc == 0 && resp != nullptr && resp->tn_error.tn_errnum == 0;
    if (!ok)
      *error = resp != nullptr ? errorText(resp->tn_error) : tn_error_text(static_cast<std::uint32_t>(rc));
    tn_free_response_1(resp);
    std::free(arr);
    return ok;
  }

  // Reports no error: without a session or records the vector is empty. One record can carry
  // several handles, hence the inner loop.
  std::vector<qn_resource_handle> enumerateAggregates(const char* className) override {
    std::vector<qn_resource_handle> out;
    tn_session_t s = session();
    if (s == nullptr) return out;
    tn_enumerate_resp_t* resp = nullptr;
    std::uint32_t count = 0;
    (void)tn_enumerate_resources_bp_1(s, &resp, &count, className, kAggregateSelection);
    for (std::uint32_t i = 0; i < count; ++i)
      for (std::uint32_t k = 0; k < resp[i].tn_rsrc_handle_count && resp[i].tn_rsrc_hndl != nullptr; ++k)
        out.push_back(resp[i].tn_rsrc_hndl[k]);
    tn_free_response_1(resp);
    return out;
  }

  HarvestRegistration registerNewAggregates(const char* className,
                                            std::function<void(const qn_resource_handle&)> onNew) override {
    HarvestRegistration out;
    QUIVSessionV1* session = rmcp_->getRMSession();
    if (session == nullptr) {
      out.errorNumber = static_cast<int>(TN_E_NO_SESSION);
      return out;
    }
    // The request gets a raw pointer to the callback, so both live in one Registration. It moves
    // into regs_ once the registration has succeeded; on failure it is destroyed with this scope.
    auto reg = std::make_unique<Registration>();
    reg->callback = std::make_unique<AggResHarvesterCbk>(std::move(onNew));
    // newAggregatesOf looks for this attribute by name, so the two must agree.
    const char* names[] = {"ResourceHandle"};
    reg->request = std::make_unique<QUIVEventRegSelectRequestV1>(
        TN_REG_OPTS_IMMED_EVAL, className, kAggregateSelection, names, 1, "ConfigChanged", nullptr,
        reg->callback.get());
    QUIVRegistrationResponseV1 response;
    try {
      session->submitRequest(reg->request.get(), &response);
    } catch (const QUIVOperErrorV1& e) {
      out.errorNumber = static_cast<int>(e.getErrno());
      out.message = e.what();
      return out;
    }
    const tn_registration_resp_t* rec = response.getResponse(0);
    out.errorNumber = static_cast<int>(response.getErrorNumber());
    if (out.errorNumber == 0 && rec != nullptr) {
      out.id = rec->tn_registration_id;
      std::lock_guard<std::mutex> lk(mu_);
      regs_[out.id] = std::move(reg);
    }
    return out;
  }

  void unregister(std::uint64_t id) override {
    QUIVSessionV1* session = rmcp_->getRMSession();
    if (session != nullptr) {
      QUIVUnregEventRequestV1 request(static_cast<tn_registration_id_t>(id));
      QUIVUnregEventResponseV1 response;
      try {
        session->submitRequest(&request, &response);
      } catch (const QUIVOperErrorV1&) {
        // Not reported; the session's end ends the registration too.
      }
    }
    // Erased only after the request to unregister, so that the callback still exists if an event
    // arrives meanwhile.
    std::lock_guard<std::mutex> lk(mu_);
    regs_.erase(id);
  }

 private:
  struct Registration {
    // Declared first and so destroyed last, after the request that points at it.
    std::unique_ptr<AggResHarvesterCbk> callback;
    std::unique_ptr<QUIVEventRegSelectRequestV1> request;
  };
  tn_session_t session() {
    QUIVSessionV1* s = rmcp_->getRMSession();
    return s != nullptr ? s->getHandle() : nullptr;
  }
  static bool noSession(std::string* error) {
    *error = "no Tarn session";
    return false;
  }

  TessalyRmcp* const rmcp_;
  std::mutex mu_;
  std::map<std::uint64_t, std::unique_ptr<Registration>> regs_;
};

// The scheduler hands back a plain pointer, so the TessalyRmcp must still exist when the operation
// runs.
void stubHarvest(void* rmcp) { static_cast<TessalyRmcp*>(rmcp)->Harvest(); }

}  // namespace

// Lets through only error-free events flagged as assigning a new resource, and takes from them
// only non-null attributes with the right name and type. The handles are copied, so they outlive
// the event.
std::vector<qn_resource_handle> newAggregatesOf(const tn_event_2_t* event) {
  std::vector<qn_resource_handle> out;
  if (event == nullptr || event->tn_error.tn_errnum != 0 ||
      (event->tn_event_flags & TN_EVENT_ASSIGN_NEW_RESOURCE) == 0)
    return out;
  for (std::uint32_t i = 0; i < event->tn_attr_count && event->tn_attrs != nullptr; ++i) {
    const tn_attribute_t& a = event->tn_attrs[i];
    if (a.tn_at_name != nullptr && std::strcmp(a.tn_at_name, "ResourceHandle") == 0 &&
        a.tn_at_dtype == QN_RSRC_HANDLE_PTR && a.tn_at_value.rh != nullptr)
      out.push_back(*a.tn_at_value.rh);
  }
  return out;
}

std::unique_ptr<HarvesterBackend> makeTarnHarvesterBackend(TessalyRmcp* rmcp) {
  return std::make_unique<TarnHarvesterBackend>(rmcp);
}

// Builds the default backend on first use. The lock covers that step only; callers use the
// reference after it is released.
HarvesterBackend& TessalyRmcp::harvester() {
  std::lock_guard<std::mutex> lk(harvesterMu_);
  if (!harvesterBackend_) harvesterBackend_ = makeTarnHarvesterBackend(this);
  return *harvesterBackend_;
}

// Destroys the previous backend, so no reference from harvester() may still be in use. Passing
// null makes the next harvester() build the default again.
void TessalyRmcp::setHarvesterBackend(std::unique_ptr<HarvesterBackend> backend) {
  std::lock_guard<std::mutex> lk(harvesterMu_);
  harvesterBackend_ = std::move(backend);
}

void TessalyRmcp::regHarvester() {
  traceId(kTpRegIn);
  if (!harvesterRegistered) {
    cbkDataCount = 0;
    for (int i = 0; i < numberOfharvestableClasses; ++i) {
      if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpRegClass, "%s", harvestableClasses[i]);
      const HarvestRegistration r = harvester().registerNewAggregates(
          harvestableClasses[i], [this](const qn_resource_handle& h) { HarvestAggregate(h); });
      // A class that fails keeps its slot with registered false, so unregHarvester passes over it.
      // It is not tried again until unregHarvester has cleared harvesterRegistered.
      CbkData[cbkDataCount].cbkRegId = r.errorNumber == 0 ? r.id : 0;
      CbkData[cbkDataCount].registered = r.errorNumber == 0;
      ++cbkDataCount;
    }
    harvesterRegistered = true;
  }
  traceId(kTpRegOut);
}

void TessalyRmcp::unregHarvester() {
  traceId(kTpUnregIn);
  if (harvesterRegistered) {
    for (int i = 0; i < cbkDataCount; ++i)
      if (CbkData[i].registered) harvester().unregister(CbkData[i].cbkRegId);
    cbkDataCount = 0;
    harvesterRegistered = false;
  }
  traceId(kTpUnregOut);
}

// Only queues the work and returns; Harvest is due kHarvestDelaySeconds from now.
void TessalyRmcp::runHarvest() {
  struct timespec due {};
  RMGetFutureTime(&due, kHarvestDelaySeconds, 0);
  getScheduler()->addOperation("Harvest", stubHarvest, this, due);
}

void TessalyRmcp::Harvest() {
  traceId(kTpHarvestIn);
  for (int i = 0; i < numberOfharvestableClasses; ++i) {
    if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpHarvestClass, "%s", harvestableClasses[i]);
    for (const qn_resource_handle& h : harvester().enumerateAggregates(harvestableClasses[i]))
      HarvestAggregate(h);
  }
  traceId(kTpHarvestOut);
}

void TessalyRmcp::HarvestAggregate(qn_resource_handle AggRH) {
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 1, kTpAggregateIn, "%x %x %x %x", AggRH.id1, AggRH.id2, AggRH.id3,
                         AggRH.id4);
  HarvesterBackend& backend = harvester();
  std::string error;
  std::vector<std::string> own;
  if (!backend.queryNodeNameList(AggRH, &own, &error)) {
    if (pTrace != nullptr)
      pTrace->recordString(kCatInfo, 1, kTpHarvestFailed, "tn_query_p_handle_bp %s", error.c_str());
    return;
  }
  // The sets drop duplicates and sort, so the list written back is in name order, not in the order
  // read.
  std::set<std::string> AggNodeNameSet(own.begin(), own.end());
  std::vector<std::vector<std::string>> lists;
  if (!backend.queryPeerNodeLists(&lists, &error)) {
    if (pTrace != nullptr)
      pTrace->recordString(kCatInfo, 1, kTpHarvestFailed, "tn_query_p_select_bp %s", error.c_str());
    return;
  }
  std::set<std::string> PeerNodeNameSet;
  for (const auto& l : lists)
    if (!l.empty()) PeerNodeNameSet.insert(l.front());  // a node's first name only
  // Each missing name gets its own write of the whole list, so a refused name does not hold back
  // the others. With own list n1 and peers n1, n2, n3, the writes are n1 n2 and then n1 n2 n3; if
  // n2 is refused, the second is n1 n3. Names are only added here, so a node that is no longer a
  // peer stays in the list.
  for (const std::string& name : PeerNodeNameSet) {
    if (AggNodeNameSet.count(name) != 0) continue;
    AggNodeNameSet.insert(name);
    const std::vector<std::string> all(AggNodeNameSet.begin(), AggNodeNameSet.end());
    if (!backend.setNodeNameList(AggRH, all, &error)) {
      if (pTrace != nullptr)
        pTrace->recordString(kCatInfo, 1, kTpHarvestFailed, "tn_set_handle_bp %s", error.c_str());
      AggNodeNameSet.erase(name);  // later writes leave it out
    }
  }
  traceId(kTpAggregateOut);
}

}  // namespace tessaly
