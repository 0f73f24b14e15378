// ExecEnv: the environment an application's commands run with, as names
// and values in the order they were first added. Nothing else is passed to
// a command (there is no PATH: commands are named by absolute path).
//
// Thread safety: none of its own; the resource control point that owns it
// uses it under the resource's lock.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tessaly {

class ExecEnv {
 public:
  // Sets `name` to `value`; a null or empty value removes the name.
  void add(const char* name, const char* value);
  // The value, or null when the name is not set.
  const std::string* get(const char* name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace tessaly
