// The attribute family that class and resource control points share: the
// per-identifier checks and the notification and monitoring switches. A
// control point hands the family its side (rows, flag bits, monitor,
// reports, the master test); the family answers and completes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <cu_error.h>

#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMResponse.h"

namespace morvane_rsrc::family {

class Side {
 public:
  virtual ~Side() = default;
  virtual std::uint32_t persRows() const = 0;
  virtual std::uint32_t dynRows() const = 0;
  virtual const moxa_rmf::RMPersAttrDefs& persRow(rm_attribute_id_t id) const = 0;
  virtual const moxa_rmf::RMDynAttrDefs& dynRow(rm_attribute_id_t id) const = 0;
  // Whether a row of these varieties applies (a class: always).
  virtual bool varietyOk(const std::uint8_t (&varieties)[8]) const = 0;
  virtual bool notified(rm_attribute_id_t id) const = 0;
  virtual void setNotified(rm_attribute_id_t id, bool on) = 0;
  virtual bool monitored(rm_attribute_id_t id) const = 0;
  virtual void setMonitored(rm_attribute_id_t id, bool on) = 0;
  virtual void monitorStart(std::uint32_t interval, rm_attribute_id_t id) = 0;
  virtual void monitorStop(rm_attribute_id_t id) = 0;
  virtual void reportPers(const rm_attribute_id_t* ids, std::uint32_t count,
                          moxa_rmf2v::RMAttributeValueResponse* response) = 0;
  virtual void reportDyn(const rm_attribute_id_t* ids, std::uint32_t count,
                         moxa_rmf2v::RMAttributeValueResponse* response) = 0;
  // True (and the response redirected) when this node is not the master.
  virtual bool redirected(moxa_rmf2v::RMResponse* response) = 0;
  // Traced before a monitoring start or stop (the object's name).
  virtual void traceMonitoring(const char* /*what*/) {}
};

// One column to read: id, the row's type and name.
struct Column {
  rm_attribute_id_t id;
  qn_data_type_t type;
  const char* name;
};

// The packaged common error `code` (traced); the caller releases it.
cu_error_t* commonError(int code, const char* function, unsigned line);
// 2621-002 with the attribute's name.
cu_error_t* twiceError(const char* name, const char* function, unsigned line);
// The range check and, for `dynamic` or persistent rows, the variety check;
// null when `id` passes.
cu_error_t* checkId(const Side& side, rm_attribute_id_t id, bool dynamic, const char* function);
// Answers `id` with `error` and releases the error.
void answer(moxa_rmf2v::RMAttributeValueResponse* response, rm_attribute_id_t id, cu_error_t* error);
void answer(moxa_rmf2v::RMAttributeIdResponse* response, rm_attribute_id_t id, cu_error_t* error);
// Frees a value of a pointer type read from a table.
void freeValue(rm_attribute_value& value);

// Reads `columns` in one call of `read` (names, count, values out) and adds
// each value to the response in order; a failure of the read answers every
// column's id with the mapped error. Does not complete the response.
using ColumnReader =
    std::function<void(const char* const* names, std::uint32_t count, rm_attribute_value* out)>;
void answerRead(moxa_rmf2v::RMAttributeValueResponse* response, const std::vector<Column>& columns,
                const ColumnReader& read);

// The four switches (each completes the response).
void enableNotification(Side& side, moxa_rmf2v::RMAttributeValueResponse* response,
                        const rm_attribute_id_t* ids, std::uint32_t count, const char* function);
void disableNotification(Side& side, moxa_rmf2v::RMAttributeIdResponse* response,
                         const rm_attribute_id_t* ids, std::uint32_t count, const char* function);
void startMonitoring(Side& side, moxa_rmf2v::RMAttributeValueResponse* response,
                     const rm_monitoring_data* data, std::uint32_t count, const char* function);
void stopMonitoring(Side& side, moxa_rmf2v::RMAttributeIdResponse* response, const rm_attribute_id_t* ids,
                    std::uint32_t count, const char* function);

// Hands the values of a report to the response, or without one to
// `notify` (the clients that watch them); then frees the values.
using Notify = std::function<void(const rm_attribute_value* values, std::uint32_t count)>;
void deliver(std::vector<rm_attribute_value>& values, moxa_rmf2v::RMAttributeValueResponse* response,
             const Notify& notify);

// The ids of a report: in range, each once, and passing `take`.
std::vector<rm_attribute_id_t> reportIds(const rm_attribute_id_t* ids, std::uint32_t count,
                                         std::uint32_t rows,
                                         const std::function<bool(rm_attribute_id_t)>& take);

}  // namespace morvane_rsrc::family
