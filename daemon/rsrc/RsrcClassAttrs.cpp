// The attribute family of a class control point: its class attributes and
// class actions.
#include <vector>

#include "RsrcAttrFamily.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcRccp.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMMonitor.h"

namespace morvane_rsrc {
namespace {

// Shows the class's own attributes to the shared family functions, which work on any Side. It
// holds no state beyond the control point and its definition, so the methods below make one on the
// stack for a single call.
class ClassSide : public family::Side {
 public:
  explicit ClassSide(RsrcRccp* rccp) : rccp_(rccp), def_(rccp->def()) {}
  std::uint32_t persRows() const override { return def_.persClassAttrCount; }
  std::uint32_t dynRows() const override { return def_.dynClassAttrCount; }
  // The id is the position in the table and is not checked here: it must be below persRows(). The
  // same holds for dynRow and dynRows().
  const moxa_rmf::RMPersAttrDefs& persRow(rm_attribute_id_t id) const override {
    return def_.pPersClassAttrs[id];
  }
  const moxa_rmf::RMDynAttrDefs& dynRow(rm_attribute_id_t id) const override {
    return def_.pDynClassAttrs[id];
  }
  // Class attributes are not filtered by variety, so every mask passes.
  bool varietyOk(const std::uint8_t (&)[8]) const override { return true; }
  // Persistent attributes use the notification flags and dynamic ones the monitoring flags. Both
  // tables count their ids from 0, so mixing the two sets would switch on a different attribute.
  bool notified(rm_attribute_id_t id) const override { return rccp_->testNotificationFlag(id); }
  void setNotified(rm_attribute_id_t id, bool on) override { rccp_->setNotificationFlag(id, on); }
  bool monitored(rm_attribute_id_t id) const override { return rccp_->testMonitoringFlag(id); }
  void setMonitored(rm_attribute_id_t id, bool on) override { rccp_->setMonitoringFlag(id, on); }
  // Without a monitor object nothing is started, and no error is raised from here.
  void monitorStart(std::uint32_t interval, rm_attribute_id_t id) override {
    if (moxa_rmf2v::RMMonitor* m = rccp_->getMonitor())
      m->startMonitoring(rccp_, static_cast<std::int32_t>(interval), id, 0);
  }
  void monitorStop(rm_attribute_id_t id) override {
    if (moxa_rmf2v::RMMonitor* m = rccp_->getMonitor()) m->stopMonitoring(rccp_, id);
  }
  void reportPers(const rm_attribute_id_t* ids, std::uint32_t n,
                  moxa_rmf2v::RMAttributeValueResponse* r) override {
    rccp_->reportPersAttributeValues(ids, n, r);
  }
  void reportDyn(const rm_attribute_id_t* ids, std::uint32_t n,
                 moxa_rmf2v::RMAttributeValueResponse* r) override {
    rccp_->reportDynAttributeValues(ids, n, r);
  }
  bool redirected(moxa_rmf2v::RMResponse* response) override { return rccp_->redirected(response); }

 private:
  RsrcRccp* rccp_;
  const moxa_rmf::RMClassDef& def_;
};

// Pairs a table row with its id. The id must already be checked against the row count.
family::Column column(const moxa_rmf::RMPersAttrDefs* rows, rm_attribute_id_t id) {
  return {id, rows[id].dataType, rows[id].pName};
}

}  // namespace

// Refused ids are answered one by one, and the remaining ones are read together in one table call.
// With 3 rows and the ids 0, 5, 0, the 5 gets the attribute id error, the second 0 gets the
// asked-twice error, and only the first 0 is read. The response is completed once, after all
// answers.
void RsrcRccp::getClassAttributeValues(moxa_rmf2v::RMAttributeValueResponse* response,
                                       const rm_attribute_id_t* ids, std::uint32_t count) {
  const char* fn = "RsrcRccp::getClassAttributeValues";
  const std::uint32_t rows = def().persClassAttrCount;
  std::vector<bool> asked(rows, false);
  std::vector<family::Column> read;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = ids[i];
    // The range check must come first, because asked and the definition rows are both indexed by
    // id.
    if (id >= rows) {
      family::answer(response, id, family::commonError(moxa_rmf::RM_E_ATTR_ID, fn, __LINE__));
    } else if (asked[id]) {
      family::answer(response, id, family::twiceError(def().pPersClassAttrs[id].pName, fn, __LINE__));
    } else {
      asked[id] = true;
      read.push_back(column(def().pPersClassAttrs, id));
    }
  }
  family::answerRead(response, read,
                     [this](const char* const* names, std::uint32_t n, rm_attribute_value* out) {
                       // The check sits inside the callback, so a missing table reaches answerRead
                       // as an exception, in the same way as a failing read.
                       if (pItsClassTable == nullptr)
                         throw moxa_rmf::RMOperError("RsrcRccp", __LINE__, __FILE__, "no class table", 0);
                       pItsClassTable->getClassValues(names, n, out);
                     });
  response->complete();
}

