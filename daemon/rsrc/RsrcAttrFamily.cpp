/*
 * Checks attribute ids and carries out reads, notification switches and monitoring switches on
 * behalf of a control point reached through Side. A switch runs each id through checkId, changes
 * the flag bit or the monitor through Side, and adds the outcome to the response. The two switches
 * that turn something on first ask whether the request is redirected, then collect the accepted
 * ids and have Side report their current values in one call. Exceptions from reads and monitor
 * calls become cu_error_t objects, which are released here once the response has been given them.
 */
#include "RsrcAttrFamily.h"

#include <exception>

#include "morvane/shell/ZENORError.h"
#include "moxa_rmf/RMErrors.h"

namespace morvane_rsrc::family {
namespace {

constexpr int kRowTwice = 2;

// Only these variable types go through monitorStart and monitorStop; for the others monitoring is
// just the flag bit.
bool sampled(tarn_var_type_t t) { return t == TARN_COUNTER || t == TARN_QUANTITY; }

// The caller owns the returned error and must release it, either directly or through answer().
cu_error_t* mapped(std::exception_ptr e) { return moxa_rmf::RMMapExceptionToError(e); }

}  // namespace

cu_error_t* commonError(int code, const char* function, unsigned line) {
  return pkgCommonError(code, function, line, __FILE__, nullptr);
}

cu_error_t* twiceError(const char* name, const char* function, unsigned line) {
  return pkgError(moxa_rmf::RM_E_ATTR_TWICE, kRowTwice, function, line, __FILE__, nullptr, name);
}

cu_error_t* checkId(const Side& side, rm_attribute_id_t id, bool dynamic, const char* function) {
  const std::uint32_t rows = dynamic ? side.dynRows() : side.persRows();
  // The range test must come first because the id indexes the row table below: with 5 rows, id 4
  // goes on and id 5 is refused.
  if (id >= rows) return commonError(moxa_rmf::RM_E_ATTR_ID, function, __LINE__);
  const bool ok =
      dynamic ? side.varietyOk(side.dynRow(id).varieties) : side.varietyOk(side.persRow(id).varieties);
  if (!ok) return commonError(moxa_rmf::RM_E_VARIETY, function, __LINE__);
  return nullptr;
}

// A null error reports success. A non-null one is released here, so the caller must not touch it
// afterwards.
void answer(moxa_rmf2v::RMAttributeValueResponse* response, rm_attribute_id_t id, cu_error_t* error) {
  response->addErrorResponse(static_cast<std::int32_t>(id), error);
  if (error != nullptr) cu_rel_error_1(error);
}

void answer(moxa_rmf2v::RMAttributeIdResponse* response, rm_attribute_id_t id, cu_error_t* error) {
  response->addResponse(static_cast<std::int32_t>(id), error);
  if (error != nullptr) cu_rel_error_1(error);
}

void freeValue(rm_attribute_value& value) {
  if (RMIsPointerType(value.rm_data_type)) RMFreeValue(value.rm_data_type, &value.rm_value);
}

void answerRead(moxa_rmf2v::RMAttributeValueResponse* response, const std::vector<Column>& columns,
                const ColumnReader& read) {
  if (columns.empty()) return;
  std::vector<const char*> names;
  names.reserve(columns.size());
  for (const Column& c : columns) names.push_back(c.name);
  std::vector<rm_attribute_value> values(columns.size());
  try {
    read(names.data(), static_cast<std::uint32_t>(names.size()), values.data());
  } catch (...) {
    // One error serves every column, so it is released once, after the loop.
    cu_error_t* e = mapped(std::current_exception());
    for (const Column& c : columns) response->addErrorResponse(static_cast<std::int32_t>(c.id), e);
    cu_rel_error_1(e);
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Values match columns by position; the id is filled in here, whatever the reader left in it.
    values[i].rm_attribute_id = columns[i].id;
    response->addAttributeValues(&values[i], 1);
    freeValue(values[i]);
  }
}

void deliver(std::vector<rm_attribute_value>& values, moxa_rmf2v::RMAttributeValueResponse* response,
             const Notify& notify) {
  if (!values.empty()) {
    if (response != nullptr)
      response->addAttributeValues(values.data(), static_cast<std::uint32_t>(values.size()));
    else
      notify(values.data(), static_cast<std::uint32_t>(values.size()));
  }
  // Runs for both routes; the entries stay in the vector, but their pointer values must not be
  // used after this.
  for (rm_attribute_value& v : values) freeValue(v);
}

std::vector<rm_attribute_id_t> reportIds(const rm_attribute_id_t* ids, std::uint32_t count,
                                         std::uint32_t rows,
                                         const std::function<bool(rm_attribute_id_t)>& take) {
  std::vector<rm_attribute_id_t> out;
  std::vector<bool> taken(rows, false);
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = ids[i];
    // The range test guards the index into taken, and take is asked last. With 4 rows and a take
    // that accepts all, ids 2, 7, 2, 1 give 2, 1.
    if (id >= rows || taken[id] || !take(id)) continue;
    taken[id] = true;
    out.push_back(id);
  }
  return out;
}

