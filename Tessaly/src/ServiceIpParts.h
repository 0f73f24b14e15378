// Readers shared by the service address class's control points.
#pragma once

#include <cstdint>

#include <cu_ifs.h>
#include <moxa_rmf/qn_value.h>

#include "tessaly/AddressValues.h"
#include "tessaly/ServiceIpChecks.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

inline constexpr int kServiceIpMsgNoInterface = 14;

// The value of attribute `id` among `values` when it carries data, else null.
inline const rm_attribute_value* findServiceIpValue(const rm_attribute_value* values, std::uint32_t count,
                                                    rm_attribute_id_t id) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (values[i].rm_attribute_id == id && values[i].rm_data_type != QN_UNKNOWN) return &values[i];
  return nullptr;
}

// A text value (null for another type, no text or no value).
inline const char* serviceIpTextOf(const rm_attribute_value* v) {
  return v != nullptr && v->rm_data_type == QN_CHAR_PTR ? v->rm_value.str : nullptr;
}

// The node's interface list; a list that comes with an error code is used,
// no list at all throws error id 1, message 14.
inline IfsList readServiceIpList(const char* func) {
  ifs_info_array* raw = nullptr;
  (void)cu_ifs_getaddrs_2(&raw, kServiceIpIfsOptions);
  IfsList list(raw);
  if (!list) TYDException(func, __LINE__, __FILE__, 1, kServiceIpMsgNoInterface);
  return list;
}

// Throws message 23 when `text` is a base address of this node. A list
// that cannot be read refuses too: the address cannot be judged.
inline void refuseServiceIpBaseAddress(const char* text, const char* func) {
  if (text == nullptr || *text == '\0') return;
  IfsList list = readServiceIpList(func);
  if (cu_error_t* e = checkNotBaseAddress(text, list.get())) TYDException(func, __LINE__, __FILE__, e);
}

}  // namespace tessaly
