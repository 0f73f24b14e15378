// Quor.Tessalyd on a domain of three machines apart (one corosync each, each
// machine's moxad starting its manager): an application and a service
// address defined with `moxa rsrc mk` on one node are held in every node's
// registry, a change asked on a node that does not own it is checked and
// committed by the owner for every node, and a manager killed with SIGKILL
// is started again by moxad with its definitions intact; an application
// whose start script starts a process and whose monitor looks for it is
// brought online and offline through `moxa rsrc`, every node showing its
// state, and shows failed once its process is killed. Each wait is bounded.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qn/clock.h"
#include "qn_cluster/DomainSteps.h"
#include "qn_cluster/MachinesApart.h"
#include "qn_cluster/RegistryTables.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 90s;
constexpr auto kAnswerBound = 30s;

bool exitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

class TessalyCluster : public ::testing::Test {
 protected:
  TessalyCluster() : m_("tycl") {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(m_.start(&error)) << error;
    ASSERT_TRUE(m_.createDomain(MOXA_PROGRAM, &error)) << error;
    for (int k = 1; k <= 3; ++k) {
      const std::string cfg = m_.nodes().root(k) + "/var/qn/cfg";
      std::ofstream(cfg + "/moxad.conf") << "membership corosync\n";
      std::ofstream(cfg + "/subsystems") << "Quor.Tessaly auto " << TESSALYD_PROGRAM << "\n";
    }
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(m_.nodes().startMoxad(k, MOXAD_PROGRAM, &error)) << error;
  }

  // `moxa ARGS` on node k; false when it did not end within the bound.
  bool moxa(int k, std::vector<std::string> args, int* status) {
    args.insert(args.begin(), MOXA_PROGRAM);
    std::string error;
    const bool ended = m_.nodes().runOnNode(k, args, kAnswerBound, &last_, status, &error);
    if (!ended) last_ += error;
    return ended;
  }
  // Repeats `moxa ARGS` on node k until it exits 0 or the bound passes.
  bool untilZero(int k, const std::vector<std::string>& args) {
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(k, args, &st) && exitedZero(st)) return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }
  // Until node k's stored registry holds the text value `text` (read from
  // its file, not through a manager; a text is written "t" and its bytes in
  // hexadecimal).
  bool untilRegistryHolds(int k, const std::string& value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = " t";
    for (unsigned char c : value) {
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
    const auto deadline = qn::clock().now() + kBound;
    std::string tables, why;
    while (qn::clock().now() < deadline) {
      if (qn_cluster::registryTables(m_.nodes().root(k), "tycl", &tables, &why) &&
          tables.find(text) != std::string::npos)
        return true;
      qn::clock().sleepFor(250ms);
    }
    last_ = ": " + value + " not in the registry " + why;
    return false;
  }
  static std::string pidOf(const std::string& status) {
    const std::size_t at = status.find("PID:");
    if (at == std::string::npos) return "";
    const std::size_t p = status.find_first_of("0123456789", at);
    const std::size_t e = status.find_first_not_of("0123456789", p);
    return p == std::string::npos ? "" : status.substr(p, e - p);
  }

  // The steps below share one domain (most of a case on machines apart is
  // its set-up and tear-down), each defining applications of its own names.
  void aDefinitionReachesEveryNodeAChangeIsRoutedAndARestartKeepsIt();
  void anApplicationGoesOnlineAndOfflineAndFailsWhenItsProcessIsKilled();

  // Every machine quorate with the three and every node's manager active,
  // the stored registries alike: what a step expects at its start.
  void untilSettled() {
    for (int k = 1; k <= 3; ++k)
      ASSERT_TRUE(m_.waitQuorum(
          k, [](const qn_cluster::QuorumView& q) { return qn_cluster::quorateWith(q, 3); }, kBound))
          << "machine " << k;
    for (int k = 1; k <= 3; ++k) {
      const auto deadline = qn::clock().now() + kBound;
      bool active = false;
      while (!active && qn::clock().now() < deadline) {
        int st = 0;
        active = moxa(k, {"ctl", "status", "Quor.Tessaly"}, &st) && exitedZero(st) &&
                 last_.find("active") != std::string::npos && !pidOf(last_).empty();
        if (!active) qn::clock().sleepFor(250ms);
      }
      ASSERT_TRUE(active) << "node " << k << ": " << last_;
    }
    const auto deadline = qn::clock().now() + kBound;
    std::string first, other, why;
    for (;;) {
      bool alike = qn_cluster::registryTables(m_.nodes().root(1), "tycl", &first, &why);
      for (int k = 2; k <= 3 && alike; ++k)
        alike = qn_cluster::registryTables(m_.nodes().root(k), "tycl", &other, &why) && other == first;
      if (alike) return;
      ASSERT_LT(qn::clock().now(), deadline) << "the registries differ " << why;
      qn::clock().sleepFor(500ms);
    }
  }

  // One step after the domain settled (qn_cluster::runStep).
  template <typename Body>
  void step(const char* name, Body body) {
    qn_cluster::runStep(
        name, [this] { untilSettled(); }, body);
  }

  qn_cluster::MachinesApart m_;
  std::string last_;
};

