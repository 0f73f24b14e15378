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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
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
  std::string a, b;
  int host = 0;
  int st = 0;
  ASSERT_NO_FATAL_FAILURE(startAppOnline(2, 1, &a, &b, &host));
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

// A plug-in publisher configured on every node ("TP": the test plug-in,
// which starts the test publisher program on the program frame and writes
// every event into its pipe; the program logs what it consumes). The
// master's publisher loads it; when the master's node stops, the new
// master's publisher starts its own program and carries on.
class MachinesApartPluginPublisher : public MachinesApartAutomationBase {
 protected:
  MachinesApartPluginPublisher() : MachinesApartAutomationBase("qnplug") {}

  void beforeMoxads() override {
    MachinesApartAutomationBase::beforeMoxads();
    for (int k = 1; k <= m_.count(); ++k) {
      const std::string root = m_.nodes().root(k);
      std::filesystem::create_directories(root + "/etc/Sarvo/vek");
      std::filesystem::create_directories(root + "/usr/lib/qn");
      std::filesystem::create_directories(root + "/var/tp");
      const std::string lib = root + "/usr/lib/qn/tp.so";
      std::filesystem::copy_file(QN_PUB_TEST_EXTERNAL_PLUGIN, lib,
                                 std::filesystem::copy_options::overwrite_existing);
      ::chmod(lib.c_str(), 0755);
      std::ofstream(root + "/etc/Sarvo/vek/zalPublisher.conf")
          << "Publisher=TP\nLibraryPath=/usr/lib/qn/tp.so\nConfigPath=/etc/Sarvo/vek/TP.conf\n";
      std::ofstream(root + "/etc/Sarvo/vek/TP.conf")
          << "Program=" << QN_PUB_TEST_PUBLISHER << "\nLogFile=" << logOf(k) << "\n";
      ::chmod((root + "/etc/Sarvo/vek/TP.conf").c_str(), 0600);
    }
  }

  std::string logOf(int k) { return m_.nodes().root(k) + "/var/tp/consumed.log"; }

  // The lines of node k's program log, each "<pid> <what>".
  std::vector<std::string> logLines(int k) {
    std::ifstream in(logOf(k));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Until node k's log holds a line that `want` accepts after line `from`
  // (bounded as every wait of the harness).
  bool untilLogged(int k, std::size_t from, const std::function<bool(const std::string&)>& want) {
    using namespace std::chrono_literals;
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      const std::vector<std::string> lines = logLines(k);
      for (std::size_t i = from; i < lines.size(); ++i)
        if (want(lines[i])) return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  // The master's node number as node k's daemon names it (0: none yet).
  int masterSeenBy(int k) {
    int found = 0;
    until(k, {"ctl", "status", "Quor.Morvane"}, [&](const std::string& out) {
      const std::string key = "Master Node Name     : n";
      const std::size_t at = out.find(key);
      if (at == std::string::npos) return false;
      found = number(out.c_str() + at + key.size());
      return found > 0;
    });
    return found;
  }

  // The decimal number `text` begins with (0 without one).
  static int number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }
  static std::string printLines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }
  static bool has(const std::string& line, const std::string& what) {
    return line.find(what) != std::string::npos;
  }
};

