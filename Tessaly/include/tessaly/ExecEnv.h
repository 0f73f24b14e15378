// ExecEnv: the environment an application's commands run with, as names
// and values in the order they were first added. Nothing else is passed to
// a command (there is no PATH: commands are named by absolute path).
//
// Thread safety: none of its own; the resource control point that owns it
// uses it under the resource's lock.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tessaly {

class ExecEnv {
 public:
  // The most variables the list holds.
  static constexpr std::size_t kMaxEntries = 20;

  // Sets `name` to `value` (a set name keeps its place); a null or empty
  // value removes the name, and the entries behind it move forward. A null
  // or empty name does nothing. A new name while kMaxEntries are set is
  // dropped: the list never grows beyond them.
  void add(const char* name, const char* value);
  // The value, or null when the name is not set.
  const std::string* get(const char* name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace tessaly
