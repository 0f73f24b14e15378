// Readers of attribute values shared by the application class's units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <moxa_rmf/qn_value.h>

#include "tessaly/ApplicationClassDef.h"

namespace tessaly {

// The error id of a request the resource's state refuses, and the value of
// an action argument that was not given.
inline constexpr std::int32_t kErrIdState = 0x1802d;
inline constexpr std::uint32_t kNotGiven = 0xffffffffu;

// The value of attribute `id` among `values` when it carries data (the
// framework marks an attribute not given with QN_UNKNOWN), else null.
inline const rm_attribute_value* findValue(const rm_attribute_value* values, std::uint32_t count,
                                           rm_attribute_id_t id) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (values[i].rm_attribute_id == id && values[i].rm_data_type != QN_UNKNOWN) return &values[i];
  return nullptr;
}

inline bool carriesData(const rm_attribute_value& v) { return v.rm_data_type != QN_UNKNOWN; }

// A text value (null for another type or no text).
inline const char* textOf(const rm_attribute_value& v) {
  return v.rm_data_type == QN_CHAR_PTR ? v.rm_value.str : nullptr;
}
inline std::string stringOf(const rm_attribute_value& v) {
  const char* t = textOf(v);
  return t != nullptr ? t : "";
}
inline bool nonEmptyText(const rm_attribute_value& v) {
  const char* t = textOf(v);
  return t != nullptr && *t != '\0';
}

inline std::vector<std::uint64_t> u64sOf(const rm_attribute_value& v) {
  std::vector<std::uint64_t> out;
  if (v.rm_data_type != QN_UINT64_ARRAY || v.rm_value.array == nullptr) return out;
  for (std::uint32_t i = 0; i < v.rm_value.array->element_count; ++i)
    out.push_back(v.rm_value.array->elements[i].u64);
  return out;
}

// Every text of a text array (a null element counts as an empty text).
inline std::vector<std::string> textsOf(const rm_attribute_value& v) {
  std::vector<std::string> out;
  if (v.rm_data_type != QN_CHAR_PTR_ARRAY || v.rm_value.array == nullptr) return out;
  for (std::uint32_t i = 0; i < v.rm_value.array->element_count; ++i) {
    const char* s = v.rm_value.array->elements[i].str;
    out.emplace_back(s != nullptr ? s : "");
  }
  return out;
}

// A list that holds a real entry (not just one empty entry).
inline bool hasRealEntry(const std::vector<std::string>& list) {
  return !list.empty() && !(list.size() == 1 && list[0].empty());
}

// RunCommandsSync: below 512, and at most 3 unless the newer level is active.
inline bool runSyncRefused(std::uint32_t value, bool newerLevel) {
  return value >= kRunSyncLimit || (value > kRunSyncOldMax && !newerLevel);
}

// The cleanup pair: a CleanupCommand that is set needs a CleanupCommandTimeout
// other than 0, in whichever order the two values come.
struct CleanupPairRule {
  bool commandSet = false;
  std::uint32_t timeout = DefCleanupTimeout;
  // Takes a CleanupCommand or CleanupCommandTimeout value; true when the
  // pair is refused now.
  bool refuses(const rm_attribute_value& v) {
    if (v.rm_attribute_id == kAttrCleanupCommand) {
      if (nonEmptyText(v)) commandSet = true;
    } else {
      timeout = v.rm_value.u32;
    }
    return commandSet && timeout == 0;
  }
};

// The rules definition and change share: MonitorCommandPeriod, RunCommandsSync,
// ProtectionMode, SetHealthState and the cleanup pair. Throws the refusal
// (TYDException) naming `funcName`; false for an attribute of no such rule.
bool checkSharedRule(const rm_attribute_value& value, bool newerLevel, CleanupPairRule* cleanupPair,
                     const char* funcName);

}  // namespace tessaly
