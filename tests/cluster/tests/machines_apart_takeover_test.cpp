// Takeovers of the recovery daemons' master on three machines apart, driven
// only with `moxa`: with two groups online ("app": floating test resources
// A depending on B; "web": a floating application "webapp" and a floating
// service address "vip" depending on it, served by the global resource
// manager), the master's daemon is killed (kill -9) again and again, and
// every other round the master's whole node is stopped and brought back
// instead. After each takeover both groups are online exactly once, the
// new master's engine holds their online requests (its diagnosis), their
// OpState answers on every node at once (never blank with exit 0), a round
// that only killed a daemon restarted no resource (the application's
// starts are counted on each machine), and a stopped node's groups alone
// moved.
//
// The number of rounds: QN_TAKEOVER_ROUNDS (10 when not set; each round
// takes 5-15 s).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "machines_apart_automation.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;

// How soon after a takeover began every node answers the groups' states.
constexpr double kPromptly = 15.0;

constexpr char kApplication[] = "Quor.Application";
constexpr char kServiceIp[] = "Quor.ServiceIP";
// On the machines' subnet (they hold .1 to .3), used by none of them.
constexpr char kAddress[] = "192.0.2.100";
// The application's mark and its count of starts, in the machine's own run
// folder (each machine mounts a folder of its own over /run).
constexpr char kMark[] = "/run/qn-webapp-online";
constexpr char kStarts[] = "/run/qn-webapp-starts";

