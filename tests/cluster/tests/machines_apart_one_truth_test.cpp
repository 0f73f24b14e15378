// One truth across five machines apart, with the recovery daemons and the
// test resource manager on every node:
//  - a 2|3 split with changes asked on both sides: the majority's commit
//    (a group definition of the daemons, a test resource of the manager),
//    the minority's are refused; after the heal every node's stored
//    registry holds the same tables, the majority's group on the nodes
//    that were away too;
//  - a 2|2|1 split with a request (a state-changing action) asked on each
//    side: no side has quorum and none changes anything, also not the one
//    that kept the master; after the heal the tables are those of before;
//  - two corosyncs killed and started again: the recovery daemons of those
//    machines end to rejoin and moxad starts them again, until all five
//    are members again with one master.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "machines_apart_daemons.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using qn_cluster_test::exitedZero;
using qn_cluster_test::kAnswerBound;
using qn_cluster_test::kBound;

constexpr int kMachines = 5;

class MachinesApartOneTruth : public qn_cluster_test::MachinesApartDaemons {
 protected:
  MachinesApartOneTruth() : MachinesApartDaemons("qnone", kMachines) {}
  bool wanted() const override { return ::geteuid() == 0; }
  void SetUp() override {
    if (!wanted()) GTEST_SKIP() << "needs root";
    MachinesApartDaemons::SetUp();
  }

  // Splits the machines into `sides` and waits until machine `quorate`
  // (0: none) holds quorum with its side's votes and every machine of the
  // other sides has lost it.
  void splitAndWait(const std::vector<std::vector<int>>& sides, int quorate) {
    std::string error;
    ASSERT_TRUE(m_.split(sides, &error)) << error;
    for (const auto& side : sides) {
      const bool has = quorate != 0 && std::find(side.begin(), side.end(), quorate) != side.end();
      const auto votes = static_cast<std::uint32_t>(side.size());
      for (int k : side) {
        qn_cluster::QuorumView v;
        ASSERT_TRUE(m_.waitQuorum(
            k,
            [&](const qn_cluster::QuorumView& q) {
              return has ? qn_cluster::quorateWith(q, votes) : q.answered && !q.quorate;
            },
            kBound, &v))
            << "machine " << k;
      }
    }
    for (const auto& side : sides)
      for (int k : side) {
        const bool has = quorate != 0 && std::find(side.begin(), side.end(), quorate) != side.end();
        ASSERT_TRUE(untilMoxadQuorum(k, has)) << "node " << k << ": " << last_;
      }
  }

  void joinAndWait() {
    std::string error;
    ASSERT_TRUE(m_.join(&error)) << error;
    for (int k = 1; k <= kMachines; ++k) {
      ASSERT_TRUE(m_.waitQuorum(
          k, [](const qn_cluster::QuorumView& q) { return qn_cluster::quorateWith(q, kMachines); }, kBound))
          << "machine " << k;
    }
  }

  // Until every daemon shows all five members and the same master, and is
  // in its configuration; the master's node number.
  int untilOneGroupOfAll() {
    int master = 0;
    for (int k = 1; k <= kMachines; ++k) {
      EXPECT_TRUE(untilJoinedAndInConfig(k, kMachines)) << "node " << k << ": " << last_;
      const std::size_t at = last_.find("Master Node Name     : n");
      EXPECT_NE(at, std::string::npos) << last_;
      if (at == std::string::npos) return 0;
      const int m = static_cast<int>(std::strtol(last_.c_str() + at + 24, nullptr, 10));
      if (master == 0) master = m;
      EXPECT_EQ(m, master) << "node " << k << " names another master: " << last_;
    }
    return master;
  }

  // The steps below share one domain of five (its daemons started once):
  // each starts from a settled domain and makes objects of its own names.
  void aTwoThreeSplitHealsToTheSameTablesOnEveryNode();
  void inATwoTwoOneSplitNoSideChangesAnything();
  void afterTwoCorosyncsRestartEveryRecoveryDaemonRunsAgain();

  // `moxa ARGS` on node k is refused (ends, not with 0).
  void expectRefused(int k, const std::vector<std::string>& args) {
    int st = 0;
    ASSERT_TRUE(moxa(k, args, &st)) << "node " << k << " did not answer: " << last_;
    EXPECT_FALSE(exitedZero(st)) << "node " << k << " took it: " << last_;
  }
};

void MachinesApartOneTruth::aTwoThreeSplitHealsToTheSameTablesOnEveryNode() {
  ASSERT_NO_FATAL_FAILURE(splitAndWait({{3, 4, 5}, {1, 2}}, 3));
  // The majority forms its group again around node 3, the oldest there.
  for (int k = 3; k <= kMachines; ++k) ASSERT_TRUE(untilGroup(k, 3, 3)) << "node " << k << ": " << last_;
  // The manager's change first, the daemons' last: the store of a node
  // that was away then reaches, when its manager catches up, the number
  // the daemons' group stands at.
  ASSERT_TRUE(untilZero(
      5, {"rsrc", "mk", "-c", "Quor.Test", "Name=majority5", "ResourceType=0", "NodeIDs=n5", "-n", "n5"}))
      << last_;
  ASSERT_TRUE(untilZero(4, {"rsrc", "mk", "-c", "Quor.ResourceGroup", "Name=majority"})) << last_;
  // The minority, which kept the old master, refuses both kinds.
  expectRefused(1, {"rsrc", "mk", "-c", "Quor.ResourceGroup", "Name=minority"});
  expectRefused(
      2, {"rsrc", "mk", "-c", "Quor.Test", "Name=minority2", "ResourceType=0", "NodeIDs=n2", "-n", "n2"});

  const auto healed = qn::clock().now();
  ASSERT_NO_FATAL_FAILURE(joinAndWait());
  untilOneGroupOfAll();
  std::string why;
  EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
  for (int k = 1; k <= kMachines; ++k) {
    EXPECT_TRUE(registryHolds(k, "majority", &why)) << "node " << k << " " << why;
    EXPECT_TRUE(registryHolds(k, "majority5", &why)) << "node " << k << " " << why;
    EXPECT_FALSE(registryHolds(k, "minority", &why)) << "node " << k;
  }
  std::cout << "2|3 heal to identical tables: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(qn::clock().now() - healed).count()
            << " ms" << std::endl;
}