void TessalyCluster::aDefinitionReachesEveryNodeAChangeIsRoutedAndARestartKeepsIt() {
  // Defined on node 1 for node 2, once the managers serve.
  ASSERT_TRUE(untilZero(1, {"rsrc", "mk", "-c", "Quor.Application", "Name=web", "NodeIDs=n2",
                            "ResourceType=0", "StartCommand=/bin/true start", "StopCommand=/bin/true stop",
                            "MonitorCommand=/bin/true", "UserName=root", "-n", "n2"}))
      << last_;
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(untilRegistryHolds(k, "/bin/true start")) << "node " << k << last_;
  // A service address beside it goes through its own class's group.
  ASSERT_TRUE(untilZero(1, {"rsrc", "mk", "-c", "Quor.ServiceIP", "Name=vip", "NodeIDs=n2", "ResourceType=0",
                            "IPAddress=192.0.2.60", "NetMask=255.255.255.0", "-n", "n2"}))
      << last_;
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(untilRegistryHolds(k, "192.0.2.60")) << "node " << k << last_;
  // Every node lists the application once.
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(untilZero(k, {"rsrc", "ls", "-c", "Quor.Application", "Name"})) << last_;
    const std::size_t first = last_.find("web");
    EXPECT_NE(first, std::string::npos) << "node " << k << ": " << last_;
    EXPECT_EQ(last_.find("web", first + 1), std::string::npos) << "node " << k << ": " << last_;
  }

  // A change asked on node 3 is checked where the resource lives: a
  // relative command is refused there, a sound one reaches every registry.
  int st = 0;
  ASSERT_TRUE(moxa(
      3, {"rsrc", "ch", "-c", "Quor.Application", "-s", "Name == \"web\"", "StopCommand=bin/stop"}, &st));
  EXPECT_FALSE(exitedZero(st)) << last_;
  EXPECT_NE(last_.find("2661-011"), std::string::npos) << last_;
  ASSERT_TRUE(untilZero(
      3, {"rsrc", "ch", "-c", "Quor.Application", "-s", "Name == \"web\"", "MonitorCommand=/bin/true again"}))
      << last_;
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(untilRegistryHolds(k, "/bin/true again")) << "node " << k << last_;

  // kill -9 of node 2's manager: moxad starts it again, and it still has
  // the application.
  ASSERT_TRUE(untilZero(2, {"ctl", "status", "Quor.Tessaly"})) << last_;
  const std::string before = pidOf(last_);
  ASSERT_FALSE(before.empty()) << last_;
  ASSERT_EQ(::kill(std::stoi(before), SIGKILL), 0);
  const auto deadline = qn::clock().now() + kBound;
  std::string now;
  while (qn::clock().now() < deadline) {
    if (moxa(2, {"ctl", "status", "Quor.Tessaly"}, &st) && exitedZero(st) &&
        last_.find("active") != std::string::npos) {
      now = pidOf(last_);
      if (!now.empty() && now != before) break;
    }
    qn::clock().sleepFor(250ms);
  }
  ASSERT_FALSE(now.empty() || now == before) << last_;
  const auto listed = qn::clock().now() + kBound;
  bool seen = false;
  while (!seen && qn::clock().now() < listed) {
    seen =
        moxa(2, {"rsrc", "ls", "-c", "Quor.Application", "-s", "Name == \"web\"", "MonitorCommand"}, &st) &&
        exitedZero(st) && last_.find("/bin/true again") != std::string::npos;
    if (!seen) qn::clock().sleepFor(250ms);
  }
  EXPECT_TRUE(seen) << last_;
}

