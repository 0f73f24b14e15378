// The cluster tests' handle on a gscl_corosync_probe process: every line
// it printed, and waits for the next line that matches.
#pragma once

#include <string>
#include <vector>

#include "qn_cluster/ChildProcess.h"

namespace gscl_test {

struct Probe {
  qn_cluster::ChildProcess proc;
  std::vector<std::string> lines;

  // Reads until a line starting with `prefix` (and containing `part`)
  // arrives; false when the probe ended or the guard passed.
  bool waitFor(const std::string& prefix, const std::string& part = "", std::string* found = nullptr) {
    std::string l;
    while (proc.readLine(&l)) {
      lines.push_back(l);
      if (l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos) {
        if (found) *found = l;
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> withPrefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

}  // namespace gscl_test
