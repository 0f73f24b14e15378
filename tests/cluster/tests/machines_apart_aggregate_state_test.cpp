// The reported state of an aggregate in the recovery daemon master is what
// its constituents report: right after a group of two floating test
// resources comes online, and again after each machine is cut off and
// healed in turn (the master's engine is made again then, and the
// aggregates are made with it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "machines_apart_automation.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;

// Within it the master's engine hears the constituents' states.
constexpr auto kReportedBound = 20s;

class MachinesApartAggregateState : public MachinesApartAutomationBase {
 protected:
  MachinesApartAggregateState() : MachinesApartAutomationBase("qnaggstate") {}

  // The master's diagnosis as node k finds the master ("" when none answers).
  std::string masterDiagnosis(int k) {
    int st = 0;
    int master = 0;
    const std::string name = "Master Node Name     : n";
    if (moxa(k, {"ctl", "status", "Quor.Morvane"}, &st) && exitedZero(st)) {
      const std::size_t at = last_.find(name);
      const long m = at != std::string::npos ? std::strtol(last_.c_str() + at + name.size(), nullptr, 10) : 0;
      if (m >= 1 && m <= 3) master = static_cast<int>(m);
    }
    if (master == 0) return "";
    const std::string path = m_.nodes().root(master) + "/var/qn/aggstate-diagnosis.txt";
    if (!moxa(master, {"ctl", "diag", "Quor.Morvane", path}, &st) || !exitedZero(st)) return "";
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The "Reported:" line of the section of `resource` ("" when none).
  static std::string reportedOf(const std::string& text, const std::string& resource) {
    const std::size_t at = text.find("Diagnostic: " + resource);
    if (at == std::string::npos) return "";
    const std::size_t end = text.find("Diagnostic: ", at + 1);
    const std::size_t line = text.find("Reported: ", at);
    if (line == std::string::npos || (end != std::string::npos && line > end)) return "";
    return text.substr(line, text.find('\n', line) - line);
  }
  // Until both aggregates read online in the master's diagnosis; `*text`
  // gets the last diagnosis.
  bool untilAggregatesOnline(int k, std::string* text) {
    const qn::MonoTime deadline = qn::clock().now() + kReportedBound;
    for (;;) {
      *text = masterDiagnosis(k);
      if (reportedOf(*text, "A/Float").starts_with("Reported: Online") &&
          reportedOf(*text, "B/Float").starts_with("Reported: Online"))
        return true;
      if (qn::clock().now() >= deadline) return false;
      qn::clock().sleepFor(1s);
    }
  }
};

TEST_F(MachinesApartAggregateState, TheMasterReportsTheAggregatesOnlineBeforeAndAfterEachHeal) {
  std::string a, b;
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(startAppOnline(1, 1, &a, &b, &host));
  std::string text;
  ASSERT_TRUE(untilAggregatesOnline(1, &text))
      << "before any cut: A " << reportedOf(text, "A/Float") << ", B " << reportedOf(text, "B/Float") << "\n"
      << text;

  for (int cut : {1, 2, 3}) {
    SCOPED_TRACE("machine " + std::to_string(cut) + " cut off and healed");
    const int watcher = cut == 1 ? 2 : 1;
    ASSERT_NO_FATAL_FAILURE(cutAndWait(cut));
    const qn::MonoTime t0 = qn::clock().now();
    ASSERT_NO_FATAL_FAILURE(healAndWait(cut));
    ASSERT_TRUE(untilMoxadQuorum(cut, true)) << last_;
    ASSERT_TRUE(untilGroupState(watcher, "app", kOnline)) << last_;
    ASSERT_TRUE(untilAggregatesOnline(watcher, &text))
        << "after the heal of machine " << cut << ": A " << reportedOf(text, "A/Float") << ", B "
        << reportedOf(text, "B/Float") << "\n"
        << text << diagnosis(watcher);
    std::cout << "machine " << cut << ": both aggregates reported online " << secondsSince(t0)
              << " s after the heal" << std::endl;
  }
}

}  // namespace
