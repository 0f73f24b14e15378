// A floating service address that depends on a floating application, both
// managed resources of one group, on three machines apart whose nodes run
// the global resource manager beside the recovery daemon; driven only with
// `moxa`. A request brings the group online: the application comes online
// first, then the address, on one node, and the address is an alias of
// that machine's eth0 in its own network namespace and in no other. A
// failure of the application moves both to another node, the address with
// them; that node's moxad stopped, both come online on the survivor in the
// same order and the address moves there, gone from the stopped machine
// (its node protected: a service address is critical). Each step waits, bounded, for
// the states it expects, and prints how long it took.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

constexpr char kApplication[] = "Quor.Application";
constexpr char kServiceIp[] = "Quor.ServiceIP";
// On the machines' subnet (they hold .1 to .3), used by none of them.
constexpr char kAddress[] = "192.0.2.100";
// The application's mark, in the machine's own run folder (each machine
// mounts a folder of its own over /run).
constexpr char kMark[] = "/run/qn-web-online";
// What the test leaves in a machine's run folder to make the application
// fail there.
constexpr char kBroken[] = "/run/qn-web-broken";

class MachinesApartServiceIp : public MachinesApartAutomationBase {
 protected:
  MachinesApartServiceIp() : MachinesApartAutomationBase("qnsip") {}
  // The global resource manager on every node, beside the daemon.
  void beforeMoxads() override {
    MachinesApartAutomationBase::beforeMoxads();
    addSubsystemEverywhere("Quor.Tessaly", TESSALYD_PROGRAM);
  }

  // The lines of `ip -o addr show` in machine k's network namespace that
  // hold the service address; nothing when the command failed.
  std::optional<std::vector<std::string>> addressLines(int k) {
    std::string error, out;
    if (!qn_cluster::MachinesApart::runIn(m_.machine(k), {"/usr/sbin/ip", "-o", "addr", "show"}, &error,
                                          &out)) {
      last_ = error;
      return std::nullopt;
    }
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    const std::string inet = std::string(" inet ") + kAddress + "/";
    while (std::getline(in, line))
      if (line.find(inet) != std::string::npos) lines.push_back(line);
    return lines;
  }

  // Whether machine k carries the address as an alias of eth0, with the
  // machines' prefix length.
  static bool isAlias(const std::vector<std::string>& lines) {
    if (lines.size() != 1) return false;
    const std::string& l = lines[0];
    return l.find(std::string(" inet ") + kAddress + "/24 ") != std::string::npos &&
           l.find(" eth0:") != std::string::npos;
  }

  // Until the address is carried by node `on` alone, machine `unchecked`
  // (0: none) not looked at; prints the lines.
  void untilAddressOnlyOn(int on, int unchecked = 0) {
    const auto deadline = qn::clock().now() + kBound;
    std::string seen;
    for (;;) {
      bool right = true;
      seen.clear();
      for (int k = 1; k <= 3; ++k) {
        const std::optional<std::vector<std::string>> lines = addressLines(k);
        ASSERT_TRUE(lines) << last_;
        for (const std::string& l : *lines) seen += "  n" + std::to_string(k) + ": " + l + "\n";
        if (k != unchecked) right = right && (k == on ? isAlias(*lines) : lines->empty());
      }
      if (right) break;
      ASSERT_LT(qn::clock().now(), deadline) << "the address should be on n" << on << " alone:\n" << seen;
      qn::clock().sleepFor(100ms);
    }
    std::cout << "the address on n" << on << " alone"
              << (unchecked != 0 ? " (n" + std::to_string(unchecked) + " not looked at)" : std::string())
              << ":\n"
              << seen << std::flush;
  }