TEST_F(MachinesApartPluginPublisher, TheMastersProgramLogsTheGroupsEventsInOrderAndTheNewMastersCarriesOn) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  const int master = masterSeenBy(1);
  ASSERT_GT(master, 0) << last_;
  int st = 0;
  // An unknown publisher is refused; the configured one is taken.
  ASSERT_TRUE(moxa(2, {"rsrc", "ch", "-c", "Quor.ZENORControl", "EnablePublisher=Tarn NOPE"}, &st)) << last_;
  EXPECT_NE(WEXITSTATUS(st), 0) << last_;
  ASSERT_TRUE(moxa(2, {"rsrc", "ch", "-c", "Quor.ZENORControl", "EnablePublisher=Tarn TP"}, &st)) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  // The master's publisher starts its program, which starts its queue.
  ASSERT_TRUE(untilLogged(master, 0, [](const std::string& l) { return has(l, " init"); }))
      << printLines(logLines(master));

  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(makeTestPair(2, 1, &a, &b));
  ASSERT_NO_FATAL_FAILURE(defineGroup(2, a, b));
  ASSERT_TRUE(submitRequest(2, 0, &st)) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, &host));
  ASSERT_TRUE(untilGroupState(1, "app", kOnline)) << last_;
  // The group's events reach the program: its observed state online
  // (512), after none that said so before the request.
  ASSERT_TRUE(untilLogged(master, 0, [](const std::string& l) {
    return has(l, "name=Quor.ResourceGroup:app ") && has(l, "observed=512");
  })) << printLines(logLines(master));
  const std::vector<std::string> lines = logLines(master);
  std::cout << "node " << master << "'s publisher program consumed:\n" << printLines(lines) << std::flush;
  // In order: the queue's start, the automation manager's start event
  // (the program's own, its domain learnt from Tarn), then the group's
  // events, the first of them not yet online.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(has(lines[0], " init")) << lines[0];
  EXPECT_TRUE(has(lines[1], "reason=[StartedAutomationManager") && has(lines[1], "domain=qnplug"))
      << lines[1];
  std::vector<std::string> app;
  for (const std::string& l : lines)
    if (has(l, "name=Quor.ResourceGroup:app ")) app.push_back(l);
  ASSERT_FALSE(app.empty());
  EXPECT_FALSE(has(app.front(), "observed=512")) << app.front();
  // Pending online (256) before online (512), as the engine went.
  const auto pending =
      std::find_if(app.begin(), app.end(), [](const std::string& l) { return has(l, "observed=256"); });
  const auto online =
      std::find_if(app.begin(), app.end(), [](const std::string& l) { return has(l, "observed=512"); });
  EXPECT_LT(pending - app.begin(), online - app.begin()) << printLines(app);
  const pid_t first = number(lines[0].c_str());
  for (const std::string& l : lines) EXPECT_EQ(number(l.c_str()), first) << "a second program: " << l;
  for (int k = 1; k <= 3; ++k) {
    if (k == master) continue;
    EXPECT_TRUE(logLines(k).empty()) << "node " << k << " publishes:\n" << printLines(logLines(k));
  }
  if (HasFailure()) return;

  // The master's node stops: another daemon becomes master, its publisher
  // starts its own program, and the group's events after the failover
  // reach it (A fails where it runs now, and the group moves).
  m_.nodes().stopNode(master);
  const int watcher = master == 1 ? 2 : 1;
  int next = 0;
  ASSERT_TRUE(until(watcher, {"ctl", "status", "Quor.Morvane"}, [&](const std::string& out) {
    const std::string key = "Master Node Name     : n";
    const std::size_t at = out.find(key);
    next = at == std::string::npos ? 0 : number(out.c_str() + at + key.size());
    return next > 0 && next != master;
  })) << last_;
  ASSERT_TRUE(untilLogged(next, 0, [](const std::string& l) { return has(l, " init"); }))
      << printLines(logLines(next));
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(watcher, master, &host));
  ASSERT_TRUE(untilGroupState(watcher, "app", kOnline)) << last_;
  const std::size_t before = logLines(next).size();
  std::string failed;
  for (const TestRow& r : rows_)
    if (r.name == "A" && r.nodes == "{n" + std::to_string(host) + "}") failed = r.handle;
  ASSERT_FALSE(failed.empty()) << print(rows_);
  ASSERT_TRUE(moxa(watcher,
                   {"rsrc", "ch", "-c", kTest, "-s", "ResourceHandle==\"" + failed + "\"", "ForceOpState=3"},
                   &st))
      << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  EXPECT_TRUE(untilLogged(next, before, [](const std::string& l) { return has(l, "name=Quor.Test:A"); }))
      << printLines(logLines(next));
  std::cout << "node " << next << "'s publisher program consumed:\n"
            << printLines(logLines(next)) << std::flush;
}

}  // namespace