// Checks each value on its own, writes all accepted ones with a single table call, completes the
// response and only then tells subscribers. A refused value does not stop the others from being
// written.
void RsrcRccp::setClassAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response,
                                       const rm_attribute_value* values, std::uint32_t count) {
  const char* fn = "RsrcRccp::setClassAttributeValues";
  const std::uint32_t rows = def().persClassAttrCount;
  // Marks only values that passed every check. If id 1 comes first with a wrong type and then with
  // the right one, the first gets the data type error and the second is still written. A third
  // would be refused as a repeat.
  std::vector<bool> accepted(rows, false);
  std::vector<rm_attribute_value> write;
  std::vector<const char*> names;
  std::vector<rm_attribute_value> notify;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    const rm_attribute_id_t id = v.rm_attribute_id;
    cu_error_t* e = nullptr;
    // The order matters: the later checks index the tables by id, so the range must be settled
    // first. Only the first failing check is reported.
    if (id >= rows)
      e = family::commonError(moxa_rmf::RM_E_ATTR_ID, fn, __LINE__);
    else if (accepted[id])
      e = family::twiceError(def().pPersClassAttrs[id].pName, fn, __LINE__);
    else if ((def().pPersClassAttrs[id].properties & moxa_rmf::RM_ATTR_PROP_READ_ONLY) != 0)
      e = family::commonError(moxa_rmf::RM_E_ATTR_READ_ONLY, fn, __LINE__);
    else if (v.rm_data_type != def().pPersClassAttrs[id].dataType)
      e = family::commonError(moxa_rmf::RM_E_DATA_TYPE, fn, __LINE__);
    if (e != nullptr) {
      family::answer(response, id, e);
      continue;
    }
    accepted[id] = true;
    // write and names grow together, since the table matches a value to its column by position.
    write.push_back(v);
    names.push_back(def().pPersClassAttrs[id].pName);
    if (testNotificationFlag(id)) notify.push_back(v);
  }
  // Stays false when nothing was accepted or the write threw, and then no configuration change is
  // reported below.
  bool written = false;
  if (!write.empty()) {
    try {
      // Thrown inside the try block so that a missing table is answered like any other failed
      // write.
      if (pItsClassTable == nullptr) throw moxa_rmf::RMOperError(fn, __LINE__, __FILE__, "no class table", 0);
      pItsClassTable->setClassValues(names.data(), write.data(), static_cast<std::uint32_t>(write.size()));
      written = true;
    } catch (...) {
      // One error answers every value of the failed call, so it is released once, after the loop.
      cu_error_t* e = moxa_rmf::RMMapExceptionToError(std::current_exception());
      for (const rm_attribute_value& v : write)
        response->addResponse(static_cast<std::int32_t>(v.rm_attribute_id), e);
      cu_rel_error_1(e);
      // Subscribers must not hear of values whose write failed.
      notify.clear();
    }
  }
  // Written values are answered by the completion alone.
  response->complete();
  if (!notify.empty())
    notifyPersistentClassAttrsModified(notify.data(), static_cast<std::uint32_t>(notify.size()));
  // Reported once per call, however many values were written, and only while the attribute is
  // monitored. The null response makes it a notification instead of part of an answer.
  if (written && testMonitoringFlag(kDynClassConfigChanged)) {
    const rm_attribute_id_t changed = kDynClassConfigChanged;
    reportDynAttributeValues(&changed, 1, nullptr);
  }
}

// Refuses every action: neither the action id nor the input is looked at. The error is released
// only after the response is completed.
void RsrcRccp::invokeClassAction(moxa_rmf2v::RMActionResponse* response, std::int32_t,
                                 const qn_structured_data*) {
  cu_error_t* e = family::commonError(moxa_rmf::RM_E_ACTION_ID, "RsrcRccp::invokeClassAction", __LINE__);
  response->setActionError(e);
  response->complete();
  if (e != nullptr) cu_rel_error_1(e);
}