void TessalyCluster::anApplicationGoesOnlineAndOfflineAndFailsWhenItsProcessIsKilled() {
  // The application's scripts, in node 2's root: the start leaves a
  // process and a mark, the stop ends both, the monitor tells online
  // (the process runs), offline (no mark) or failed (a mark, no process).
  const std::string dir = m_.nodes().root(2) + "/app";
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  const std::string mark = dir + "/started", pidFile = dir + "/pid";
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const std::string start =
      script("start", "/bin/sleep 100000 > /dev/null 2>&1 &\necho $! > " + pidFile + "\n: > " + mark + "\n");
  const std::string stop = script("stop", "/bin/kill $(/bin/cat " + pidFile + ") 2>/dev/null\n/bin/rm -f " +
                                              mark + " " + pidFile + "\nexit 0\n");
  const std::string monitor = script("monitor", "[ -e " + mark + " ] || exit 2\n/bin/kill -0 $(/bin/cat " +
                                                    pidFile + ") 2>/dev/null && exit 1\nexit 3\n");
  ASSERT_TRUE(
      untilZero(1, {"rsrc", "mk", "-c", "Quor.Application", "Name=app", "NodeIDs=n2", "ResourceType=0",
                    "StartCommand=" + start, "StopCommand=" + stop, "MonitorCommand=" + monitor,
                    "MonitorCommandPeriod=1", "UserName=root", "-n", "n2"}))
      << last_;
  const std::vector<std::string> select = {"-c", "Quor.Application", "-s", "Name == \"app\""};
  auto rsrc = [&](std::vector<std::string> args) {
    args.insert(args.end(), select.begin(), select.end());
    return args;
  };
  // Until every node lists the application in `state` (the text of its
  // OpState).
  auto everyNodeShows = [&](const std::string& state) {
    for (int k = 1; k <= 3; ++k) {
      const auto deadline = qn::clock().now() + kBound;
      bool seen = false;
      while (!seen && qn::clock().now() < deadline) {
        int st = 0;
        seen = moxa(k, rsrc({"rsrc", "ls", "OpState"}), &st) && exitedZero(st) &&
               last_.find("(" + state + ")") != std::string::npos;
        if (!seen) qn::clock().sleepFor(250ms);
      }
      if (!seen) {
        last_ = "node " + std::to_string(k) + " never showed " + state + ": " + last_;
        return false;
      }
    }
    return true;
  };

  ASSERT_TRUE(untilZero(1, rsrc({"rsrc", "online"}))) << last_;
  EXPECT_TRUE(std::filesystem::exists(mark));
  EXPECT_TRUE(everyNodeShows("online")) << last_;

  ASSERT_TRUE(untilZero(3, rsrc({"rsrc", "offline"}))) << last_;
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_TRUE(everyNodeShows("offline")) << last_;

  // Online again, then its process is killed behind the manager's back.
  ASSERT_TRUE(untilZero(1, rsrc({"rsrc", "online"}))) << last_;
  ASSERT_TRUE(everyNodeShows("online")) << last_;
  std::ifstream in(pidFile);
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(everyNodeShows("failed offline")) << last_;
}

// Both steps on one domain, in the order written.
TEST_F(TessalyCluster, DefinitionsARestartAndAnApplicationsStatesOfOneDomain) {
  ASSERT_NO_FATAL_FAILURE(step("ADefinitionReachesEveryNodeAChangeIsRoutedAndARestartKeepsIt",
                               [this] { aDefinitionReachesEveryNodeAChangeIsRoutedAndARestartKeepsIt(); }));
  ASSERT_NO_FATAL_FAILURE(step("AnApplicationGoesOnlineAndOfflineAndFailsWhenItsProcessIsKilled", [this] {
    anApplicationGoesOnlineAndOfflineAndFailsWhenItsProcessIsKilled();
  }));
}

}  // namespace
