// Trace settings ("*:Errors=255,_MVD:Info=2") and file maps
// ("_MVD:Audit"): parsing and matching. Syntax in tr.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moxa_base::tr_detail {

inline constexpr std::string_view kWildcard = "*";

// One "component:category[=level]" entry; "*" stands for any name.
struct SpecEntry {
  std::string component;
  std::string category;
  int level = 0;  // unused in a map

  bool matches(std::string_view componentName, std::string_view categoryName) const {
    return (component == kWildcard || component == componentName) &&
           (category == kWildcard || category == categoryName);
  }
};

// Whether `name` may name a component or a category: 1..TR_MAX_NAME bytes,
// printable, and none of the characters of the syntax (":,=*" and blanks).
bool validName(std::string_view name);

// The entries of a setting in order, or nothing when any entry is
// malformed. `withLevels` false parses a map (entries without "=level").
std::optional<std::vector<SpecEntry>> parseSpec(std::string_view text, bool withLevels);

}  // namespace moxa_base::tr_detail
