// The test resource manager's groups across machines apart: a corosync
// restart under a machine and a healed partition each leave one group per
// class that serves on every node. Three machines, each with its moxad and
// Quor.Pimdald, the domain made by `moxa domain create`.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "machines_apart_domain.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;
using qn_cluster::QuorumView;

// Restarts and regrouping take longer than one change: their waits get
// half a minute more than the fixture's.
constexpr auto kRejoinBound = 90s;

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MachinesApartRejoin : public MachinesApartDomain {
 protected:
  MachinesApartRejoin() : MachinesApartDomain("apartr") {}

  // Lists `name` from node k until it shows `constituents` constituents
  // (their handles carry the fixed bit, 0x4000...) or the bound passes.
  std::size_t constituentsOf(int k, const std::string& name, std::size_t constituents) {
    std::size_t seen = 0;
    const auto deadline = qn::clock().now() + kRejoinBound;
    while (qn::clock().now() < deadline) {
      if (untilZero(k, {"rsrc", "ls", "-c", "Quor.Test", "-s", "Name==\"" + name + "\"", "Name", "--json"})) {
        seen = countOf(last_, "\"0x4000");
        if (seen == constituents) break;
      }
      qn::clock().sleepFor(500ms);
    }
    return seen;
  }

  // The aggregate's attributes in a `--json` listing (the object whose
  // handle lacks the constituents' fixed bit); "" when none.
  static std::string aggregateAttributes(const std::string& json) {
    const std::string open = "\"attributes\":{", key = "\"handle\":\"";
    for (std::size_t h = json.find(key); h != std::string::npos; h = json.find(key, h + 1)) {
      const std::size_t at = json.find(open, h);
      const std::size_t end = at == std::string::npos ? at : json.find('}', at);
      if (end == std::string::npos) break;
      if (json.compare(h + key.size(), 6, "0x4000") != 0) return json.substr(at, end - at);
    }
    return "";
  }

  // kill -9 of node k's Quor.Pimdald, then waits until moxad runs it again.
  void restartManager(int k) {
    ASSERT_TRUE(untilZero(k, {"ctl", "status", "Quor.Pimdal"})) << last_;
    const std::string before = pidOf(last_);
    ASSERT_FALSE(before.empty()) << last_;
    ASSERT_EQ(::kill(std::stoi(before), SIGKILL), 0);
    const auto deadline = qn::clock().now() + kRejoinBound;
    std::string now;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(k, {"ctl", "status", "Quor.Pimdal"}, kAnswerBound, &st) && exitedZero(st) &&
          last_.find("active") != std::string::npos) {
        now = pidOf(last_);
        if (!now.empty() && now != before) break;
      }
      qn::clock().sleepFor(250ms);
    }
    ASSERT_FALSE(now.empty() || now == before) << "node " << k << ": " << last_;
  }

  static std::string pidOf(const std::string& status) {
    const std::size_t at = status.find("PID:");
    if (at == std::string::npos) return "";
    std::size_t p = status.find_first_of("0123456789", at);
    std::size_t e = status.find_first_not_of("0123456789", p);
    return p == std::string::npos ? "" : status.substr(p, e - p);
  }

  // The node whose manager leads the class's group of three (it runs the
  // aggregates); 0 when none does within the bound.
  int aggregatesNode() {
    const std::string mark = "with 3 members, leader node ";
    const auto deadline = qn::clock().now() + kRejoinBound;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(1, {"ctl", "status", "Quor.Pimdal"}, kAnswerBound, &st) && exitedZero(st)) {
        const std::size_t at = last_.find(mark);
        if (at != std::string::npos) {
          const long leader = std::strtol(last_.c_str() + at + mark.size(), nullptr, 10);
          if (leader >= 1 && leader <= 3) return leader;
        }
      }
      qn::clock().sleepFor(250ms);
    }
    return 0;
  }

  // The steps below share one domain: each starts from a settled domain,
  // leaves it whole again and makes resources of its own names.
  void aCorosyncRestartLeavesTheManagersServingWithEverythingCommitted();
  void afterAHealEveryFloatingResourceHasConstituentsOnAllThree();
  void anAggregateSurvivesEveryManagerRestartWithItsState();

  void waitAllQuorate() {
    for (int k = 1; k <= 3; ++k)
      ASSERT_TRUE(m_.waitQuorum(
          k, [](const QuorumView& q) { return qn_cluster::quorateWith(q, 3); }, kRejoinBound));
  }
};