void RsrcRccp::enablePersClassAttrsNotification(moxa_rmf2v::RMAttributeValueResponse* response,
                                                const rm_attribute_id_t* ids, std::uint32_t count) {
  ClassSide side(this);
  family::enableNotification(side, response, ids, count, "RsrcRccp::enablePersClassAttrsNotification");
}

void RsrcRccp::disablePersClassAttrsNotification(moxa_rmf2v::RMAttributeIdResponse* response,
                                                 const rm_attribute_id_t* ids, std::uint32_t count) {
  ClassSide side(this);
  family::disableNotification(side, response, ids, count, "RsrcRccp::disablePersClassAttrsNotification");
}

// Serves two callers: with a response the values go into that answer, and with a null response
// they go out as a notification. The response is not completed here, so that stays with the
// caller.
void RsrcRccp::reportPersAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                         moxa_rmf2v::RMAttributeValueResponse* response) {
  // Reduces the ids to those reportIds lets through, given the row count and the notification
  // flags. The rest of the method works on this list only.
  const auto taken = family::reportIds(ids, count, def().persClassAttrCount,
                                       [this](rm_attribute_id_t id) { return testNotificationFlag(id); });
  if (taken.empty() || pItsClassTable == nullptr) return;
  std::vector<const char*> names;
  for (rm_attribute_id_t id : taken) names.push_back(def().pPersClassAttrs[id].pName);
  // Sized before the read, because the table fills the slots by position: values[i] belongs to
  // names[i] and so to taken[i].
  std::vector<rm_attribute_value> values(taken.size());
  pItsClassTable->getClassValues(names.data(), static_cast<std::uint32_t>(names.size()), values.data());
  // The table was asked by column name, so the attribute ids are put in from the list before the
  // values are passed on.
  for (std::size_t i = 0; i < taken.size(); ++i) values[i].rm_attribute_id = taken[i];
  if (response != nullptr)
    response->addAttributeValues(values.data(), static_cast<std::uint32_t>(values.size()));
  else
    notifyPersistentClassAttrsModified(values.data(), static_cast<std::uint32_t>(values.size()));
  // The values read from the table belong to this method and are freed after both ways of
  // delivery.
  for (rm_attribute_value& v : values) family::freeValue(v);
}

void RsrcRccp::startMonitoringClassAttrs(moxa_rmf2v::RMAttributeValueResponse* response,
                                         const rm_monitoring_data* data, std::uint32_t count) {
  ClassSide side(this);
  family::startMonitoring(side, response, data, count, "RsrcRccp::startMonitoringClassAttrs");
}

void RsrcRccp::stopMonitoringClassAttrs(moxa_rmf2v::RMAttributeIdResponse* response,
                                        const rm_attribute_id_t* ids, std::uint32_t count) {
  ClassSide side(this);
  family::stopMonitoring(side, response, ids, count, "RsrcRccp::stopMonitoringClassAttrs");
}

// Only attributes of type QN_NONE have a value here, a plain 1 that says the event happened. For
// any other type the result is false and the caller leaves the attribute out. The id must be below
// the dynamic row count.
bool RsrcRccp::classDynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  if (def().pDynClassAttrs[id].dataType != QN_NONE) return false;
  value->rm_value.u32 = 1;
  return true;
}

// Builds the values in memory without touching the class table. They hold no allocated data, so
// unlike the persistent report there is nothing to free. The callback given to deliver is the way
// out to subscribers.
void RsrcRccp::reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                        moxa_rmf2v::RMAttributeValueResponse* response) {
  const auto taken = family::reportIds(ids, count, def().dynClassAttrCount,
                                       [this](rm_attribute_id_t id) { return testMonitoringFlag(id); });
  std::vector<rm_attribute_value> values;
  for (rm_attribute_id_t id : taken) {
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = def().pDynClassAttrs[id].dataType;
    if (classDynValue(id, &v)) values.push_back(v);
  }
  family::deliver(values, response, [this](const rm_attribute_value* v, std::uint32_t n) {
    notifyDynamicClassAttrsModified(v, n);
  });
}

}  // namespace morvane_rsrc