  // Until node k lists the application online on a node other than
  // `away` (0: any); the address is online nowhere else meanwhile.
  void untilApplicationFirst(qn::MonoTime t0, int away, int k = 1) {
    const std::string awayNode = "{n" + std::to_string(away) + "}";
    bool ipFirst = false;
    const bool ran = untilRowsOf(k, classes_, [&](const std::vector<TestRow>& rows) {
      std::vector<std::string> web = nodesIn(rows, "web", kOnline);
      std::erase(web, awayNode);
      for (const std::string& n : nodesIn(rows, "vip", kOnline))
        if (n != awayNode && std::find(web.begin(), web.end(), n) == web.end()) ipFirst = true;
      return !web.empty();
    });
    ASSERT_TRUE(ran) << print(rows_) << diagnosis(k);
    EXPECT_FALSE(ipFirst) << "vip came online where web was not online";
    std::cout << "web online " << secondsSince(t0) << " s after the start of the step:\n"
              << print(rows_) << std::flush;
  }

  bool marked(int k) { return std::filesystem::exists(runPath(k, kMark)); }

  void onlineAndMove(bool keepOffNode1);
  // A node other than k that lists the resources.
  static int watcherOf(int k) { return k == 1 ? 2 : 1; }

  // The address first: a listing of the application that follows it is no
  // older, so an address online where the application is not is a real
  // order fault, not two listings of two moments.
  const std::vector<std::string> classes_ = {kServiceIp, kApplication};
};

