// Operator requests on three machines apart, driven only with `moxa`: the
// group "app" of two floating test resources, A depending on B, brought
// online by a request, is stopped by an offline request in reverse
// dependency order (A before B) and started again by a later online
// request (B before A); a lock request stops the automation of the tree
// (A forced failed: nothing moves, nothing restarts) until the lock is
// withdrawn, and then the group recovers on another node. The lock the
// engine makes itself after a failure (recovery policy 1) comes back as the
// group's request on every node. Each step waits, bounded, for the states
// it expects; the steps that show that nothing happened wait until the
// master's engine has seen the failure and has no order outstanding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "machines_apart_automation.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;

// SubmitRequest actions.
constexpr std::uint32_t kActOnline = 0, kActOffline = 1, kActLock = 4, kActUnlock = 5;

class MachinesApartRequests : public MachinesApartAutomationBase {
 protected:
  MachinesApartRequests() : MachinesApartAutomationBase("qnreqs") {}
  // An operator request on the group through node k.
  void submit(int k, std::uint32_t action, const std::string& comment) {
    int st = 0;
    ASSERT_TRUE(submitRequest(k, action, &st, "Operator", comment)) << last_;
    std::cout << "SubmitRequest " << action << " (" << comment << "): " << last_ << std::endl;
    ASSERT_TRUE(exitedZero(st)) << last_;
  }

  // The master's diagnosis of every resource.
  std::string masterDiagnosis() {
    const std::string path = m_.nodes().root(1) + "/var/qn/requests-diagnosis.txt";
    int st = 0;
    if (!moxa(1, {"ctl", "diag", "Quor.Morvane", path}, &st) || !exitedZero(st)) return "";
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The part of a diagnosis about the resource whose name begins `name`.
  static std::string section(const std::string& diag, const std::string& name) {
    const std::size_t at = diag.find("Diagnostic: " + name);
    if (at == std::string::npos) return "";
    const std::size_t next = diag.find("Diagnostic: ", at + 1);
    return diag.substr(at, next == std::string::npos ? std::string::npos : next - at);
  }

  // Whether no resource of the diagnosis has an order outstanding.
  static bool noOrderOutstanding(const std::string& diag) {
    std::istringstream in(diag);
    std::string line;
    const std::string label = "Outstanding Order: ";
    while (std::getline(in, line)) {
      const std::size_t at = line.find(label);
      if (at == std::string::npos) continue;
      const std::string row = line.substr(at + label.size());
      if (row.rfind("None", 0) != 0 && row.rfind("Null", 0) != 0) return false;
    }
    return true;
  }

  // Until the master's diagnosis satisfies `want`; the last one stays in
  // diag_.
  bool untilDiagnosis(const std::function<bool(const std::string&)>& want) {
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      diag_ = masterDiagnosis();
      if (!diag_.empty() && want(diag_)) return true;
      qn::clock().sleepFor(poll_);
    }
    return false;
  }

  // The state of the constituent of `name` on node `n`, 0 when not listed.
  static std::uint32_t stateOn(const std::vector<TestRow>& rows, const std::string& name, int n) {
    for (const TestRow& r : rows)
      if (r.name == name && r.nodes == "{n" + std::to_string(n) + "}") return r.opState;
    return 0;
  }

  // The daemons, A and B (B starts slower than A and A stops slower than
  // B: an order that did not wait for the other one shows in the
  // listings), the group "app" with A DependsOn B (A's membership with
  // recovery policy 1 when `lockOnFailure`), brought online by an operator
  // request; `*host` gets the node it runs on.
  void startOnline(bool lockOnFailure, int* host) {
    ASSERT_NO_FATAL_FAILURE(startDaemons());
    std::string a, b;
    ASSERT_NO_FATAL_FAILURE(makeTestPair(2, 1, &a, &b, 1, 3));
    ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", kGroup, "Name=app"}));
    ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedResource", "ManagedResource=" + b, "MemberOf=app"}));
    std::vector<std::string> memberA = {"-c", "Quor.ManagedResource", "ManagedResource=" + a, "MemberOf=app"};
    if (lockOnFailure) memberA.emplace_back("RecoveryPolicy=1");
    ASSERT_NO_FATAL_FAILURE(mk(2, memberA));
    ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedRelationship", "Name=AonB", "Source=" + a,
                                   "Target={" + b + "}", "Relationship=7"}));
    ASSERT_NO_FATAL_FAILURE(submit(2, kActOnline, "online"));
    ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, host));
    ASSERT_TRUE(untilGroupState(1, "app", kOnline)) << last_;
    std::cout << "online on n" << *host << ":\n" << print(rows_) << std::endl;
  }

  // Forces A's constituent on node `host` failed, then waits until the
  // master's engine has seen it and has no order outstanding.
  void failAAndAwaitTheEngine(int host) {
    std::string failed;
    for (const TestRow& r : rows_)
      if (r.name == "A" && r.nodes == "{n" + std::to_string(host) + "}") failed = r.handle;
    ASSERT_FALSE(failed.empty()) << print(rows_);
    int st = 0;
    ASSERT_TRUE(moxa(
        1, {"rsrc", "ch", "-c", kTest, "-s", "ResourceHandle==\"" + failed + "\"", "ForceOpState=3"}, &st))
        << last_;
    ASSERT_TRUE(exitedZero(st)) << last_;
    ASSERT_TRUE(untilDiagnosis([&](const std::string& d) {
      return section(d, "A/").find("Failed_Offline") != std::string::npos && noOrderOutstanding(d);
    })) << diag_;
  }

  // Nothing moved and nothing restarted: A failed and B online on `host`,
  // every other constituent offline, the group locked in the engine.
  void expectHeldOn(int host) {
    const std::string on = "{n" + std::to_string(host) + "}";
    ASSERT_TRUE(untilRows(1, [&](const std::vector<TestRow>& rows) {
      return stateOn(rows, "A", host) == kFailed;
    })) << print(rows_);
    EXPECT_EQ(nodesIn(rows_, "A", kOnline), std::vector<std::string>{}) << print(rows_);
    EXPECT_EQ(nodesIn(rows_, "B", kOnline), std::vector<std::string>{on}) << print(rows_);
    for (const TestRow& r : rows_) {
      if (r.nodes != "{}" && r.nodes != on) {
        EXPECT_EQ(r.opState, kOffline) << r.name << " " << r.nodes << "\n" << print(rows_);
      }
    }
    EXPECT_NE(section(diag_, "app/ResGroup/").find("Resource is locked down"), std::string::npos)
        << section(diag_, "app/ResGroup/");
  }

  std::string diag_;
};

