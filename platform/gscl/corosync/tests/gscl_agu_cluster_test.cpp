// The replicated updater of a class across three processes on a private
// corosync.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "probe_util.h"
#include "qn_cluster/ClusterNodes.h"
#include "qn_cluster/PrivateCorosync.h"

namespace {

using gscl_test::Probe;

constexpr char kOk[] = "rc 0";       // RM_AGU_OK
constexpr char kRefused[] = "rc 1";  // RM_AGU_REFUSED

// Starts a private corosync with three nodes and one updater process on each; p[k - 1] drives node
// k. Tests write a command to a process and match the line it answers. A test body begins only
// after all three processes have reported ready.
class ReplicatedUpdaterCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(corosync.start(&error)) << error;
    ASSERT_TRUE(nodes.create(&error)) << error;
    for (int k = 1; k <= 3; ++k) {
      ASSERT_TRUE(startNode(k));
      std::string ready;
      ASSERT_TRUE(p[k - 1].waitFor("ready ", "", &ready));
      EXPECT_EQ(ready, "ready " + std::to_string(k));
    }
  }
  bool startNode(int k) {
    // A new Probe replaces the one of a killed process. The store path depends only on k, so a
    // restarted node gets the same path again.
    p[k - 1] = Probe();
    return nodes.spawnOnNode(k, {QN_GSCL_AGU_PROBE, std::to_string(k), nodes.root(k) + "/agu.db"},
                             &p[k - 1].proc, &error);
  }
  // "no answer" stands for both a failed write and a missing reply, and it makes askUntil() give
  // up at once.
  std::string ask(int k, const std::string& command, const std::string& answer) {
    std::string line;
    if (!p[k - 1].proc.writeLine(command) || !p[k - 1].waitFor(answer, "", &line)) return "no answer";
    return line;
  }
  // Asks until the answer is `want` (what other members see changes in
  // their own time: a commit, corosync noticing a killed member), for at
  // most a minute; the last answer.
  std::string askUntil(int k, const std::string& command, const std::string& answer,
                       const std::string& want) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string line = ask(k, command, answer);
    while (line != want && line != "no answer" && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      line = ask(k, command, answer);
    }
    return line;
  }

  // Declaration order matters: nodes is built from corosync, and the probes are destroyed before
  // both.
  qn_cluster::PrivateCorosync corosync{"gsagu"};
  qn_cluster::ClusterNodes nodes{corosync, "alpha", 3};
  std::string error;
  Probe p[3];
};

TEST_F(ReplicatedUpdaterCluster, AChangeIsCommittedEverywhereWithIdenticalStores) {
  EXPECT_EQ(ask(2, "add 1 first", "rc "), kOk);
  for (int k = 1; k <= 3; ++k) {
    // Committing is asynchronous on the other members: ask until it shows.
    EXPECT_EQ(askUntil(k, "version", "version ", "version 1"), "version 1") << k;
  }
  // All members have shown version 1 by now, so the stores can be compared directly.
  const std::string whole = ask(1, "whole", "whole ");
  EXPECT_EQ(ask(2, "whole", "whole "), whole);
  EXPECT_EQ(ask(3, "whole", "whole "), whole);
}

TEST_F(ReplicatedUpdaterCluster, OneMemberRefusingLeavesEveryStoreUnchanged) {
  const std::string before = ask(1, "whole", "whole ");
  EXPECT_EQ(ask(3, "refuse", "ok"), "ok");
  EXPECT_EQ(ask(1, "add 1 refused", "rc "), kRefused);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(ask(k, "version", "version "), "version 0") << k;
    EXPECT_EQ(ask(k, "whole", "whole "), before) << k;
  }
}

TEST_F(ReplicatedUpdaterCluster, AMemberKilledBetweenApplyAndCommitRejoinsWithTheCommittedState) {
  // Member 3 is held between applying and committing; the change still has to succeed for member
  // 1.
  EXPECT_EQ(ask(3, "stall", "ok"), "ok");
  EXPECT_EQ(ask(1, "add 1 kept", "rc "), kOk);
  ASSERT_TRUE(p[2].waitFor("applied"));
  p[2].proc.kill9();
  // Member 1 must have noticed the loss before node 3 starts again, so that the return is seen as
  // a new join.
  ASSERT_EQ(askUntil(1, "members", "members ", "members 1,2"), "members 1,2");
  ASSERT_TRUE(startNode(3)) << error;
  ASSERT_TRUE(p[2].waitFor("ready "));
  // Asked once, without retries: the committed state has to be there when the process says ready.
  EXPECT_EQ(ask(3, "version", "version "), "version 1");
  EXPECT_EQ(ask(3, "whole", "whole "), ask(1, "whole", "whole "));
  EXPECT_EQ(ask(3, "members", "members "), "members 1,2,3");
}

}  // namespace
