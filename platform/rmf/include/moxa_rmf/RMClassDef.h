// Class definitions: the checks the framework makes with a class's records
// (moxa_rmf/RMClassRecords.h) before a command reaches a control point, and
// the lookups it makes in them.
//
// The framework only reads the records; they must outlive every control
// point built on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cu_error.h>
#include <qn/attr_names.h>

#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/qn_value.h"
#include "moxa_rmf/rm_constants.h"

namespace moxa_rmf {

// Names of the shared rows.
inline constexpr const char* kRMAttrResourceHandle = qn::attr::kResourceHandle;
inline constexpr const char* kRMAttrVariety = "Variety";

// The row index of a persistent resource attribute by exact name, or -1.
int RMFindPersResAttr(const RMClassDef& def, const char* name);

// The variety of a new resource: the value of its "Variety" attribute when
// given, else the lowest variety of the class's first resource row, else 1.
std::uint32_t RMDefaultVariety(const RMClassDef& def);

// A checked attribute value: the framework's refusal of one value, by its
// position in the request.
struct RMValueRefusal {
  std::uint32_t position;
  rm_attribute_id_t id;
  cu_error_t* error;  // owned by the holder of the RMCheckResult
};

// Result of a check: refusals in request order. Releases its errors.
class RMCheckResult {
 public:
  RMCheckResult() = default;
  RMCheckResult(const RMCheckResult&) = delete;
  RMCheckResult& operator=(const RMCheckResult&) = delete;
  RMCheckResult(RMCheckResult&& o) noexcept : refusals_(std::move(o.refusals_)) { o.refusals_.clear(); }
  ~RMCheckResult();

  bool ok() const { return refusals_.empty(); }
  const std::vector<RMValueRefusal>& refusals() const { return refusals_; }
  bool refused(std::uint32_t position) const;
  void add(std::uint32_t position, rm_attribute_id_t id, cu_error_t* error);

 private:
  std::vector<RMValueRefusal> refusals_;
};

// The checks of a definition, in this order per value: identifier in range
// (RM_E_ATTR_ID), given once (RM_E_ATTR_TWICE), not in the invalid list
// (RM_E_ATTR_ID, "cannot be specified when defining"), the row's data type
// (RM_E_DATA_TYPE), the row's varieties contain the new resource's variety
// (RM_E_VARIETY); then every attribute of the required list given
// (RM_E_ATTR_REQUIRED, position = count) and the variety itself one of the
// class's (RM_E_VARIETY). `variety` receives the new resource's variety.
RMCheckResult RMCheckDefine(const RMClassDef& def, const rm_attribute_value* values, std::uint32_t count,
                            std::uint32_t* variety);

// The checks of a change of resource attributes (`classAttrs` false) or
// class attributes (true): range, given once, read-only (RM_E_ATTR_READ_ONLY),
// data type, and for resource attributes the control point's variety.
RMCheckResult RMCheckSet(const RMClassDef& def, bool classAttrs, std::uint32_t variety,
                         const rm_attribute_value* values, std::uint32_t count);

// Range and variety of an action identifier: null, or the error to answer.
cu_error_t* RMCheckAction(const RMClassDef& def, bool classAction, std::uint32_t variety,
                          std::int32_t actionId);

// A packed copy of a row's default into `out` (type and value); false when
// the row has none or memory runs out.
bool RMDefaultValue(const RMPersAttrDefs& row, qn_data_type_t* type, qn_value_t* out);

}  // namespace moxa_rmf