// The application and the address, floating over the three nodes,
// defined on node 1 (the daemons' master), brought online; moved off node
// 1 by a failure of the application when they came online there
// (`keepOffNode1`); then the hosting node's moxad stops.
void MachinesApartServiceIp::onlineAndMove(bool keepOffNode1) {
  const int definer = 1;
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  const std::string nodeIds = "NodeIDs={n1,n2,n3}";

  // The floating application: the start leaves the mark in the machine's
  // run folder, the monitor looks for it (1 online, 2 offline), the stop
  // removes it; where the test left the broken mark the start fails and
  // the monitor answers 3 (failed offline).
  const std::string broken = std::string("[ -e ") + kBroken + " ] && exit ";
  const std::string start = script("web", "start", broken + "1\n: > " + kMark + "\n");
  const std::string stop = script("web", "stop", std::string("/bin/rm -f ") + kMark + "\nexit 0\n");
  const std::string monitor =
      script("web", "monitor", broken + "3\n[ -e " + kMark + " ] && exit 1\nexit 2\n");
  ASSERT_NO_FATAL_FAILURE(
      mk(definer,
         {"-c", kApplication, "Name=web", "ResourceType=1", nodeIds, "StartCommand=" + start,
          "StopCommand=" + stop, "MonitorCommand=" + monitor, "MonitorCommandPeriod=1", "UserName=root"}));
  // The floating service address.
  ASSERT_NO_FATAL_FAILURE(mk(definer, {"-c", kServiceIp, "Name=vip", "ResourceType=1", nodeIds,
                                       std::string("IPAddress=") + kAddress, "NetMask=255.255.255.0"}));
  ASSERT_TRUE(untilRowsOf(1, classes_, [&](const std::vector<TestRow>& rows) {
    return nodesIn(rows, "web", kOffline).size() == 3 && nodesIn(rows, "vip", kOffline).size() == 3;
  })) << print(rows_);
  std::string handles[2];
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "web" : "vip";
    for (const TestRow& r : rows_)
      if (r.name == name && isAggregate(r)) handles[i] = r.handle;
    ASSERT_FALSE(handles[i].empty()) << name << " has no aggregate:\n" << print(rows_);
  }
  for (int k = 1; k <= 3; ++k) {
    const std::optional<std::vector<std::string>> lines = addressLines(k);
    ASSERT_TRUE(lines) << last_;
    EXPECT_TRUE(lines->empty()) << "n" << k << " carries the address before any online: " << (*lines)[0];
  }

  // The group "app", its two members and the address DependsOn the
  // application, defined on node 2.
  ASSERT_NO_FATAL_FAILURE(defineGroup(2, handles[1], handles[0]));

  int st = 0;
  auto t0 = qn::clock().now();
  ASSERT_TRUE(submitRequest(2, 0, &st)) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;

  // (a) The application online on one node, then the address on the same
  // node; the address is an alias of that machine's eth0 and of no other.
  ASSERT_NO_FATAL_FAILURE(untilApplicationFirst(t0, 0));
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(untilPairRunsOn(1, classes_, "vip", "web", 0, &host));
  std::cout << "web and vip online on n" << host << " " << secondsSince(t0) << " s after the request:\n"
            << print(rows_) << std::flush;
  EXPECT_TRUE(marked(host));
  ASSERT_NO_FATAL_FAILURE(untilAddressOnlyOn(host));
  std::cout << "address seen " << secondsSince(t0) << " s after the request" << std::endl;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;
    if (k != host) {
      EXPECT_FALSE(marked(k)) << "node " << k;
    }
  }
  std::cout << "group online on every node " << secondsSince(t0) << " s after the request" << std::endl;
  if (HasFailure()) return;

  // (b) Online on node 1 (the engine's choice in every run so far): the
  // application fails there, and both move to another node, the address
  // removed there and added on the other.
  if (host == 1 && keepOffNode1) {
    std::ofstream(runPath(host, kBroken)).put('\n');
    t0 = qn::clock().now();
    int moved = 0;
    ASSERT_NO_FATAL_FAILURE(untilPairRunsOn(watcherOf(host), classes_, "vip", "web", host, &moved));
    std::cout << "web and vip moved from n" << host << " to n" << moved << " " << secondsSince(t0)
              << " s after the failure:\n"
              << print(rows_) << std::flush;
    ASSERT_NO_FATAL_FAILURE(untilAddressOnlyOn(moved));
    std::cout << "address moved " << secondsSince(t0) << " s after the failure" << std::endl;
    EXPECT_EQ(nodesIn(rows_, "web", kFailed), std::vector<std::string>{"{n" + std::to_string(host) + "}"})
        << print(rows_);
    EXPECT_TRUE(untilGroupState(watcherOf(host), "app", kOnline)) << last_;
    if (HasFailure()) return;
    host = moved;
  }

  // (c) The hosting node's moxad stops (its managers and daemons with it):
  // both come online on a survivor, the application first, and the address
  // moves there.
  const int watcher = watcherOf(host);
  t0 = qn::clock().now();
  m_.nodes().stopNode(host);
  const double stoppedAt = secondsSince(t0);
  const std::optional<std::vector<std::string>> left = addressLines(host);
  ASSERT_TRUE(left) << last_;
  std::cout << "n" << host << "'s moxad stopped after " << stoppedAt << " s; the machine still carries "
            << left->size() << " entries of the address, its application mark "
            << (marked(host) ? "is left" : "is gone") << std::endl;
  ASSERT_NO_FATAL_FAILURE(untilApplicationFirst(t0, host, watcher));
  int survivor = 0;
  ASSERT_NO_FATAL_FAILURE(untilPairRunsOn(watcher, classes_, "vip", "web", host, &survivor));
  std::cout << "web and vip online on n" << survivor << " " << secondsSince(t0) << " s after the stop:\n"
            << print(rows_) << std::flush;
  EXPECT_NE(survivor, host);
  EXPECT_TRUE(marked(survivor));
  // The address is critical: the node whose moxad ends is protected (the
  // harness's simulated machine is reset), so the stopped machine no
  // longer carries it beside the survivor.
  ASSERT_NO_FATAL_FAILURE(untilAddressOnlyOn(survivor));
  std::cout << "address moved " << secondsSince(t0) << " s after the stop" << std::endl;
  EXPECT_TRUE(untilGroupState(watcher, "app", kOnline)) << last_;
}

// The moxad that stops is neither the master's nor that of the node that
// defined the resources.
TEST_F(MachinesApartServiceIp, AServiceIpComesOnlineAfterItsApplicationAndMovesWithItWhenItsNodeStops) {
  onlineAndMove(true);
}

// The moxad that stops is node 1's: the master's, and that of the node
// that defined the resources. The daemon that takes over as master loads
// the stored configuration after the start-up delay and brings the group
// online on a survivor; the resources' commands and registrations are
// answered by a live node.
TEST_F(MachinesApartServiceIp, TheyMoveWhenTheMastersNodeThatDefinedThemStops) { onlineAndMove(false); }

}  // namespace
