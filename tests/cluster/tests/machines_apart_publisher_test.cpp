// The engine's events published on three machines apart: on the master
// every batch of events goes through the event queue, the event filter and
// the built-in publisher "Tarn", which writes each object's automation
// details. After the group comes online, and after a member fails and the
// group moves, `moxa rsrc ls ... AutomationDetails` shows the group's
// details on every node (the engine's compound, desired, observed, binding
// and automation states and the common states) and, on the master, which
// answers for the managed resources, each member's active constituent on
// the node it runs on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "machines_apart_automation.h"
#include "qn/clock.h"

namespace {

using namespace qn_cluster_test;

class MachinesApartPublisher : public MachinesApartAutomationBase {
 protected:
  MachinesApartPublisher() : MachinesApartAutomationBase("qnpub") {}

  // Until node k lists `want` among the automation details of class
  // `cls`.
  bool untilDetails(int k, const char* cls, const std::string& want) {
    const bool ok = until(k, {"rsrc", "ls", "-c", cls, "AutomationDetails"},
                          [&](const std::string& out) { return out.find(want) != std::string::npos; });
    std::cout << "node " << k << " " << cls << ": " << last_ << std::endl;
    return ok;
  }
};

TEST_F(MachinesApartPublisher, AutomationDetailsFollowTheGroupOnlineAndAfterAMemberFails) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(makeTestPair(2, 1, &a, &b));
  ASSERT_NO_FATAL_FAILURE(defineGroup(2, a, b));
  int st = 0;
  ASSERT_TRUE(submitRequest(2, 0, &st)) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, &host));
  ASSERT_TRUE(untilGroupState(1, "app", kOnline)) << last_;

  // Online: compound Satisfactory (64), desired Online (1), observed
  // Online (512), bound (2), idle (4).
  const std::string online = "[64, 1, 512, 2, 4, ";
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(untilDetails(k, kGroup, online)) << "node " << k;
  const std::string onHost = "/n" + std::to_string(host);
  // A member's details are listed where its class answers for it: on the
  // master.
  EXPECT_TRUE(untilDetails(1, "Quor.ManagedResource", "A/Fixed/Quor.Test" + onHost));
  if (HasFailure()) return;

  // A fails on its node: the group moves; A's details name its constituent
  // on the new node, and the group's are those of an online group again.
  std::string failed;
  for (const TestRow& r : rows_)
    if (r.name == "A" && r.nodes == "{n" + std::to_string(host) + "}") failed = r.handle;
  ASSERT_FALSE(failed.empty()) << print(rows_);
  ASSERT_TRUE(
      moxa(1, {"rsrc", "ch", "-c", kTest, "-s", "ResourceHandle==\"" + failed + "\"", "ForceOpState=3"}, &st))
      << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  int moved = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, host, &moved));
  const std::string onMoved = "/n" + std::to_string(moved);
  EXPECT_TRUE(untilDetails(1, "Quor.ManagedResource", "A/Fixed/Quor.Test" + onMoved));
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(untilDetails(k, kGroup, online)) << "node " << k;
}

}  // namespace
