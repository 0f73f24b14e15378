// The attribute family of a resource control point.
#include "morvane/rsrc/RsrcRcp.h"

#include <vector>

#include "RsrcAttrFamily.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcRccp.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMMonitor.h"
#include "moxa_rmf/RMRcpList_MT.h"

namespace morvane_rsrc {
namespace {

// Serves the requests made of one resource's control point: reads of persistent attributes, the
// notification and monitoring switches, and reports of values. The switches and the id checks go
// through the shared family functions, which see the control point through a ResourceSide built on
// the stack for that call. Persistent values come from the class's cached table, keyed by the
// resource handle. Dynamic values come from the config-changed state or from dynValue, which a
// derived control point can override. Setting attributes and invoking actions are refused at this
// level.
constexpr std::uint32_t kTpMonitoringName = 1801;

// Adapter that lets the family functions work on a resource without knowing its type. It borrows
// the control point and its class definition, so it must not outlive the call that built it. The
// row accessors index the definition arrays directly: an id has to be below persRows() or
// dynRows() before it is passed in.
class ResourceSide : public family::Side {
 public:
  ResourceSide(RsrcRcp* rcp, bool traceName)
      : rcp_(rcp), def_(rcp->getRsrcRccp()->def()), traceName_(traceName) {}
  std::uint32_t persRows() const override { return def_.persResAttrCount; }
  std::uint32_t dynRows() const override { return def_.dynResAttrCount; }
  const moxa_rmf::RMPersAttrDefs& persRow(rm_attribute_id_t id) const override {
    return def_.pPersResAttrs[id];
  }
  const moxa_rmf::RMDynAttrDefs& dynRow(rm_attribute_id_t id) const override { return def_.pDynResAttrs[id]; }
  bool varietyOk(const std::uint8_t (&varieties)[8]) const override {
    return moxa_rmf::RMHasVariety(varieties, rcp_->getResourceVariety());
  }
  bool notified(rm_attribute_id_t id) const override { return rcp_->testNotificationFlag(id); }
  void setNotified(rm_attribute_id_t id, bool on) override { rcp_->setNotificationFlag(id, on); }
  bool monitored(rm_attribute_id_t id) const override { return rcp_->testMonitoringFlag(id); }
  void setMonitored(rm_attribute_id_t id, bool on) override { rcp_->setMonitoringFlag(id, on); }
  void monitorStart(std::uint32_t interval, rm_attribute_id_t id) override {
    // The class may have no monitor. The request is then dropped here without an error, and
    // monitorStop treats a null monitor the same way.
    if (moxa_rmf2v::RMMonitor* m = rcp_->getRsrcRccp()->getMonitor())
      m->startMonitoring(rcp_, static_cast<std::int32_t>(interval), id, 0);
  }
  void monitorStop(rm_attribute_id_t id) override {
    if (moxa_rmf2v::RMMonitor* m = rcp_->getRsrcRccp()->getMonitor()) m->stopMonitoring(rcp_, id);
  }
  void reportPers(const rm_attribute_id_t* ids, std::uint32_t n,
                  moxa_rmf2v::RMAttributeValueResponse* r) override {
    rcp_->reportPersAttributeValues(ids, n, r);
  }
  void reportDyn(const rm_attribute_id_t* ids, std::uint32_t n,
                 moxa_rmf2v::RMAttributeValueResponse* r) override {
    rcp_->reportDynAttributeValues(ids, n, r);
  }
  bool redirected(moxa_rmf2v::RMResponse* response) override {
    return rcp_->getRsrcRccp()->redirected(response);
  }
  void traceMonitoring(const char* what) override {
    // Both conditions are needed: the caller asked for names to be traced, and the trace object
    // exists. An unnamed resource is written as "(null)".
    if (traceName_ && pTrace != nullptr)
      pTrace->recordString(kCatInfo, 1, kTpMonitoringName, "%s %s", what,
                           rcp_->getName().empty() ? "(null)" : rcp_->getName().c_str());
  }

 private:
  RsrcRcp* rcp_;
  const moxa_rmf::RMClassDef& def_;
  bool traceName_;
};

}  // namespace

RsrcRcp::RsrcRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name, std::uint32_t variety)
    : moxa_rmf2v::RMRcp(handle, rccp, variety), rccp_(rccp), name_(std::move(name)) {}

