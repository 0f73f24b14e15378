// The cluster tests' handle on a probe process: every line it printed, and
// waits for the next line that matches.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "qn_cluster/ChildProcess.h"

namespace gscl_test {

struct Probe {
  qn_cluster::ChildProcess proc;
  std::vector<std::string> lines;   // everything printed so far
  std::deque<std::string> pending;  // not yet taken by a wait

  // Takes lines until one starting with `prefix` (and containing `part`);
  // false when the probe ended or the guard passed.
  bool waitFor(const std::string& prefix, const std::string& part = "", std::string* found = nullptr) {
    for (;;) {
      while (!pending.empty()) {
        std::string l = std::move(pending.front());
        pending.pop_front();
        if (l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos) {
          if (found) *found = l;
          return true;
        }
      }
      if (!readOne()) return false;
    }
  }
  // The answer of the last command ("rc <code>"), which may come after
  // notifications it caused: takes that line only and leaves the others.
  bool takeRc(std::string* rc) {
    for (std::size_t k = 0;; ++k) {
      while (k >= pending.size())
        if (!readOne()) return false;
      if (pending[k].rfind("rc ", 0) == 0) {
        *rc = pending[k];
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
        return true;
      }
    }
  }
  std::vector<std::string> withPrefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

 private:
  bool readOne() {
    std::string l;
    if (!proc.readLine(&l)) return false;
    lines.push_back(l);
    pending.push_back(l);
    return true;
  }
};

}  // namespace gscl_test
