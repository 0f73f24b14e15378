/*
 * Condenses the recorded times of each kind into count, minimum, median and maximum, and prints
 * one line per kind.
 */
#include "qn_fault/FaultTimes.h"

#include <algorithm>
#include <cstdio>

namespace qn_fault {

FaultTimes::Summary FaultTimes::summary(const std::string& kind) const {
  Summary s;
  const auto it = times_.find(kind);
  if (it == times_.end() || it->second.empty()) return s;
  // Sorts a copy, so the recorded order stays. An even count averages the middle two: 1, 2, 4, 9
  // gives 3.
  std::vector<double> t = it->second;
  std::sort(t.begin(), t.end());
  s.count = t.size();
  s.min = t.front();
  s.max = t.back();
  const std::size_t mid = t.size() / 2;
  s.median = t.size() % 2 == 1 ? t[mid] : (t[mid - 1] + t[mid]) / 2;
  return s;
}

std::string FaultTimes::table() const {
  std::string out;
  for (const auto& [kind, values] : times_) {
    const Summary s = summary(kind);
    char line[200];
    std::snprintf(line, sizeof line, "%-28s n=%-4zu min %6.1f s  median %6.1f s  max %6.1f s\n", kind.c_str(),
                  s.count, s.min, s.median, s.max);
    out += line;
  }
  return out;
}

}  // namespace qn_fault
