// The test resource manager's groups across machines apart: a corosync
// restart under a machine and a healed partition each leave one group per
// class that serves on every node. Three machines, each with its moxad and
// Quor.Pimdald, the domain made by `moxa domain create`.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "qn/clock.h"
#include "qn_cluster/MachinesApart.h"

namespace {

using namespace std::chrono_literals;
using qn_cluster::MachinesApart;
using qn_cluster::QuorumView;

constexpr auto kBound = 90s;        // every wait
constexpr auto kAnswerBound = 30s;  // one command

bool exitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MachinesApartRejoin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(m_.start(&error)) << error;
    ASSERT_TRUE(m_.createDomain(MOXA_PROGRAM, &error)) << error;
    for (int k = 1; k <= 3; ++k) {
      const std::string cfg = m_.nodes().root(k) + "/var/qn/cfg";
      std::ofstream(cfg + "/moxad.conf") << "membership corosync\n";
      std::ofstream(cfg + "/subsystems") << "Quor.Pimdal auto " << PIMDALD_PROGRAM << "\n";
      ASSERT_TRUE(m_.nodes().startMoxad(k, MOXAD_PROGRAM, &error)) << error;
    }
    for (int k = 1; k <= 3; ++k) {
      const std::string n = "n" + std::to_string(k);
      ASSERT_TRUE(untilZero(1, {"rsrc", "mk", "-c", "Quor.Test", "Name=fixed" + std::to_string(k), "ResourceType=0",
                                "NodeIDs=" + n, "-n", n}))
          << last_;
    }
  }

  bool moxa(int k, std::vector<std::string> args, std::chrono::milliseconds bound, int* status) {
    args.insert(args.begin(), MOXA_PROGRAM);
    std::string error;
    const bool ended = m_.nodes().runOnNode(k, args, bound, &last_, status, &error);
    if (!ended) last_ += error;
    return ended;
  }

  bool untilZero(int k, const std::vector<std::string>& args) {
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(k, args, kAnswerBound, &st) && exitedZero(st)) return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  // Lists `name` from node k until it shows `constituents` constituents
  // (their handles carry the fixed bit, 0x4000...) or the bound passes.
  std::size_t constituentsOf(int k, const std::string& name, std::size_t constituents) {
    std::size_t seen = 0;
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      if (untilZero(k, {"rsrc", "ls", "-c", "Quor.Test", "-s", "Name==\"" + name + "\"", "Name", "--json"})) {
        seen = countOf(last_, "\"0x4000");
        if (seen == constituents) break;
      }
      qn::clock().sleepFor(500ms);
    }
    return seen;
  }

  void waitAllQuorate() {
    for (int k = 1; k <= 3; ++k)
      ASSERT_TRUE(m_.waitQuorum(k, [](const QuorumView& q) { return qn_cluster::quorateWith(q, 3); }, kBound));
  }

  MachinesApart m_{"apartr"};
  std::string last_;
};

TEST_F(MachinesApartRejoin, ACorosyncRestartLeavesTheManagersServingWithEverythingCommitted) {
  ASSERT_TRUE(untilZero(1, {"rsrc", "mk", "-c", "Quor.Test", "Name=before", "ResourceType=1"})) << last_;
  m_.killCorosync(2);
  std::string error;
  ASSERT_TRUE(m_.startCorosync(2, &error)) << error;
  waitAllQuorate();
  // Within the bound node 2's manager is a member again and takes changes.
  EXPECT_TRUE(untilZero(2, {"rsrc", "mk", "-c", "Quor.Test", "Name=after", "ResourceType=0", "NodeIDs=n2", "-n", "n2"}))
      << "a change from node 2 after its corosync's restart: " << last_;
  EXPECT_TRUE(untilZero(2, {"ctl", "status", "Quor.Pimdal"})) << last_;
  EXPECT_NE(last_.find("serves"), std::string::npos) << last_;
  // Nothing committed before the restart is lost, on any node.
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(untilZero(k, {"rsrc", "ls", "-c", "Quor.Test", "Name"})) << last_;
    for (const char* name : {"fixed1", "fixed2", "fixed3", "before", "after"})
      EXPECT_NE(last_.find(name), std::string::npos) << name << " on node " << k << ": " << last_;
  }
  EXPECT_EQ(constituentsOf(2, "before", 3), 3u) << last_;
}

// Each side of the cut goes on with the group it can reach; after the heal
// the smaller side's manager leaves its group and joins the other, so a
// floating resource defined from either side gets a constituent on every
// node. (Definitions during the cut wait for the heal in today's moxad.)
TEST_F(MachinesApartRejoin, AfterAHealEveryFloatingResourceHasConstituentsOnAllThree) {
  std::string error;
  ASSERT_TRUE(m_.cut(3, &error)) << error;
  QuorumView v;
  ASSERT_TRUE(m_.waitQuorum(3, [](const QuorumView& q) { return q.answered && !q.quorate; }, kBound, &v));
  ASSERT_TRUE(m_.waitQuorum(1, [](const QuorumView& q) { return qn_cluster::quorateWith(q, 2); }, kBound, &v));
  ASSERT_TRUE(m_.heal(3, &error)) << error;
  waitAllQuorate();
  for (int k : {1, 3}) {
    const std::string name = "float" + std::to_string(k);
    ASSERT_TRUE(untilZero(k, {"rsrc", "mk", "-c", "Quor.Test", "Name=" + name, "ResourceType=1"})) << last_;
    for (int from : {1, 3})
      EXPECT_EQ(constituentsOf(from, name, 3), 3u) << name << " defined from node " << k << ", listed from node "
                                                   << from << ": " << last_;
  }
}

}  // namespace
