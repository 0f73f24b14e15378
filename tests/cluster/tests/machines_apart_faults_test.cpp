// Today's faults of a domain across machines, one test per fault, on
// machines apart: three machines, each with its moxad and the test resource
// manager (Quor.Pimdald), the domain made by `moxa domain create`.
//
// These tests fail on today's code. They carry the label "faults" and skip
// unless QN_RUN_FAULTS=1 is set, so that a plain test run stays green:
//   QN_RUN_FAULTS=1 ctest -L faults --output-on-failure
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "machines_apart_domain.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;
using qn_cluster::QuorumView;

constexpr char kSkip[] = "QN_RUN_FAULTS=1 not set; open fault: ";

class MachinesApartFaults : public MachinesApartDomain {
 protected:
  MachinesApartFaults() : MachinesApartDomain("apartf") {}
  bool wanted() const override { return faultsAsked(); }
  void cutThirdAndWait() { cutAndWait(3); }
  void healThirdAndWait() { healAndWait(3); }
};

TEST_F(MachinesApartFaults, AFloatingResourceDefinedAfterAHealHasAConstituentOnEveryNode) {
  if (!faultsAsked()) GTEST_SKIP() << kSkip << "the test resource manager's group stays split after a heal";
  cutThirdAndWait();
  healThirdAndWait();
  // One defined from each side of the healed cut.
  for (int k : {1, 3}) {
    const std::string name = "float" + std::to_string(k);
    ASSERT_TRUE(untilZero(k, {"rsrc", "mk", "-c", "Quor.Test", "Name=" + name, "ResourceType=1"})) << last_;
    // Constituents carry the fixed bit in the handle's header (0x4000...).
    std::size_t constituents = 0;
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      ASSERT_TRUE(
          untilZero(1, {"rsrc", "ls", "-c", "Quor.Test", "-s", "Name==\"" + name + "\"", "Name", "--json"}))
          << last_;
      constituents = 0;
      for (std::size_t at = last_.find("\"0x4000"); at != std::string::npos;
           at = last_.find("\"0x4000", at + 1))
        ++constituents;
      if (constituents == 3) break;
      qn::clock().sleepFor(250ms);
    }
    EXPECT_EQ(constituents, 3u) << name << " defined from node " << k << ": " << last_;
  }
}

TEST_F(MachinesApartFaults, ACorosyncRestartLeavesTheNodeServing) {
  if (!faultsAsked()) GTEST_SKIP() << kSkip << "no reconnect after a corosync restart";
  m_.killCorosync(2);
  std::string error;
  ASSERT_TRUE(m_.startCorosync(2, &error)) << error;
  for (int k = 1; k <= 3; ++k)
    ASSERT_TRUE(m_.waitQuorum(
        k, [](const QuorumView& q) { return qn_cluster::quorateWith(q, 3); }, kBound));
  EXPECT_TRUE(untilZero(
      2, {"rsrc", "mk", "-c", "Quor.Test", "Name=after", "ResourceType=0", "NodeIDs=n2", "-n", "n2"}))
      << "a change from node 2 after its corosync's restart: " << last_;
}

}  // namespace
