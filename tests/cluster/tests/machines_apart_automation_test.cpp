// The recovery daemons automate on three machines apart, driven only with
// `moxa`: a group of two floating test resources, A depending on B, is
// brought online through the rules engine by a request (B first, then A,
// both on one node); a failure of A on its node moves the group to another
// node; the hosting node's moxad stopped, the group comes online on a
// survivor. Each step waits, bounded, for the states it expects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "machines_apart_automation.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;

using namespace qn_cluster_test;

class MachinesApartAutomation : public MachinesApartAutomationBase {
 protected:
  MachinesApartAutomation() : MachinesApartAutomationBase("qnauto") {}
};

TEST_F(MachinesApartAutomation, AGroupComesOnlineMovesOnAFailureAndFailsOverThroughTheEngine) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());

  // Two floating test resources: an aggregate each, with a constituent on
  // every node.
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(makeTestPair(2, 1, &a, &b));

  // The group, its two members and A DependsOn B, defined on node 2.
  ASSERT_NO_FATAL_FAILURE(defineGroup(2, a, b));

  int st = 0;
  ASSERT_TRUE(submitRequest(2, 0, &st)) << last_;
  std::cout << "SubmitRequest: " << last_ << std::endl;
  ASSERT_TRUE(exitedZero(st)) << last_;
  EXPECT_NE(last_.find("SubmitRequest [0x"), std::string::npos) << last_;
  EXPECT_NE(last_.find(", 0]"), std::string::npos) << last_;

  // (a) B comes online on one node before A does, and A then on the same
  // node; the group is online. The group's OpState is read on every node
  // (they answer it through the master's control point today).
  auto t0 = qn::clock().now();
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, &host));
  std::cout << "online on n" << host << " after " << secondsSince(t0) << " s:\n" << print(rows_) << std::endl;
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;
  if (HasFailure()) return;
  // The master's diagnosis (request 777) shows the group with its members;
  // another node answers that only the master gives it.
  {
    const std::string diag = m_.nodes().root(1) + "/var/qn/app-diagnosis.txt";
    ASSERT_TRUE(moxa(1, {"ctl", "diag", "Quor.Morvane", diag}, &st)) << last_;
    EXPECT_TRUE(exitedZero(st)) << last_;
    std::ifstream in(diag, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Diagnostic: app/ResGroup/Quor.ResourceGroup\n\n      type: ZENOR Resource Group\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Diagnostic: A/"), std::string::npos) << text;
    EXPECT_NE(text.find("Diagnostic: B/"), std::string::npos) << text;
    ASSERT_TRUE(moxa(2, {"ctl", "diag", "Quor.Morvane"}, &st)) << last_;
    EXPECT_NE(last_.find("Command can be run only on ZAL master node"), std::string::npos) << last_;
  }

  // (b) A's constituent on the hosting node fails: the group moves to
  // another node, B before A again.
  std::string failed;
  for (const TestRow& r : rows_)
    if (r.name == "A" && r.nodes == "{n" + std::to_string(host) + "}") failed = r.handle;
  ASSERT_FALSE(failed.empty()) << print(rows_);
  t0 = qn::clock().now();
  ASSERT_TRUE(
      moxa(1, {"rsrc", "ch", "-c", kTest, "-s", "ResourceHandle==\"" + failed + "\"", "ForceOpState=3"}, &st))
      << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  int moved = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, host, &moved));
  std::cout << "moved from n" << host << " to n" << moved << " after " << secondsSince(t0) << " s:\n"
            << print(rows_) << std::endl;
  EXPECT_EQ(nodesIn(rows_, "A", kFailed), std::vector<std::string>{"{n" + std::to_string(host) + "}"})
      << print(rows_);
  EXPECT_TRUE(untilGroupState(1, "app", kOnline)) << last_;
  if (HasFailure()) return;

  // (c) The hosting node's moxad stops (its managers and its daemon with
  // it): the group comes online on the survivor left (A cannot run where
  // it failed).
  const int watcher = moved == 1 ? (host == 2 ? 3 : 2) : 1;
  t0 = qn::clock().now();
  m_.nodes().stopNode(moved);
  int survivor = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(watcher, moved, &survivor));
  std::cout << "failed over from n" << moved << " to n" << survivor << " after " << secondsSince(t0)
            << " s:\n"
            << print(rows_) << std::endl;
  EXPECT_NE(survivor, host);
  EXPECT_TRUE(untilGroupState(watcher, "app", kOnline)) << last_;
}

}  // namespace
