// The class-definition records: the rows a resource class hands the
// framework (persistent and dynamic attributes, actions, structured-value
// layouts) and the record that gathers them, with the bit-list helpers.
//
// Identifiers: an attribute or action identifier is the row's index in its
// table. Bit lists (invalid, required, handed-to-the-control-point) and the
// 8-byte varieties hold bit n as bit (n % 8) of byte (n / 8), least
// significant first.
//
// Plain aggregates, header only, so that classes define them as static
// tables and both the framework (its checks, moxa_rmf/RMClassDef.h) and the
// registry (its tables are made from the persistent rows) read them without
// either needing the other. They must outlive every reader.
#pragma once

#include <cstdint>

#include <tarn/tn_constants.h>

#include "moxa_rmf/qn_value.h"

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

// Whether an action changes state: who may run it depends on it (only the
// domain's administrators and root may change state). The zero value is
// the cautious one, so an action whose row says nothing counts as a change.
enum RMActionEffect : std::uint32_t {
  RM_ACTION_CHANGES_STATE = 0,
  RM_ACTION_READS_ONLY = 1,
};

// A class or resource action.
struct RMActionDefs {
  const char* pName;
  const RMSdDef* pSdIn;
  const RMSdDef* pSdOut;
  std::uint32_t properties;
  std::uint8_t varieties[8];
  RMActionEffect effect;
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
inline void RMClearBit(std::uint8_t* list, std::uint32_t n) { list[n / 8] &= std::uint8_t(~(1u << (n % 8))); }
// Whether variety v is one of the 8-byte set (varieties 0..63).
inline bool RMHasVariety(const std::uint8_t (&varieties)[8], std::uint32_t v) {
  return v < 64 && ((varieties[v / 8] >> (v % 8)) & 1u) != 0;
}

}  // namespace moxa_rmf