void MachinesApartRejoin::aCorosyncRestartLeavesTheManagersServingWithEverythingCommitted() {
  ASSERT_TRUE(untilZero(1, {"rsrc", "mk", "-c", "Quor.Test", "Name=before", "ResourceType=1"})) << last_;
  std::string why;
  ASSERT_TRUE(untilRegistriesAgree(&why)) << "before the restart: " << why;
  m_.killCorosync(2);
  // While group services are away, node 2's manager says it cannot serve.
  EXPECT_TRUE(untilManagerSays(2, "cannot serve Quor.Test: not a member of its group")) << last_;
  std::string error;
  ASSERT_TRUE(m_.startCorosync(2, &error)) << error;
  waitAllQuorate();
  // Within the bound node 2's manager is a member again and takes changes.
  EXPECT_TRUE(untilZero(
      2, {"rsrc", "mk", "-c", "Quor.Test", "Name=after", "ResourceType=0", "NodeIDs=n2", "-n", "n2"}))
      << "a change from node 2 after its corosync's restart: " << last_;
  EXPECT_TRUE(untilManagerSays(2, "serves Quor.Test")) << last_;
  // Nothing committed before the restart is lost, on any node: every
  // node's stored tables are alike and hold it.
  EXPECT_TRUE(untilRegistriesAgree(&why)) << "after the restart: " << why;
  for (int k = 1; k <= 3; ++k)
    for (const char* name : {"fixed1", "fixed2", "fixed3", "before", "after"})
      EXPECT_TRUE(registryHolds(k, name, &why)) << name << " on node " << k << why;
  EXPECT_EQ(constituentsOf(2, "before", 3), 3u) << last_;
}

// Each side of the cut goes on with the group it can reach; after the heal
// the smaller side's manager leaves its group and joins the other, so a
// floating resource defined from either side gets a constituent on every
// node.
void MachinesApartRejoin::afterAHealEveryFloatingResourceHasConstituentsOnAllThree() {
  cutAndWait(3);
  healAndWait(3);
  for (int k : {1, 3}) {
    const std::string name = "float" + std::to_string(k);
    ASSERT_TRUE(untilZero(k, {"rsrc", "mk", "-c", "Quor.Test", "Name=" + name, "ResourceType=1"})) << last_;
    for (int from : {1, 3})
      EXPECT_EQ(constituentsOf(from, name, 3), 3u)
          << name << " defined from node " << k << ", listed from node " << from << ": " << last_;
  }
}

// Managers restarted one after the other (the one that joined first, too):
// the floating resource's aggregate stays a resource, answered with the
// state it had, and every listing answers.
void MachinesApartRejoin::anAggregateSurvivesEveryManagerRestartWithItsState() {
  // moxad sends a command on the aggregate to the node it was defined on,
  // and only the manager that leads the class's group runs aggregates (the
  // others refuse): the aggregate is defined from the leader's node, once
  // the group of three has formed.
  const int leader = aggregatesNode();
  ASSERT_NE(leader, 0) << last_;
  ASSERT_TRUE(untilZero(leader, {"rsrc", "mk", "-c", "Quor.Test", "Name=float", "ResourceType=1"})) << last_;
  ASSERT_EQ(constituentsOf(1, "float", 3), 3u) << last_;
  ASSERT_TRUE(untilZero(1, {"rsrc", "online", "-c", "Quor.Test", "-s", "Name==\"float\""})) << last_;
  ASSERT_TRUE(untilZero(1, {"rsrc", "online", "-c", "Quor.Test", "-s", "Name==\"fixed1\""})) << last_;
  auto aggregateOnline = [&](int k) {
    const auto deadline = qn::clock().now() + kRejoinBound;
    while (qn::clock().now() < deadline) {
      if (untilZero(
              k, {"rsrc", "ls", "-c", "Quor.Test", "-s", "Name==\"float\"", "Name", "OpState", "--json"}) &&
          aggregateAttributes(last_).find("\"OpState\":1") != std::string::npos)
        return true;
      qn::clock().sleepFor(500ms);
    }
    return false;
  };
  ASSERT_TRUE(aggregateOnline(1)) << last_;
  for (int k : {1, 2, 3, 1}) {
    restartManager(k);
    for (int from = 1; from <= 3; ++from) {
      EXPECT_TRUE(untilZero(from, {"rsrc", "ls", "-c", "Quor.Test", "Name", "NodeIDs", "OpState"}))
          << "after the restart on node " << k << ", listed from node " << from << ": " << last_;
      EXPECT_TRUE(aggregateOnline(from))
          << "after the restart on node " << k << ", from node " << from << ": " << last_;
    }
  }
}

// Every step on one domain, in the order written (the one heal of the
// domain comes after the corosync restart, the manager restarts last).
TEST_F(MachinesApartRejoin, RestartsAndAHealOfOneDomain) {
  ASSERT_NO_FATAL_FAILURE(
      stepOnSettled("ACorosyncRestartLeavesTheManagersServingWithEverythingCommitted",
                    [this] { aCorosyncRestartLeavesTheManagersServingWithEverythingCommitted(); }));
  ASSERT_NO_FATAL_FAILURE(stepOnSettled("AfterAHealEveryFloatingResourceHasConstituentsOnAllThree", [this] {
    afterAHealEveryFloatingResourceHasConstituentsOnAllThree();
  }));
  ASSERT_NO_FATAL_FAILURE(stepOnSettled("AnAggregateSurvivesEveryManagerRestartWithItsState",
                                        [this] { anAggregateSurvivesEveryManagerRestartWithItsState(); }));
}

}  // namespace