RsrcRcp::~RsrcRcp() { leaveGlobalList(); }

void RsrcRcp::enterGlobalList() {
  // The order of the two tests matters. Without a table the flag is left false, so a later call
  // can still enter the list; with a table, exchange lets only the first of several callers push,
  // and the control point is listed once.
  if (gpRcpGlobalTable == nullptr || listed_.exchange(true)) return;
  gpRcpGlobalTable->push_back(this);
}

void RsrcRcp::leaveGlobalList() {
  // Here the flag is cleared first, so a second call, such as the destructor's after an explicit
  // leave, finds false and returns. A control point that was never listed is not searched for in
  // the table.
  if (!listed_.exchange(false) || gpRcpGlobalTable == nullptr) return;
  gpRcpGlobalTable->erase(this, true, false);
}

void RsrcRcp::getAttributeValues(moxa_rmf2v::RMAttributeValueResponse* response, const rm_attribute_id_t* ids,
                                 std::uint32_t count) {
  ResourceSide side(this, false);
  const moxa_rmf::RMClassDef& def = rccp_->def();
  std::vector<family::Column> read;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The check has to come before the id is used as an index into pPersResAttrs below. A refused
    // id gets its own answer at once and does not stop the others from being read.
    if (cu_error_t* e = family::checkId(side, ids[i], false, "RsrcRcp::getAttributeValues")) {
      family::answer(response, ids[i], e);
      continue;
    }
    read.push_back({ids[i], def.pPersResAttrs[ids[i]].dataType, def.pPersResAttrs[ids[i]].pName});
  }
  // The accepted columns are read together, by name, from the row whose key is this resource's
  // handle. The lambda throws when the class has no table, so turning that into answers is left to
  // answerRead.
  family::answerRead(response, read,
                     [this](const char* const* names, std::uint32_t n, rm_attribute_value* out) {
                       moxa_rmf::RMCachedTable* table = rccp_->getTable();
                       if (table == nullptr)
                         throw moxa_rmf::RMOperError("RsrcRcp", __LINE__, __FILE__, "no resource table", 0);
                       qn_value_t key{};
                       key.rh = const_cast<qn_resource_handle*>(getResourceHandle());
                       table->getKeyedValues(QN_RSRC_HANDLE_PTR, key, names, n, out);
                     });
  response->complete();
}

void RsrcRcp::setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response,
                                 const rm_attribute_value* values, std::uint32_t count) {
  // Each attribute gets its own "not supported" answer, so a request for three attributes is
  // answered three times before it is completed. A derived class that accepts changes overrides
  // this method.
  for (std::uint32_t i = 0; i < count; ++i)
    family::answer(
        response, values[i].rm_attribute_id,
        family::commonError(moxa_rmf::RM_E_NOT_SUPPORTED, "RsrcRcp::setAttributeValues", __LINE__));
  response->complete();
}

void RsrcRcp::invokeAction(moxa_rmf2v::RMActionResponse* response, std::int32_t, const qn_structured_data*) {
  cu_error_t* e = family::commonError(moxa_rmf::RM_E_ACTION_ID, "RsrcRcp::invokeAction", __LINE__);
  response->setActionError(e);
  response->complete();
  // The error is released only after the response has been completed, because it was handed over
  // by pointer.
  if (e != nullptr) cu_rel_error_1(e);
}

void RsrcRcp::enablePersResourceAttrsNotification(moxa_rmf2v::RMAttributeValueResponse* response,
                                                  const rm_attribute_id_t* ids, std::uint32_t count) {
  ResourceSide side(this, false);
  family::enableNotification(side, response, ids, count, "RsrcRcp::enablePersResourceAttrsNotification");
}

void RsrcRcp::disablePersResourceAttrsNotification(moxa_rmf2v::RMAttributeIdResponse* response,
                                                   const rm_attribute_id_t* ids, std::uint32_t count) {
  ResourceSide side(this, false);
  family::disableNotification(side, response, ids, count, "RsrcRcp::disablePersResourceAttrsNotification");
}

