// Small value helpers the classes share: the text of a value, a new text
// value, an empty handle array.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/qn_value.h"

namespace morvane_rsrc {

// The text of a QN_CHAR_PTR value; empty for none or another type.
inline std::string textOf(const rm_attribute_value* v) {
  if (v == nullptr || v->rm_data_type != QN_CHAR_PTR || v->rm_value.str == nullptr) return {};
  return v->rm_value.str;
}

// Gives `v` a copy of `s` (the value's owner frees it).
inline void text(rm_attribute_value* v, const std::string& s) { v->rm_value.str = strdup(s.c_str()); }

// Gives `v` an empty handle array (the value's owner frees it).
inline void emptyHandles(rm_attribute_value* v) {
  v->rm_value.array = RMMakeArray(QN_RSRC_HANDLE_PTR_ARRAY, nullptr, 0);
}

}  // namespace morvane_rsrc