void MachinesApartOneTruth::inATwoTwoOneSplitNoSideChangesAnything() {
  ASSERT_TRUE(untilZero(3, {"rsrc", "mk", "-c", "Quor.ResourceGroup", "Name=web"})) << last_;
  std::string why;
  ASSERT_TRUE(untilRegistriesAgree(&why)) << why;
  std::string before;
  ASSERT_TRUE(qn_cluster::registryTables(m_.nodes().root(1), cluster_, &before, &why)) << why;

  ASSERT_NO_FATAL_FAILURE(splitAndWait({{1, 2}, {3, 4}, {5}}, 0));
  // A request (offline) on the group, asked on each side; one of them
  // kept the master.
  for (int k : {1, 3, 5}) {
    SCOPED_TRACE("node " + std::to_string(k));
    expectRefused(k, {"action", "-c", "Quor.ResourceGroup", "-s", "Name==\"web\"", "SubmitRequest",
                      "Priority:uint32=0", "Action:uint32=1", "Source:text=Operator", "Nodes:uint64[]={}",
                      "UserID:text=root", "Comments:text=minority"});
    expectRefused(k, {"rsrc", "mk", "-c", "Quor.Test", "Name=side" + std::to_string(k), "ResourceType=0",
                      "NodeIDs=n" + std::to_string(k), "-n", "n" + std::to_string(k)});
  }
  // A listing still answers on every side.
  for (int k : {2, 4, 5}) {
    int st = 0;
    EXPECT_TRUE(moxa(k, {"rsrc", "ls", "-c", "Quor.ResourceGroup", "Name"}, &st) && exitedZero(st))
        << "node " << k << ": " << last_;
  }

  ASSERT_NO_FATAL_FAILURE(joinAndWait());
  untilOneGroupOfAll();
  EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
  std::string after;
  ASSERT_TRUE(qn_cluster::registryTables(m_.nodes().root(4), cluster_, &after, &why)) << why;
  EXPECT_EQ(before, after) << "the tables changed:" << qn_cluster_test::firstDifference(before, after);
}

void MachinesApartOneTruth::afterTwoCorosyncsRestartEveryRecoveryDaemonRunsAgain() {
  const long before4 = daemonPid(4);
  const long before5 = daemonPid(5);
  ASSERT_GT(before4, 0) << last_;
  ASSERT_GT(before5, 0) << last_;
  m_.killCorosync(4);
  m_.killCorosync(5);
  // Their daemons end with group services.
  for (int k : {4, 5}) {
    ASSERT_TRUE(until(k, {"ctl", "status", "Quor.Morvane", "--json"},
                      [&](const std::string& out) {
                        return qn_cluster_test::jsonNumber(out, "pid") != (k == 4 ? before4 : before5);
                      }))
        << "node " << k << ": " << last_;
  }
  const auto back = qn::clock().now();
  std::string error;
  ASSERT_TRUE(m_.startCorosync(4, &error)) << error;
  ASSERT_TRUE(m_.startCorosync(5, &error)) << error;
  for (int k = 1; k <= kMachines; ++k) {
    ASSERT_TRUE(m_.waitQuorum(
        k, [](const qn_cluster::QuorumView& q) { return qn_cluster::quorateWith(q, kMachines); }, kBound))
        << "machine " << k;
  }
  const int master = untilOneGroupOfAll();
  EXPECT_EQ(master, 1);
  for (int k : {4, 5}) EXPECT_GT(daemonPid(k), 0) << "node " << k << ": " << last_;
  std::string why;
  EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
  std::cout << "corosyncs back to five members: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(qn::clock().now() - back).count()
            << " ms" << std::endl;
}

// Every step on one domain. The order keeps what each step expects of the
// daemons: node 1, the first master, is master again after the corosyncs
// of nodes 4 and 5 restart, which leaves node 3's daemon the oldest of the
// majority that the 2|3 split forms its group around; the 2|2|1 split
// expects no master of its own and comes last.
TEST_F(MachinesApartOneTruth, SplitsHealsAndRestartsOfOneDomain) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  const auto settled = [this] { untilDaemonsSettled(); };
  ASSERT_NO_FATAL_FAILURE(stepOnSettled("AfterTwoCorosyncsRestartEveryRecoveryDaemonRunsAgain", settled,
                                        [this] { afterTwoCorosyncsRestartEveryRecoveryDaemonRunsAgain(); }));
  ASSERT_NO_FATAL_FAILURE(stepOnSettled("ATwoThreeSplitHealsToTheSameTablesOnEveryNode", settled,
                                        [this] { aTwoThreeSplitHealsToTheSameTablesOnEveryNode(); }));
  ASSERT_NO_FATAL_FAILURE(stepOnSettled("InATwoTwoOneSplitNoSideChangesAnything", settled,
                                        [this] { inATwoTwoOneSplitNoSideChangesAnything(); }));
}

}  // namespace