void RsrcRcp::reportPersAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                        moxa_rmf2v::RMAttributeValueResponse* response) {
  const moxa_rmf::RMClassDef& def = rccp_->def();
  const auto taken = family::reportIds(ids, count, def.persResAttrCount,
                                       [this](rm_attribute_id_t id) { return testNotificationFlag(id); });
  // With nothing to report the table is not read, and neither the response nor the subscribers are
  // called.
  if (taken.empty()) return;
  std::vector<rm_attribute_value> values(taken.size());
  std::vector<const char*> names;
  std::vector<std::size_t> at;
  // The handle is filled in from the control point itself; the other attributes are collected for
  // a single table read. The vector at remembers where each result belongs: for the ids {handle,
  // A, B}, names is {A, B} and at is {1, 2}, so read[0] goes to values[1] and read[1] to
  // values[2].
  for (std::size_t i = 0; i < taken.size(); ++i) {
    values[i].rm_attribute_id = taken[i];
    values[i].rm_data_type = def.pPersResAttrs[taken[i]].dataType;
    if (taken[i] == kPersResHandle) {
      values[i].rm_value.rh = const_cast<qn_resource_handle*>(getResourceHandle());
    } else {
      names.push_back(def.pPersResAttrs[taken[i]].pName);
      at.push_back(i);
    }
  }
  if (!names.empty()) {
    moxa_rmf::RMCachedTable* table = rccp_->getTable();
    if (table == nullptr) throw moxa_rmf::RMOperError("RsrcRcp", __LINE__, __FILE__, "no resource table", 0);
    std::vector<rm_attribute_value> read(names.size());
    qn_value_t key{};
    key.rh = const_cast<qn_resource_handle*>(getResourceHandle());
    table->getKeyedValues(QN_RSRC_HANDLE_PTR, key, names.data(), static_cast<std::uint32_t>(names.size()),
                          read.data());
    for (std::size_t j = 0; j < at.size(); ++j) {
      values[at[j]].rm_data_type = read[j].rm_data_type;
      values[at[j]].rm_value = read[j].rm_value;
    }
  }
  // A response means a caller asked for the values; without one they go out as a change
  // notification. The response is not completed here, so more can be added to it afterwards.
  if (response != nullptr)
    response->addAttributeValues(values.data(), static_cast<std::uint32_t>(values.size()));
  else
    notifyPersistentResourceAttrsModified(values.data(), static_cast<std::uint32_t>(values.size()));
  // Only the values read from the table are freed. The handle's entry points at the control
  // point's own handle and must be left alone.
  for (std::size_t j : at) family::freeValue(values[j]);
}

void RsrcRcp::startMonitoringResourceAttrs(moxa_rmf2v::RMAttributeValueResponse* response,
                                           const rm_monitoring_data* data, std::uint32_t count) {
  ResourceSide side(this, tracesName());
  family::startMonitoring(side, response, data, count, "RsrcRcp::startMonitoringResourceAttrs");
}

void RsrcRcp::stopMonitoringResourceAttrs(moxa_rmf2v::RMAttributeIdResponse* response,
                                          const rm_attribute_id_t* ids, std::uint32_t count) {
  ResourceSide side(this, tracesName());
  family::stopMonitoring(side, response, ids, count, "RsrcRcp::stopMonitoringResourceAttrs");
}

// The base class knows no dynamic value beyond the config-changed state. Returning false makes
// reportDynAttributeValues leave the attribute out; an override fills in the value and returns
// true.
bool RsrcRcp::dynValue(rm_attribute_id_t, rm_attribute_value*) { return false; }

void RsrcRcp::reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                       moxa_rmf2v::RMAttributeValueResponse* response) {
  const moxa_rmf::RMClassDef& def = rccp_->def();
  const auto taken = family::reportIds(ids, count, def.dynResAttrCount,
                                       [this](rm_attribute_id_t id) { return testMonitoringFlag(id); });
  std::vector<rm_attribute_value> values;
  for (rm_attribute_id_t id : taken) {
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = def.pDynResAttrs[id].dataType;
    bool have = true;
    // The config-changed state is answered here for every class, so an override of dynValue is
    // never asked for it by this loop. Any other id for which dynValue returns false is left out
    // instead of being sent with a zero value.
    if (id == kDynResConfigChanged)
      v.rm_value.u32 = itsConfigChangedState.load();
    else
      have = dynValue(id, &v);
    if (have) values.push_back(v);
  }
  family::deliver(values, response, [this](const rm_attribute_value* v, std::uint32_t n) {
    notifyDynamicResourceAttrsModified(v, n);
  });
}

}  // namespace morvane_rsrc