int roundsWanted() {
  const char* v = std::getenv("QN_TAKEOVER_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 10;
}

class MachinesApartTakeover : public MachinesApartAutomationBase {
 protected:
  MachinesApartTakeover() : MachinesApartAutomationBase("qntakeover") {}
  // The global resource manager on every node, beside the daemon.
  void beforeMoxads() override {
    MachinesApartAutomationBase::beforeMoxads();
    addSubsystemEverywhere("Quor.Tessaly", TESSALYD_PROGRAM);
  }
  // How often the application started on machine k.
  int startsOn(int k) {
    std::ifstream in(runPath(k, kStarts));
    return static_cast<int>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  // The machines among `up` that carry the service address.
  std::vector<int> addressOn(const std::vector<int>& up) {
    std::vector<int> on;
    for (int k : up) {
      std::string error, out;
      if (!qn_cluster::MachinesApart::runIn(m_.machine(k), {"/usr/sbin/ip", "-o", "addr", "show"}, &error,
                                            &out))
        continue;
      if (out.find(std::string(" inet ") + kAddress + "/") != std::string::npos) on.push_back(k);
    }
    return on;
  }

  // Node k's daemon's master as its status names it ("n<m>"), 0 when none.
  int masterOf(int k) {
    int st = 0;
    if (!moxa(k, {"ctl", "status", "Quor.Morvane"}, &st) || !exitedZero(st)) return 0;
    const std::string name = "Master Node Name     : n";
    const std::size_t at = last_.find(name);
    if (at == std::string::npos) return 0;
    const long m = std::strtol(last_.c_str() + at + name.size(), nullptr, 10);
    return m > 0 && m <= 3 ? static_cast<int>(m) : 0;
  }

  // Until every node in `up` names one master other than `old`; 0 when not.
  int untilNewMaster(const std::vector<int>& up, int old) {
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      const int m = masterOf(up.front());
      bool agreed = m != 0 && m != old && std::find(up.begin(), up.end(), m) != up.end();
      for (int k : up) agreed = agreed && masterOf(k) == m;
      if (agreed) return m;
      qn::clock().sleepFor(poll_);
    }
    return 0;
  }

  // Until node k's daemon shows `members` joined members and is in its
  // configuration.
  bool untilMembersInConfig(int k, int members) {
    const std::string joined = "Joined Member Count  : " + std::to_string(members) + "\n";
    return until(k, {"ctl", "status", "Quor.Morvane"}, [&](const std::string& out) {
      return out.find(joined) != std::string::npos &&
             out.find("In Config State      : TRUE") != std::string::npos;
    });
  }

  // The diagnosis of node k's engine ("" when none came).
  std::string diagnosisOf(int k) {
    const std::string path = m_.nodes().root(k) + "/var/qn/takeover-diagnosis.txt";
    int st = 0;
    if (!moxa(k, {"ctl", "diag", "Quor.Morvane", path}, &st) || !exitedZero(st)) return "";
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static std::string section(const std::string& diag, const std::string& name) {
    const std::size_t at = diag.find("Diagnostic: " + name);
    if (at == std::string::npos) return "";
    const std::size_t next = diag.find("Diagnostic: ", at + 1);
    return diag.substr(at, next == std::string::npos ? std::string::npos : next - at);
  }
  // Whether the group's requests in a diagnosis hold the operator's online
  // request.
  static bool holdsOnlineRequest(const std::string& diag, const std::string& group) {
    const std::string s = section(diag, group + "/ResGroup/");
    const std::size_t at = s.find("Type: desiredStatus\n   Source: Operator");
    return at != std::string::npos && s.find("(Online)", at) != std::string::npos;
  }

  // The group's OpState as node k answers it: a number, or nothing when the
  // listing failed. A listing that exits 0 without a number is recorded.
  std::optional<std::uint32_t> stateOf(int k, const std::string& group) {
    int st = 0;
    if (!moxa(k, {"rsrc", "ls", "-c", kGroup, "-s", "Name==\"" + group + "\"", "OpState"}, &st))
      return std::nullopt;
    std::optional<std::uint32_t> v = groupState(k, group);
    if (!v && exitedZero(st)) blankAnswers_.push_back("n" + std::to_string(k) + " " + group + ": " + last_);
    return v;
  }

  // Until node k answers `want` as the group's OpState (blank answers with
  // exit 0 recorded meanwhile).
  bool untilStateOf(int k, const std::string& group, std::uint32_t want) {
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      if (stateOf(k, group) == want) return true;
      qn::clock().sleepFor(poll_);
    }
    return false;
  }

  // An operator online request on group `group` through node k.
  void online(int k, const std::string& group) {
    std::vector<std::string> args = submitArgs(0);
    args[4] = "Name==\"" + group + "\"";
    ASSERT_TRUE(until(k, args, [](const std::string& out) { return out.find(", 0]") != std::string::npos; }))
        << last_;
    std::cout << "online " << group << " through n" << k << ": " << last_ << std::endl;
  }

  // The nodes where the constituents of `name` are online.
  static std::vector<std::string> onlineOn(const std::vector<TestRow>& rows, const std::string& name) {
    return nodesIn(rows, name, kOnline);
  }

  // Until both groups run exactly once, as node k lists them (A and B on
  // one node; webapp and vip on one node, the address carried by that
  // machine alone among `up`); *app and *web get the nodes.
  bool untilBothRunOnce(int k, const std::vector<int>& up, int* app, int* web) {
    return untilRowsOf(k, classes_, [&](const std::vector<TestRow>& rows) {
      const auto a = onlineOn(rows, "A"), b = onlineOn(rows, "B");
      const auto w = onlineOn(rows, "webapp"), v = onlineOn(rows, "vip");
      if (a.size() != 1 || b != a || w.size() != 1 || v != w) return false;
      *app = std::atoi(a[0].c_str() + 2);
      *web = std::atoi(w[0].c_str() + 2);
      return addressOn(up) == std::vector<int>{*web};
    });
  }

  const std::vector<std::string> classes_ = {kTest, kServiceIp, kApplication};
  std::vector<std::string> blankAnswers_;
};

TEST_F(MachinesApartTakeover, AfterEveryTakeoverTheGroupsAreOnlineOnceTheirRequestsInTheNewMastersEngine) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(makeTestPair(2, 1, &a, &b));
  ASSERT_NO_FATAL_FAILURE(defineGroup(2, a, b));
  // The application leaves its mark in the machine's run folder and counts
  // its starts there; the monitor looks for the mark.
  const std::string nodeIds = "NodeIDs={n1,n2,n3}";
  const std::string start =
      script("webapp", "start", std::string(": > ") + kMark + "\necho start >> " + kStarts + "\n");
  const std::string stop = script("webapp", "stop", std::string("/bin/rm -f ") + kMark + "\nexit 0\n");
  const std::string monitor =
      script("webapp", "monitor", std::string("[ -e ") + kMark + " ] && exit 1\nexit 2\n");
  ASSERT_NO_FATAL_FAILURE(
      mk(1, {"-c", kApplication, "Name=webapp", "ResourceType=1", nodeIds, "StartCommand=" + start,
             "StopCommand=" + stop, "MonitorCommand=" + monitor, "MonitorCommandPeriod=1", "UserName=root"}));
  ASSERT_NO_FATAL_FAILURE(mk(1, {"-c", kServiceIp, "Name=vip", "ResourceType=1", nodeIds,
                                 std::string("IPAddress=") + kAddress, "NetMask=255.255.255.0"}));
  std::string webapp, vip;
  ASSERT_TRUE(untilRowsOf(1, classes_, [&](const std::vector<TestRow>& rows) {
    for (const TestRow& r : rows) {
      if (r.name == "webapp" && isAggregate(r)) webapp = r.handle;
      if (r.name == "vip" && isAggregate(r)) vip = r.handle;
    }
    return !webapp.empty() && !vip.empty();
  })) << print(rows_);
  ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", kGroup, "Name=web"}));
  ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedResource", "ManagedResource=" + webapp, "MemberOf=web"}));
  ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedResource", "ManagedResource=" + vip, "MemberOf=web"}));
  ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedRelationship", "Name=VonW", "Source=" + vip,
                                 "Target={" + webapp + "}", "Relationship=7"}));
  ASSERT_NO_FATAL_FAILURE(online(2, "app"));
  ASSERT_NO_FATAL_FAILURE(online(3, "web"));
  int app = 0, web = 0;
  ASSERT_TRUE(untilBothRunOnce(1, {1, 2, 3}, &app, &web)) << print(rows_) << diagnosis();
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;
    EXPECT_TRUE(untilGroupState(k, "web", kOnline)) << "node " << k << ": " << last_;
  }
  std::cout << "online: app on n" << app << ", web on n" << web << "\n" << print(rows_) << std::endl;
  if (HasFatalFailure() || HasFailure()) return;

  int master = 1;
  const int rounds = roundsWanted();
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool nodeStop = round % 2 == 0;
    const auto t0 = qn::clock().now();
    std::vector<int> up;
    for (int k = 1; k <= 3; ++k)
      if (!nodeStop || k != master) up.push_back(k);
    const int watcher = up.front();
    const int appBefore = app, webBefore = web;
    int startsBefore[4] = {0, 0, 0, 0};
    for (int k = 1; k <= 3; ++k) startsBefore[k] = startsOn(k);
    if (nodeStop) {
      std::cout << "round " << round << ": the master's node n" << master << " stops" << std::endl;
      m_.nodes().stopNode(master);
      // Its machine starts again with an empty run folder.
      std::filesystem::remove(runPath(master, kMark));
    } else {
      const long pid = daemonPid(master);
      ASSERT_GT(pid, 0) << last_;
      std::cout << "round " << round << ": the master's daemon on n" << master << " killed (" << pid << ")"
                << std::endl;
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    }

    // While the takeover goes on, a daemon's death restarts nothing: the
    // groups' resources stay online where they were.
    const int next = untilNewMaster(up, master);
    ASSERT_NE(next, 0) << "no new master: " << last_;
    for (int k : up)
      ASSERT_TRUE(untilMembersInConfig(k, static_cast<int>(up.size()))) << "n" << k << ": " << last_;
    std::cout << "round " << round << ": n" << next << " master after " << secondsSince(t0) << " s"
              << std::endl;

    // The groups' OpState answers on every node once the new master has
    // its configuration: online (a stopped node's group fails over first).
    for (int k : up) {
      ASSERT_TRUE(untilStateOf(k, "app", kOnline)) << "n" << k << ": " << last_ << diagnosis(k);
      ASSERT_TRUE(untilStateOf(k, "web", kOnline)) << "n" << k << ": " << last_;
    }
    // Promptly: the new master loads the configuration in force at once
    // (it waited the 20 s start-up delay while a node was missing).
    EXPECT_LT(secondsSince(t0), kPromptly)
        << "the groups' states answered only after " << secondsSince(t0) << " s";
    ASSERT_TRUE(untilBothRunOnce(watcher, up, &app, &web)) << print(rows_) << diagnosis(watcher);
    if (!nodeStop) {
      EXPECT_EQ(app, appBefore) << "app restarted elsewhere after a daemon's death\n" << print(rows_);
      EXPECT_EQ(web, webBefore) << "web restarted elsewhere after a daemon's death\n" << print(rows_);
      for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(startsOn(k), startsBefore[k])
            << "webapp started again on n" << k << " after a daemon's death";
    } else {
      // Only the stopped node's groups move.
      if (appBefore != master) {
        EXPECT_EQ(app, appBefore) << print(rows_);
      }
      if (webBefore != master) {
        EXPECT_EQ(web, webBefore) << print(rows_);
        for (int k : up) EXPECT_EQ(startsOn(k), startsBefore[k]) << "webapp started again on n" << k;
      } else {
        EXPECT_EQ(startsOn(web), startsBefore[web] + 1) << "webapp's starts on n" << web;
      }
    }
    // The new master's engine holds both groups' online requests.
    std::string diag;
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      diag = diagnosisOf(next);
      if (holdsOnlineRequest(diag, "app") && holdsOnlineRequest(diag, "web")) break;
      qn::clock().sleepFor(poll_);
    }
    EXPECT_TRUE(holdsOnlineRequest(diag, "app")) << section(diag, "app/ResGroup/");
    EXPECT_TRUE(holdsOnlineRequest(diag, "web")) << section(diag, "web/ResGroup/");
    // Every node answers the groups' state at once now.
    for (int k : up) {
      EXPECT_EQ(stateOf(k, "app"), std::optional<std::uint32_t>(kOnline)) << "n" << k << ": " << last_;
      EXPECT_EQ(stateOf(k, "web"), std::optional<std::uint32_t>(kOnline)) << "n" << k << ": " << last_;
    }
    std::cout << "round " << round << ": app on n" << app << ", web on n" << web << ", after "
              << secondsSince(t0) << " s" << std::endl;

    // A stopped node comes back and joins as a plain member; the groups stay
    // where they are.
    if (nodeStop) {
      std::string error;
      ASSERT_TRUE(m_.nodes().startMoxad(master, MOXAD_PROGRAM, &error)) << error;
      ASSERT_TRUE(until(master, {"ctl", "start", "Quor.Morvane"}, [](const std::string&) { return true; }))
          << last_;
      for (int k = 1; k <= 3; ++k) {
        if (untilMembersInConfig(k, 3)) continue;
        const std::string seen = last_;
        int st = 0;
        moxa(master, {"ctl", "status", "Quor.Morvane"}, &st);
        std::ifstream in(m_.nodes().root(master) + "/moxad.err");
        FAIL() << "n" << k << ": " << seen << "\nthe returned n" << master << ": " << last_
               << "\nits moxad.err:\n"
               << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
      for (int k = 1; k <= 3; ++k) EXPECT_EQ(masterOf(k), next) << "n" << k << ": " << last_;
      int appNow = 0, webNow = 0;
      ASSERT_TRUE(untilBothRunOnce(next, {1, 2, 3}, &appNow, &webNow)) << print(rows_);
      EXPECT_EQ(appNow, app) << print(rows_);
      EXPECT_EQ(webNow, web) << print(rows_);
      for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(untilStateOf(k, "app", kOnline)) << "n" << k << ": " << last_;
        ASSERT_TRUE(untilStateOf(k, "web", kOnline)) << "n" << k << ": " << last_;
      }
    }
    master = next;
    if (HasFailure()) return;
  }
  EXPECT_TRUE(blankAnswers_.empty()) << blankAnswers_.front();
}

}  // namespace
