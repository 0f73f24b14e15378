/*
 * Checks membership and quorum against a private corosync started for each test. The first two
 * tests run a probe program as separate processes on simulated nodes and wait for the views it
 * reports. The last two use the source inside the test process, which enters corosync's namespace
 * for that, and LastView collects the views there.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "qn/mutex.h"

#include "moxa_gscl/CorosyncMembership.h"
#include "probe_util.h"
#include "qn_cluster/ClusterNodes.h"
#include "qn_cluster/PrivateCorosync.h"

namespace {

using gscl_test::Probe;

TEST(CorosyncMembershipCluster, QuorumFollowsTheNodesOfTheDomain) {
  qn_cluster::PrivateCorosync corosync("gsnodes");
  std::string error;
  ASSERT_TRUE(corosync.start(&error)) << error;
  qn_cluster::ClusterNodes nodes(corosync, "dom3", 3);
  ASSERT_TRUE(nodes.create(&error)) << error;
  const std::vector<std::string> argv = {QN_GSCL_PROBE, "membership", "100"};
  Probe n[3];
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(nodes.spawnOnNode(k, argv, &n[k - 1].proc, &error)) << error;
  for (auto& p : n) ASSERT_TRUE(p.waitFor("view", "online=1,2,3 quorate=1"));

  // Two of three nodes are still a majority, as 2 * 2 > 3.
  n[2].proc.kill9();  // node 3 fails
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(n[i].waitFor("view", "online=1,2 quorate=1"));

  ASSERT_TRUE(n[1].proc.writeLine("quit"));  // node 2 stops
  ASSERT_TRUE(n[1].waitFor("stopped"));
  // One of three is not, as 1 * 2 > 3 fails.
  ASSERT_TRUE(n[0].waitFor("view", "online=1 quorate=0"));

  // Without corosync nothing is online; the source rejoins once it is back.
  ASSERT_TRUE(corosync.restart(&error)) << error;
  // The empty view is awaited first, to show that the loss was reported before the node came back.
  ASSERT_TRUE(n[0].waitFor("view", "online= quorate=0"));
  ASSERT_TRUE(n[0].waitFor("view", "online=1 quorate=0"));

  ASSERT_TRUE(nodes.spawnOnNode(2, argv, &n[1].proc, &error)) << error;
  ASSERT_TRUE(n[0].waitFor("view", "online=1,2 quorate=1"));
  ASSERT_TRUE(n[1].waitFor("view", "online=1,2 quorate=1"));
}

// corosync lists a second machine that is not there: votequorum is not
// quorate, so three simulated nodes on this machine are not either, until
// votequorum's expectation is lowered to the one machine present.
TEST(CorosyncMembershipCluster, AcrossMachinesVotequorumMustAgree) {
  qn_cluster::PrivateCorosync corosync("gsmach");
  corosync.setAbsentMachines(1);
  std::string error;
  ASSERT_TRUE(corosync.start(&error)) << error;
  qn_cluster::ClusterNodes nodes(corosync, "dom3", 3);
  ASSERT_TRUE(nodes.create(&error)) << error;
  Probe n[3];
  for (int k = 1; k <= 3; ++k)
    ASSERT_TRUE(nodes.spawnOnNode(k, {QN_GSCL_PROBE, "membership", "100"}, &n[k - 1].proc, &error)) << error;
  // All three nodes are online, so only votequorum's answer can hold quorum back here.
  for (auto& p : n) ASSERT_TRUE(p.waitFor("view", "online=1,2,3 quorate=0"));
  qn_cluster::ChildProcess tool;
  qn_cluster::SpawnOptions o;
  o.argv = {"/usr/sbin/corosync-quorumtool", "-e", "1"};
  ASSERT_TRUE(corosync.spawn(o, &tool, &error)) << error;
  for (auto& p : n) ASSERT_TRUE(p.waitFor("view", "online=1,2,3 quorate=1"));
}

// Keeps the latest view from the source's threads and lets the test thread wait for a given one;
// mu guards the view and cv signals each new one.
class LastView : public tarn::MembershipListener {
 public:
  void membershipChanged(const tarn::MembershipView& v) override {
    qn::MutexLock l(mu);
    view = v;
    cv.notify_all();
  }
  void reset() {
    qn::MutexLock l(mu);
    view = {};
  }
  // Gives false if no matching view arrives within 30 seconds. A view that already matches ends
  // the wait at once.
  bool waitOnline(std::vector<std::uint32_t> nodes, bool quorate) {
    qn::MutexLock l(mu);
    return l.waitUntil(cv, qn::clock().now() + std::chrono::seconds(30), [&]() QN_NO_THREAD_SAFETY_ANALYSIS {
      return view.known && view.onlineNodes == nodes && view.quorate == quorate;
    });
  }
  qn::Mutex mu;
  std::condition_variable cv;
  tarn::MembershipView view QN_GUARDED_BY(mu);
};

TEST(CorosyncMembershipCluster, SourceInThisProcessStartsAgainAfterStop) {
  qn_cluster::PrivateCorosync corosync("gsagain");
  std::string error;
  ASSERT_TRUE(corosync.start(&error)) << error;
  ASSERT_TRUE(corosync.enterNamespace(&error)) << error;
  moxa_gscl::CorosyncMembership source({"dom", 1, {1}});
  LastView views;
  for (int round = 0; round < 2; ++round) {
    // Without the reset, the view from the first round could meet the wait of the second before
    // the source has reported anything.
    views.reset();
    ASSERT_TRUE(source.start(&views, &error)) << error;
    ASSERT_TRUE(views.waitOnline({1}, true)) << round;
    // publish() stores the view before it tells the listener, so current() already has it.
    EXPECT_TRUE(source.current().quorate);
    source.stop();
  }
  corosync.leaveNamespace();
}

TEST(CorosyncMembershipCluster, StartFailsClearlyWithoutCorosync) {
  qn_cluster::PrivateCorosync corosync("gsnone");
  std::string error;
  ASSERT_TRUE(corosync.start(&error)) << error;
  ASSERT_TRUE(corosync.stop(&error)) << error;
  ASSERT_TRUE(corosync.enterNamespace(&error)) << error;  // a namespace with no corosync
  moxa_gscl::CorosyncMembership source({"dom", 1, {1, 2, 3}});
  // A null listener will do here, since start() fails at the join, before anything is delivered.
  EXPECT_FALSE(source.start(nullptr, &error));
  EXPECT_NE(error.find("corosync not running"), std::string::npos) << error;
  corosync.leaveNamespace();
}

}  // namespace
