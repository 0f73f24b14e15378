// Critical-resource protection on three machines apart: a group of a
// floating test resource B and a floating service address vip that
// depends on it (a service address is critical: ProtectionMode 1 by
// default) runs on one node; that node's machine is cut off. Its side has
// no quorum, so its moxad protects it with the domain's method (the
// harness's, HARD_RESET_MODE on a simulated machine): the node's processes
// end and its service address goes, before the majority brings the group
// online on one of its nodes. During the split and after the heal (the cut
// machine "booted" again: its moxad started), each resource runs on exactly
// one node and the address is carried by one machine. Every wait is
// bounded; the times are printed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "machines_apart_automation.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;

constexpr char kServiceIp[] = "Quor.ServiceIP";
// On the machines' subnet (they hold .1 to .3), used by none of them.
constexpr char kAddress[] = "192.0.2.101";

class MachinesApartProtection : public MachinesApartAutomationBase {
 protected:
  explicit MachinesApartProtection(std::string method = "")
      : MachinesApartAutomationBase("qnprot"), method_(std::move(method)) {}
  void beforeMoxads() override {
    MachinesApartAutomationBase::beforeMoxads();
    for (int k = 1; k <= 3; ++k) {
      std::ofstream(m_.nodes().root(k) + "/var/qn/cfg/subsystems", std::ios::app)
          << "Quor.Tessaly auto " << TESSALYD_PROGRAM << "\n";
      // The domain's method, as an administrator sets it in every node's
      // definition.
      if (!method_.empty())
        std::ofstream(m_.nodes().root(k) + "/var/qn/cfg/domain", std::ios::app)
            << "protection " << method_ << "\n";
    }
  }

  // The group "app" (vip DependsOn B) defined and online; `*host` gets
  // its node.
  void groupOnline(int* host);
  std::string hostLog(int k) {
    std::ifstream log(m_.nodes().root(k) + "/var/qn/log/moxad/moxad.log");
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  }
  const std::string method_;

  // How many entries of the address machine k's namespace holds; nullopt
  // when it cannot be read.
  std::optional<int> addressCount(int k) {
    std::string error, out;
    if (!qn_cluster::MachinesApart::runIn(m_.machine(k), {"/usr/sbin/ip", "-o", "addr", "show"}, &error,
                                          &out)) {
      last_ = error;
      return std::nullopt;
    }
    int n = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
      if (line.find(std::string(" inet ") + kAddress + "/") != std::string::npos) ++n;
    return n;
  }

  const std::vector<std::string> classes_ = {kServiceIp, kTest};
};

void MachinesApartProtection::groupOnline(int* hostOut) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  ASSERT_NO_FATAL_FAILURE(mk(1, {"-c", kTest, "Name=B", "ResourceType=1", "TimeToStart=1", "TimeToStop=1"}));
  ASSERT_NO_FATAL_FAILURE(mk(1, {"-c", kServiceIp, "Name=vip", "ResourceType=1", "NodeIDs={n1,n2,n3}",
                                 std::string("IPAddress=") + kAddress, "NetMask=255.255.255.0"}));
  ASSERT_TRUE(untilRowsOf(1, classes_, [](const std::vector<TestRow>& rows) {
    return nodesIn(rows, "B", kOffline).size() == 3 && nodesIn(rows, "vip", kOffline).size() == 3;
  })) << print(rows_);
  std::string vip, b;
  for (const TestRow& r : rows_) {
    if (r.name == "vip" && isAggregate(r)) vip = r.handle;
    if (r.name == "B" && isAggregate(r)) b = r.handle;
  }
  ASSERT_FALSE(vip.empty() || b.empty()) << print(rows_);
  ASSERT_NO_FATAL_FAILURE(defineGroup(2, vip, b));
  int st = 0;
  const auto t0 = qn::clock().now();
  ASSERT_TRUE(submitRequest(2, 0, &st)) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(untilPairRunsOn(1, classes_, "vip", "B", 0, &host));
  std::cout << "vip and B online on n" << host << " " << secondsSince(t0) << " s after the request"
            << std::endl;
  {
    const auto deadline = qn::clock().now() + kBound;
    while (addressCount(host).value_or(0) != 1) {
      ASSERT_LT(qn::clock().now(), deadline) << "the address never showed on n" << host << ": " << last_;
      qn::clock().sleepFor(100ms);
    }
  }

  *hostOut = host;
}

