// Class definitions: the record a resource class hands the framework, its
// attribute and action rows, and the checks the framework makes with them
// before a command reaches a control point.
//
// Identifiers: an attribute or action identifier is the row's index in its
// table. Bit lists (invalid, required, handed-to-the-control-point) and the
// 8-byte varieties hold bit n as bit (n % 8) of byte (n / 8), least
// significant first.
//
// The records are plain aggregates so that classes define them as static
// tables. The framework only reads them; they must outlive every control
// point built on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cu_error.h>

#include "moxa_rmf/qn_value.h"
#include "moxa_rmf/rm_constants.h"

namespace moxa_rmf {

// Row property bits the framework acts on. The other bits of a row's
// properties are carried for the class and for clients.
inline constexpr std::uint32_t RM_ATTR_PROP_READ_ONLY = 0x20;  // a client may not set it

// One field of a structured value's layout.
struct RMSdElementDef {
  const char* pName;
  qn_data_type_t dataType;
};

// The layout of a structured value: its fields in order.
struct RMSdDef {
  std::uint32_t elementCount;
  const RMSdElementDef* pElements;
};

// A persistent attribute (a column of the class or resource table).
// pDefaultValue: where the default lies, or null for none. For QN_CHAR_PTR
// it is the text itself; for every other type the address of a variable of
// the type's member (a std::uint32_t for QN_UINT32, a qn_array_t* for an
// array, ...). numDefaults is the class's own count (1 when a default is
// given); the framework takes a default wherever pDefaultValue is set.
struct RMPersAttrDefs {
  const char* pName;
  qn_data_type_t dataType;
  const RMSdDef* pSdDef;
  const void* pDefaultValue;
  std::uint32_t numDefaults;
  std::uint32_t properties;
  std::uint8_t varieties[8];
};

// A dynamic attribute. Counters and quantities are sampled by RMMonitor;
// states and quanta are pushed by the program.
struct RMDynAttrDefs {
  const char* pName;
  qn_data_type_t dataType;
  const RMSdDef* pSdDef;
  tarn_var_type_t varType;
  std::uint32_t properties;
  std::uint8_t varieties[8];
};

// A class or resource action.
struct RMActionDefs {
  const char* pName;
  const RMSdDef* pSdIn;
  const RMSdDef* pSdOut;
  std::uint32_t properties;
  std::uint8_t varieties[8];
};

// The class definition record.
struct RMClassDef {
  const char* pClassName;
  std::uint32_t properties;
  const std::uint8_t* pInvAttrList;   // may not be given at definition (null: none)
  const std::uint8_t* pReqdAttrList;  // must be given at definition (null: none)
  const std::uint8_t* pReqdRcpAttrs;  // handed to createRCP (null: every attribute)
  const RMPersAttrDefs* pPersClassAttrs;
  std::uint32_t persClassAttrCount;
  const RMPersAttrDefs* pPersResAttrs;
  std::uint32_t persResAttrCount;
  const RMDynAttrDefs* pDynClassAttrs;
  std::uint32_t dynClassAttrCount;
  const RMDynAttrDefs* pDynResAttrs;
  std::uint32_t dynResAttrCount;
  const RMActionDefs* pClassActions;
  std::uint32_t classActionCount;
  const RMActionDefs* pResActions;
  std::uint32_t resActionCount;
};

// Bit n of a bit list; a null list has no bit set.
inline bool RMTestBit(const std::uint8_t* list, std::uint32_t n) {
  return list != nullptr && ((list[n / 8] >> (n % 8)) & 1u) != 0;
}
inline void RMSetBit(std::uint8_t* list, std::uint32_t n) { list[n / 8] |= std::uint8_t(1u << (n % 8)); }
inline void RMClearBit(std::uint8_t* list, std::uint32_t n) {
  list[n / 8] &= std::uint8_t(~(1u << (n % 8)));
}
// Whether variety v is one of the 8-byte set (varieties 0..63).
inline bool RMHasVariety(const std::uint8_t (&varieties)[8], std::uint32_t v) {
  return v < 64 && ((varieties[v / 8] >> (v % 8)) & 1u) != 0;
}

// Names of the shared rows.
inline constexpr const char* kRMAttrResourceHandle = "ResourceHandle";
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
RMCheckResult RMCheckDefine(const RMClassDef& def, const rm_attribute_value* values,
                            std::uint32_t count, std::uint32_t* variety);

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
