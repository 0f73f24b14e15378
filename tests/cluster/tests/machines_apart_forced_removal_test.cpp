// The removal of an online group on three machines apart, driven only with
// `moxa`: refused without force (2621-014), made with `--force`. A forced
// removal takes the automation away, not the resources: the group's test
// resources stay online where they ran, no longer automated. Nothing of the
// group is left behind, so the same resources are members of a new group at
// once (a stale member object made each such definition wait a minute and
// left the member nameless), and the new group comes online; every node
// lists the same definitions.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <iostream>
#include <string>
#include <vector>

#include "machines_apart_automation.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;

constexpr char kManaged[] = "Quor.ManagedResource";
constexpr char kRelationship[] = "Quor.ManagedRelationship";

class MachinesApartForcedRemoval : public MachinesApartAutomationBase {
 protected:
  MachinesApartForcedRemoval() : MachinesApartAutomationBase("qnforce") {}

  // The definitions of the three automation classes as node k lists them
  // (rows sorted by moxa; a class without any lists only its name); empty
  // when a listing failed.
  std::string definitions(int k) {
    std::string all;
    for (const char* cls : {kGroup, kManaged, kRelationship}) {
      int st = 0;
      if (!moxa(k, {"rsrc", "ls", "-c", cls}, &st)) return "";
      const bool none = WIFEXITED(st) && WEXITSTATUS(st) == 4;
      if (!exitedZero(st) && !none) return "";
      all += std::string(cls) + ":\n" + (none ? std::string() : last_);
    }
    return all;
  }
  // Until every node lists what node 1 lists and `want` takes it; that
  // listing.
  std::string untilDefinitionsAlike(const std::function<bool(const std::string&)>& want) {
    const auto deadline = qn::clock().now() + kBound;
    std::string one;
    while (qn::clock().now() < deadline) {
      one = definitions(1);
      if (!one.empty() && want(one) && definitions(2) == one && definitions(3) == one) return one;
      qn::clock().sleepFor(poll_);
    }
    ADD_FAILURE() << "node 1:\n" << one << "node 2:\n" << definitions(2) << "node 3:\n" << definitions(3);
    return one;
  }
  // `moxa rsrc rm` of the group "app" on node k, forced or not; its exit
  // status.
  int removeApp(int k, bool force) {
    std::vector<std::string> args = {"rsrc", "rm", "-c", kGroup, "-s", "Name==\"app\""};
    if (force) args.push_back("--force");
    int st = 0;
    EXPECT_TRUE(moxa(k, args, &st)) << last_;
    std::cout << "moxa rsrc rm" << (force ? " --force" : "") << " on node " << k << ": " << last_
              << std::endl;
    return st;
  }
};

TEST_F(MachinesApartForcedRemoval, AnOnlineGroupGoesOnlyByForceAndItsResourcesServeAgainAtOnce) {
  std::string a, b;
  int host = 0;
  int st = 0;
  ASSERT_NO_FATAL_FAILURE(startAppOnline(1, 1, &a, &b, &host));
  for (int k = 1; k <= 3; ++k)
    ASSERT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;

  // Without force: refused, and everything stays as it was.
  st = removeApp(3, false);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << last_;
  EXPECT_NE(last_.find("2621-014"), std::string::npos) << last_;
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(groupState(k, "app"), kOnline) << "node " << k;

  // By force: removed with its members and relationship on every node; its
  // resources stay online where they ran.
  st = removeApp(3, true);
  ASSERT_TRUE(exitedZero(st)) << last_;
  EXPECT_NE(last_.find("keep running, no longer automated"), std::string::npos) << last_;
  const std::string gone = untilDefinitionsAlike([](const std::string& d) {
    return d.find("app") == std::string::npos && d.find("AonB") == std::string::npos;
  });
  std::cout << "after the forced removal:\n" << gone << std::endl;
  // Nothing of it stays in the master's objects either.
  const std::string emptied = dumpUntil(1, [](const std::string& d) {
    return d.find("Total entries in Managed Resource list 0\n") != std::string::npos;
  });
  EXPECT_NE(emptied.find("Total entries in Managed Resource list 0\n"), std::string::npos) << emptied;
  EXPECT_EQ(emptied.find("Name: 'app'"), std::string::npos) << emptied;
  std::vector<TestRow> rows;
  ASSERT_TRUE(testRows(1, &rows)) << last_;
  EXPECT_EQ(nodesIn(rows, "A", kOnline), std::vector<std::string>{"{n" + std::to_string(host) + "}"})
      << print(rows);
  EXPECT_EQ(nodesIn(rows, "B", kOnline), std::vector<std::string>{"{n" + std::to_string(host) + "}"})
      << print(rows);

  // The same resources in a group again: each definition answers at once
  // (a stale member made it wait out a minute).
  const auto t0 = qn::clock().now();
  ASSERT_NO_FATAL_FAILURE(defineGroup(1, a, b));
  const double took = secondsSince(t0);
  std::cout << "group, members and relationship defined again in " << took << " s" << std::endl;
  EXPECT_LT(took, 30.0);
  const std::string again = untilDefinitionsAlike([](const std::string& d) {
    return d.find("app") != std::string::npos && d.find("AonB") != std::string::npos;
  });
  std::cout << "defined again:\n" << again << std::endl;
  EXPECT_EQ(again.find("INVALID RESOURCE"), std::string::npos) << again;

  // The master's objects: the group, both members with their constituents
  // and nothing nameless.
  const std::string dump = dumpUntil(1, [](const std::string& d) {
    return d.find("Name: 'app'") != std::string::npos &&
           d.find("Total entries in Managed Resource list 8\n") != std::string::npos;
  });
  EXPECT_NE(dump.find("Total entries in Managed Resource list 8\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("INVALID RESOURCE"), std::string::npos) << dump;

  // Automated again: online where its resources run, on every node's word.
  ASSERT_TRUE(submitRequest(1, 0, &st)) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_ << diagnosis();
  ASSERT_TRUE(testRows(1, &rows)) << last_;
  EXPECT_EQ(nodesIn(rows, "A", kOnline).size(), 1u) << print(rows);
  EXPECT_EQ(nodesIn(rows, "B", kOnline).size(), 1u) << print(rows);
}

}  // namespace
