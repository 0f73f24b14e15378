// Typed reads of one event attribute. Values come from another resource
// manager: a pointer member of the value is used only when the attribute's
// data type says it holds one, and a wrong type reads as absent.
#pragma once

#include <cstdint>
#include <cstring>

#include "tarn/tn.h"

namespace tnattr {

inline bool named(const tn_attribute_t& a, const char* name) {
  return name != nullptr && a.tn_at_name != nullptr && std::strcmp(a.tn_at_name, name) == 0;
}
inline bool number(const tn_attribute_t& a, std::uint32_t* out) {
  if (a.tn_at_dtype != QN_UINT32 && a.tn_at_dtype != QN_INT32) return false;
  *out = a.tn_at_value.u32;
  return true;
}
inline const char* text(const tn_attribute_t& a) {
  return a.tn_at_dtype == QN_CHAR_PTR ? a.tn_at_value.str : nullptr;
}
inline const qn_array_t* array(const tn_attribute_t& a, qn_data_type_t type) {
  return a.tn_at_dtype == type ? a.tn_at_value.array : nullptr;
}
inline const qn_resource_handle* handleOf(const tn_attribute_t& a) {
  return a.tn_at_dtype == QN_RSRC_HANDLE_PTR ? a.tn_at_value.rh : nullptr;
}

}  // namespace tnattr