TEST_F(MachinesApartRequests, OfflineAndOnlineRequestsFollowTheDependencyAndALockHoldsTheTreeUntilUnlocked) {
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(startOnline(false, &host));

  // (a) Offline: A leaves before B; B is never offline on the host while A
  // is anything but offline there.
  auto t0 = qn::clock().now();
  ASSERT_NO_FATAL_FAILURE(submit(3, kActOffline, "offline"));
  bool bFirst = false;
  ASSERT_TRUE(untilRows(1,
                        [&](const std::vector<TestRow>& rows) {
                          const std::uint32_t aState = stateOn(rows, "A", host),
                                              bState = stateOn(rows, "B", host);
                          if (bState == kOffline && aState != kOffline) bFirst = true;
                          return aState == kOffline && bState == kOffline;
                        }))
      << print(rows_) << diagnosis();
  EXPECT_FALSE(bFirst) << "B went offline while A was not offline";
  EXPECT_TRUE(nodesIn(rows_, "A", kOnline).empty() && nodesIn(rows_, "B", kOnline).empty()) << print(rows_);
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(untilGroupState(k, "app", kOffline)) << "node " << k << ": " << last_;
  std::cout << "offline after " << secondsSince(t0) << " s:\n" << print(rows_) << std::endl;
  if (HasFailure()) return;

  // (b) Online again: B before A (the wait fails on A online alone).
  t0 = qn::clock().now();
  ASSERT_NO_FATAL_FAILURE(submit(1, kActOnline, "online again"));
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, &host));
  EXPECT_TRUE(untilGroupState(1, "app", kOnline)) << last_;
  std::cout << "online again on n" << host << " after " << secondsSince(t0) << " s:\n"
            << print(rows_) << std::endl;
  if (HasFailure()) return;

  // (c) A lock: granted on the group in the master's engine.
  ASSERT_NO_FATAL_FAILURE(submit(2, kActLock, "maintenance"));
  ASSERT_TRUE(untilDiagnosis([](const std::string& d) {
    return section(d, "app/ResGroup/").find("Resource is locked down") != std::string::npos;
  })) << section(diag_, "app/ResGroup/");

  // A's constituent on the host fails: once the engine has seen it and has
  // nothing outstanding, A stays failed there, B stays online there, and
  // neither runs anywhere else.
  ASSERT_NO_FATAL_FAILURE(failAAndAwaitTheEngine(host));
  ASSERT_NO_FATAL_FAILURE(expectHeldOn(host));
  if (HasFailure()) return;

  // (d) Unlocked: the engine automates the tree again, and the group comes
  // online on another node (A cannot run where it failed).
  t0 = qn::clock().now();
  ASSERT_NO_FATAL_FAILURE(submit(3, kActUnlock, "maintenance done"));
  int recovered = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, host, &recovered));
  EXPECT_NE(recovered, host);
  EXPECT_TRUE(untilGroupState(1, "app", kOnline)) << last_;
  std::cout << "recovered on n" << recovered << " after " << secondsSince(t0) << " s:\n"
            << print(rows_) << std::endl;
}

// With recovery policy 1 on A the engine locks the group itself when A
// fails, instead of moving it: the lock comes back to the daemon as the
// group's request from "Automation", with the failed member in its
// comments, stored in the replicated Requests value and named the group's
// active request; nothing moves. Withdrawn by a cancel of that source, the
// group recovers on another node.
TEST_F(MachinesApartRequests, AFailureLockTheEngineMadeIsStoredAsTheGroupsRequestOnEveryNode) {
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(startOnline(true, &host));
  ASSERT_NO_FATAL_FAILURE(failAAndAwaitTheEngine(host));
  ASSERT_NO_FATAL_FAILURE(expectHeldOn(host));
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(
        until(k, {"rsrc", "ls", "-c", kGroup, "-s", "Name==\"app\"", "Requests"},
              [](const std::string& out) { return out.find("LockedByFailureOf ") != std::string::npos; }))
        << "node " << k << ": " << last_;
    std::cout << "Requests on node " << k << ": " << last_ << std::endl;
  }
  // The group's automation details name its source as the active request
  // (the element after the active constituent).
  EXPECT_TRUE(until(1, {"rsrc", "ls", "-c", kGroup, "-s", "Name==\"app\"", "AutomationDetails"},
                    [](const std::string& out) { return out.find(", Automation, ") != std::string::npos; }))
      << last_;
  std::cout << "AutomationDetails on node 1: " << last_ << std::endl;
  if (HasFailure()) return;

  const auto t0 = qn::clock().now();
  int st = 0;
  ASSERT_TRUE(submitRequest(2, kActUnlock, &st, "Automation", "failure repaired")) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  int recovered = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, host, &recovered));
  EXPECT_NE(recovered, host);
  std::cout << "recovered on n" << recovered << " after " << secondsSince(t0) << " s:\n"
            << print(rows_) << std::endl;
}

}  // namespace
