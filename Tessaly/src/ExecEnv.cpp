/*
 * Keeps the name and value pairs of an environment, each name once: a null or empty value removes
 * the name, and a new name beyond kMaxEntries is dropped without notice.
 */
#include "tessaly/ExecEnv.h"

#include <algorithm>

namespace tessaly {

void ExecEnv::add(const char* name, const char* value) {
  if (name == nullptr || *name == '\0') return;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == name; });
  if (value == nullptr || *value == '\0') {
    if (it != entries_.end()) entries_.erase(it);
    return;
  }
  if (it != entries_.end())
    it->second = value;
  else if (entries_.size() < kMaxEntries)
    entries_.emplace_back(name, value);
}

const std::string* ExecEnv::get(const char* name) const {
  for (const auto& e : entries_)
    if (e.first == name) return &e.second;
  return nullptr;
}

}  // namespace tessaly
