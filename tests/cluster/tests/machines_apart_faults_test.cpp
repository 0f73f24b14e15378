// Today's faults of a domain across machines, one test per fault, on
// machines apart: three machines, each with its moxad and the test resource
// manager (Quor.Pimdald), the domain made by `moxa domain create`.
//
// These tests fail on today's code. They carry the label "faults" and skip
// unless QN_RUN_FAULTS=1 is set, so that a plain test run stays green:
//   QN_RUN_FAULTS=1 ctest -L faults --output-on-failure
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qn/clock.h"
#include "qn_cluster/MachinesApart.h"

namespace {

using namespace std::chrono_literals;
using qn_cluster::MachinesApart;
using qn_cluster::QuorumView;

constexpr auto kBound = 60s;       // every wait; a minute of real time at most
constexpr auto kAnswerBound = 30s;  // what a command may take during a partition

bool exitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

bool faultsAsked() {
  const char* run = std::getenv("QN_RUN_FAULTS");
  return run != nullptr && std::string(run) == "1";
}

constexpr char kSkip[] = "QN_RUN_FAULTS=1 not set; open fault: ";

class MachinesApartFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!faultsAsked()) return;
    std::string error;
    ASSERT_TRUE(m_.start(&error)) << error;
    ASSERT_TRUE(m_.createDomain(MOXA_PROGRAM, &error)) << error;
    for (int k = 1; k <= 3; ++k) {
      const std::string cfg = m_.nodes().root(k) + "/var/qn/cfg";
      std::ofstream(cfg + "/moxad.conf") << "membership corosync\n";
      std::ofstream(cfg + "/subsystems") << "Quor.Pimdal auto " << PIMDALD_PROGRAM << "\n";
      ASSERT_TRUE(m_.nodes().startMoxad(k, MOXAD_PROGRAM, &error)) << error;
    }
    // One resource fixed on each node, defined once the managers serve.
    for (int k = 1; k <= 3; ++k) {
      const std::string n = "n" + std::to_string(k);
      ASSERT_TRUE(untilZero(1, {"rsrc", "mk", "-c", "Quor.Test", "Name=fixed" + std::to_string(k), "ResourceType=0",
                                "NodeIDs=" + n, "-n", n}))
          << last_;
    }
  }

  // `moxa ARGS` on node k, within `bound`: false when it did not end.
  bool moxa(int k, std::vector<std::string> args, std::chrono::milliseconds bound, int* status) {
    args.insert(args.begin(), MOXA_PROGRAM);
    std::string error;
    const bool ended = m_.nodes().runOnNode(k, args, bound, &last_, status, &error);
    if (!ended) last_ += error;
    return ended;
  }

  // Repeats `moxa ARGS` on node k until it exits 0 or kBound passes.
  bool untilZero(int k, const std::vector<std::string>& args) {
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(k, args, kAnswerBound, &st) && exitedZero(st)) return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  void cutThirdAndWait() {
    std::string error;
    ASSERT_TRUE(m_.cut(3, &error)) << error;
    QuorumView v;
    ASSERT_TRUE(m_.waitQuorum(3, [](const QuorumView& q) { return q.answered && !q.quorate; }, kBound, &v));
    ASSERT_TRUE(m_.waitQuorum(1, [](const QuorumView& q) { return qn_cluster::quorateWith(q, 2); }, kBound, &v));
  }

  void healThirdAndWait() {
    std::string error;
    ASSERT_TRUE(m_.heal(3, &error)) << error;
    for (int k = 1; k <= 3; ++k)
      ASSERT_TRUE(m_.waitQuorum(k, [](const QuorumView& q) { return qn_cluster::quorateWith(q, 3); }, kBound));
  }

  MachinesApart m_{"apartf"};
  std::string last_;  // the output of the last command
};

TEST_F(MachinesApartFaults, CommandsDuringAPartitionAnswerWithinABound) {
  if (!faultsAsked()) GTEST_SKIP() << kSkip << "commands hang during a partition";
  cutThirdAndWait();
  int st = 0;
  EXPECT_TRUE(moxa(1, {"rsrc", "ls", "-c", "Quor.Test"}, kAnswerBound, &st)) << "rsrc ls on the majority: " << last_;
  EXPECT_TRUE(moxa(1, {"rsrc", "online", "-c", "Quor.Test", "-s", "Name==\"fixed1\""}, kAnswerBound, &st))
      << "rsrc online of a resource of node 1 asked on node 1: " << last_;
  EXPECT_TRUE(exitedZero(st)) << last_;
}

TEST_F(MachinesApartFaults, TheMinorityRefusesChanges) {
  if (!faultsAsked()) GTEST_SKIP() << kSkip << "the minority accepts changes";
  cutThirdAndWait();
  int st = 0;
  ASSERT_TRUE(moxa(3, {"rsrc", "mk", "-c", "Quor.Test", "Name=minority", "ResourceType=0", "NodeIDs=n3", "-n", "n3"},
                   kAnswerBound, &st))
      << last_;
  EXPECT_FALSE(exitedZero(st)) << "node 3, without quorum, accepted rsrc mk: " << last_;
}

TEST_F(MachinesApartFaults, AFloatingResourceHasOneAnswerAfterAHeal) {
  if (!faultsAsked()) GTEST_SKIP() << kSkip << "a floating resource's aggregate is answered twice after a heal";
  ASSERT_TRUE(untilZero(1, {"rsrc", "mk", "-c", "Quor.Test", "Name=float1", "ResourceType=1"})) << last_;
  cutThirdAndWait();
  healThirdAndWait();
  ASSERT_TRUE(untilZero(1, {"rsrc", "ls", "-c", "Quor.Test", "-s", "Name==\"float1\"", "Name", "OpState", "--json"}))
      << last_;
  // The aggregate and its constituents are one object each; none may hold
  // an attribute twice (two answers for one resource).
  const std::string open = "\"attributes\":{";
  std::size_t objects = 0;
  for (std::size_t at = last_.find(open); at != std::string::npos; at = last_.find(open, at + 1)) {
    const std::string attrs = last_.substr(at, last_.find('}', at) - at);
    std::size_t states = 0;
    for (std::size_t p = attrs.find("\"OpState\""); p != std::string::npos; p = attrs.find("\"OpState\"", p + 1))
      ++states;
    EXPECT_EQ(states, 1u) << "resource " << objects << " answered " << states << " times: " << last_;
    ++objects;
  }
  EXPECT_GT(objects, 0u) << last_;
}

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
      ASSERT_TRUE(untilZero(1, {"rsrc", "ls", "-c", "Quor.Test", "-s", "Name==\"" + name + "\"", "Name", "--json"}))
          << last_;
      constituents = 0;
      for (std::size_t at = last_.find("\"0x4000"); at != std::string::npos; at = last_.find("\"0x4000", at + 1))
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
    ASSERT_TRUE(m_.waitQuorum(k, [](const QuorumView& q) { return qn_cluster::quorateWith(q, 3); }, kBound));
  EXPECT_TRUE(untilZero(2, {"rsrc", "mk", "-c", "Quor.Test", "Name=after", "ResourceType=0", "NodeIDs=n2", "-n", "n2"}))
      << "a change from node 2 after its corosync's restart: " << last_;
}

}  // namespace
