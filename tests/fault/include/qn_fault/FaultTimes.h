// The times the fault lab measures: per step kind, from the fault to the
// domain at rest, and their minimum, median and maximum.
//
// Thread safety: one thread at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qn_fault {

class FaultTimes {
 public:
  void add(const std::string& kind, double seconds) { times_[kind].push_back(seconds); }
  struct Summary {
    std::size_t count = 0;
    double min = 0, median = 0, max = 0;
  };
  // The kind's summary (count 0 when none was measured). The median of an
  // even count is the mean of the middle two.
  Summary summary(const std::string& kind) const;
  // One line per kind, sorted by name: "kind  n=N  min 1.2 s  median ...".
  std::string table() const;

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace qn_fault