void enableNotification(Side& side, moxa_rmf2v::RMAttributeValueResponse* response,
                        const rm_attribute_id_t* ids, std::uint32_t count, const char* function) {
  if (side.redirected(response)) return;
  std::vector<rm_attribute_id_t> enabled;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = ids[i];
    if (cu_error_t* e = checkId(side, id, false, function)) {
      answer(response, id, e);
      continue;
    }
    // An id that is already on, or repeated in this call, is skipped without an answer or a new
    // report.
    if (side.notified(id)) continue;
    side.setNotified(id, true);
    enabled.push_back(id);
  }
  if (!enabled.empty()) {
    // The bits stay set when the current values cannot be read: the client
    // hears the next change all the same.
    try {
      side.reportPers(enabled.data(), static_cast<std::uint32_t>(enabled.size()), response);
    } catch (...) {
    }
  }
  response->complete();
}

void disableNotification(Side& side, moxa_rmf2v::RMAttributeIdResponse* response,
                         const rm_attribute_id_t* ids, std::uint32_t count, const char* function) {
  for (std::uint32_t i = 0; i < count; ++i) {
    cu_error_t* e = checkId(side, ids[i], false, function);
    // The old state is not looked at, so switching off an id that is already off also counts as
    // success.
    if (e == nullptr) side.setNotified(ids[i], false);
    answer(response, ids[i], e);
  }
  response->complete();
}

void startMonitoring(Side& side, moxa_rmf2v::RMAttributeValueResponse* response,
                     const rm_monitoring_data* data, std::uint32_t count, const char* function) {
  if (side.redirected(response)) return;
  side.traceMonitoring("start");
  std::vector<rm_attribute_id_t> started;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = data[i].rm_attribute_id;
    cu_error_t* e = checkId(side, id, true, function);
    if (e == nullptr && sampled(side.dynRow(id).varType)) {
      try {
        // Started before the flag is set, so a failed start leaves the flag as it was and the id
        // gets the error instead of a value.
        side.monitorStart(data[i].rm_reporting_interval, id);
      } catch (...) {
        e = mapped(std::current_exception());
      }
    }
    if (e != nullptr) {
      answer(response, id, e);
      continue;
    }
    side.setMonitored(id, true);
    started.push_back(id);
  }
  if (!started.empty()) {
    // Every started id is answered: with its value, or with the failure of
    // the report.
    try {
      side.reportDyn(started.data(), static_cast<std::uint32_t>(started.size()), response);
    } catch (...) {
      // The ids stay monitored although their report failed; they share one error, released after
      // the loop.
      cu_error_t* e = mapped(std::current_exception());
      for (rm_attribute_id_t id : started) response->addErrorResponse(static_cast<std::int32_t>(id), e);
      cu_rel_error_1(e);
    }
  }
  response->complete();
}

void stopMonitoring(Side& side, moxa_rmf2v::RMAttributeIdResponse* response, const rm_attribute_id_t* ids,
                    std::uint32_t count, const char* function) {
  side.traceMonitoring("stop");
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = ids[i];
    cu_error_t* e = checkId(side, id, true, function);
    // A valid id that is not monitored skips the monitor and is answered as a success.
    if (e == nullptr && side.monitored(id)) {
      if (sampled(side.dynRow(id).varType)) {
        try {
          side.monitorStop(id);
        } catch (...) {
          e = mapped(std::current_exception());
        }
      }
      // When monitorStop fails the flag stays set, so a later stop tries the monitor again.
      if (e == nullptr) side.setMonitored(id, false);
    }
    answer(response, id, e);
  }
  response->complete();
}

}  // namespace morvane_rsrc::family