TEST_F(MachinesApartProtection, TheCutOffHostEndsItsCriticalResourcesBeforeTheMajorityStartsThem) {
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(groupOnline(&host));
  // The cut: the host's side has no quorum.
  std::string error;
  auto t0 = qn::clock().now();
  ASSERT_TRUE(m_.cut(host, &error)) << error;
  double protectedAt = -1, takenAt = -1;
  int taker = 0;
  int twice = 0;
  const auto deadline = qn::clock().now() + 150s;
  while (protectedAt < 0 || takenAt < 0) {
    ASSERT_LT(qn::clock().now(), deadline)
        << "protected after " << protectedAt << " s, taken after " << takenAt << " s";
    int carriers = 0;
    for (int k = 1; k <= 3; ++k) {
      const std::optional<int> n = addressCount(k);
      ASSERT_TRUE(n) << last_;
      if (*n > 0) ++carriers;
      if (k == host && *n == 0 && protectedAt < 0) protectedAt = secondsSince(t0);
      if (k != host && *n > 0 && takenAt < 0) {
        takenAt = secondsSince(t0);
        taker = k;
      }
    }
    if (carriers > 1) ++twice;
    qn::clock().sleepFor(100ms);
  }
  std::cout << "the cut-off n" << host << " ended its address " << protectedAt << " s after the cut; n"
            << taker << " carried it " << takenAt << " s after the cut" << std::endl;
  EXPECT_LT(protectedAt, takenAt);
  EXPECT_EQ(twice, 0) << "two machines carried the address at once";
  // The host's moxad ended as the machine's reset ended it.
  EXPECT_FALSE(m_.nodes().moxad(host).running());
  const std::string logged = hostLog(host);
  EXPECT_NE(logged.find("lost quorum while 1 critical resources are online; Quor.ServiceIP"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("simulated machine: reset of the node"), std::string::npos) << logged;

  // The majority runs the group on one node: the address's node.
  const int watcher = host == 1 ? 2 : 1;
  int survivor = 0;
  ASSERT_NO_FATAL_FAILURE(untilPairRunsOn(watcher, classes_, "vip", "B", host, &survivor));
  EXPECT_EQ(survivor, taker);
  std::cout << "the group online on n" << survivor << " " << secondsSince(t0) << " s after the cut"
            << std::endl;

  // The heal, and the machine's boot: its moxad and daemon run again.
  ASSERT_TRUE(m_.heal(host, &error)) << error;
  t0 = qn::clock().now();
  ASSERT_TRUE(m_.nodes().startMoxad(host, MOXAD_PROGRAM, &error)) << error;
  ASSERT_TRUE(until(host, {"ctl", "start", "Quor.Morvane"}, [](const std::string&) { return true; }))
      << last_;
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(untilJoinedAndInConfig(k)) << "node " << k << ": " << last_;
  std::cout << "n" << host << " back in the group " << secondsSince(t0) << " s after the heal" << std::endl;
  // Once the host lists its own constituents, each resource is online on
  // one node: the survivor.
  ASSERT_TRUE(untilRowsOf(host, classes_, [&](const std::vector<TestRow>& rows) {
    const std::vector<std::string> want = {"{n" + std::to_string(survivor) + "}"};
    return nodesIn(rows, "B", kOffline).size() == 2 && nodesIn(rows, "vip", kOffline).size() == 2 &&
           nodesIn(rows, "B", kOnline) == want && nodesIn(rows, "vip", kOnline) == want;
  })) << print(rows_);
  for (int k = 1; k <= 3; ++k) {
    const std::optional<int> n = addressCount(k);
    ASSERT_TRUE(n) << last_;
    EXPECT_EQ(*n, k == survivor ? 1 : 0) << "n" << k;
  }
  EXPECT_TRUE(untilGroupState(host, "app", kOnline)) << last_;
}

// NOOP_MODE: the cut-off host keeps its copy and says so; the majority
// starts its own. After the heal the master learns the copy on the host
// (its registrations' parts are made again on the nodes that had been
// away, evaluated at once) and the engine ends one of the two.
class MachinesApartNoProtection : public MachinesApartProtection {
 protected:
  MachinesApartNoProtection() : MachinesApartProtection("NOOP_MODE") {}
};

TEST_F(MachinesApartNoProtection, NoopModeKeepsTheCopyAndSaysSo) {
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(groupOnline(&host));
  EXPECT_NE(hostLog(host).find("critical resources are not protected (NOOP_MODE)"), std::string::npos)
      << hostLog(host);
  std::string error;
  const auto t0 = qn::clock().now();
  ASSERT_TRUE(m_.cut(host, &error)) << error;
  const int watcher = host == 1 ? 2 : 1;
  int survivor = 0;
  ASSERT_NO_FATAL_FAILURE(untilPairRunsOn(watcher, classes_, "vip", "B", host, &survivor));
  std::cout << "the group online on n" << survivor << " " << secondsSince(t0) << " s after the cut"
            << std::endl;
  EXPECT_TRUE(m_.nodes().moxad(host).running());
  EXPECT_EQ(addressCount(host).value_or(-1), 1) << "the cut-off host keeps its copy";
  const std::string logged = hostLog(host);
  EXPECT_NE(logged.find("lost quorum while 1 critical resources are online; Quor.ServiceIP"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("NOOP_MODE, nothing is done"), std::string::npos) << logged;

  // After the heal: one copy, as the engine's rules say.
  ASSERT_TRUE(m_.heal(host, &error)) << error;
  const auto healed = qn::clock().now();
  const auto deadline = qn::clock().now() + 2 * kBound;
  std::string seen;
  for (;;) {
    int carriers = 0;
    seen.clear();
    for (int k = 1; k <= 3; ++k) {
      const int n = addressCount(k).value_or(-1);
      seen += " n" + std::to_string(k) + ":" + std::to_string(n);
      if (n > 0) ++carriers;
    }
    if (carriers == 1) break;
    ASSERT_LT(qn::clock().now(), deadline) << "two copies after the heal:" << seen;
    qn::clock().sleepFor(500ms);
  }
  std::cout << "one copy " << secondsSince(healed) << " s after the heal:" << seen << std::endl;
}

}  // namespace
