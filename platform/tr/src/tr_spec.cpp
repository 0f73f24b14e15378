/*
 * Turns the text of a trace setting or file map into SpecEntry values. parseSpec splits it at
 * commas, each item at its first ':' and, with levels, at the first '=' after that, then trims and
 * checks the parts. One bad item discards the whole result, so a caller never sees a partial list.
 */
#include "tr_spec.h"

#include "tr.h"

namespace moxa_base::tr_detail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool validPattern(std::string_view name) { return name == kWildcard || validName(name); }

std::optional<int> parseLevel(std::string_view s) {
  // Three digits keep v at 999 or less, so it cannot overflow before the range check.
  if (s.empty() || s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > static_cast<int>(TR_MAX_LEVEL)) return std::nullopt;
  return v;
}

}  // namespace

bool validName(std::string_view name) {
  if (name.empty() || name.size() > TR_MAX_NAME) return false;
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, pass the test against ' '.
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f || c == ':' || c == ',' || c == '=' || c == '*') return false;
  }
  return true;
}

std::optional<std::vector<SpecEntry>> parseSpec(std::string_view text, bool withLevels) {
  std::vector<SpecEntry> entries;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = trim(text.substr(pos, end - pos));
    pos = end + 1;
    // Blank items are skipped: "" gives an empty list, not nullopt, and a trailing comma does no
    // harm.
    if (item.empty()) continue;

    size_t colon = item.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view component = trim(item.substr(0, colon));
    std::string_view rest = item.substr(colon + 1);
    // In a map a '=' stays in the category, where validName refuses it.
    std::string_view category = rest;
    int level = 0;
    if (withLevels) {
      size_t eq = rest.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      category = rest.substr(0, eq);
      std::optional<int> parsed = parseLevel(trim(rest.substr(eq + 1)));
      if (!parsed) return std::nullopt;
      level = *parsed;
    }
    category = trim(category);
    if (!validPattern(component) || !validPattern(category)) return std::nullopt;
    entries.push_back(SpecEntry{std::string(component), std::string(category), level});
  }
  return entries;
}

}  // namespace moxa_base::tr_detail
