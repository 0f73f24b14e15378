// Definition changes on a group that runs, on three machines apart whose
// nodes run the global resource manager beside the recovery daemon; driven
// only with `moxa`. A member added to an online group comes online beside
// the application that runs there, and that application is neither
// stopped nor started again: each start and stop of an application leaves
// a line in its machine's own run folder, so the test counts what was
// ordered rather than looking at states that a restart passes through.
// The new member's constituents are known before its group's tree goes
// back to the engine: until then the tree is invalid, and an invalid tree
// leaves the engine, which then places the group anew.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "machines_apart_automation.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;

constexpr char kApplication[] = "Quor.Application";

class MachinesApartDefinitions : public MachinesApartAutomationBase {
 protected:
  MachinesApartDefinitions() : MachinesApartAutomationBase("qndefs") {}
  void beforeMoxads() override {
    MachinesApartAutomationBase::beforeMoxads();
    for (int k = 1; k <= 3; ++k)
      std::ofstream(m_.nodes().root(k) + "/var/qn/cfg/subsystems", std::ios::app)
          << "Quor.Tessaly auto " << TESSALYD_PROGRAM << "\n";
  }

  // A script in the harness's folder (the same path on every machine).
  std::string script(const std::string& name, const std::string& body) {
    const std::string dir = m_.dir() + "/apps";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // A floating application `name` on the three nodes: its start leaves
  // a mark in the machine's run folder and a line in "<name>.starts", its
  // stop removes the mark and leaves a line in "<name>.stops", its monitor
  // looks for the mark.
  void application(int k, const std::string& name) {
    const std::string mark = "/run/qn-" + name + "-online";
    const std::string log = "/run/qn-" + name;
    const std::string start = script(name + "-start", "echo start >> " + log + ".starts\n: > " + mark + "\n");
    const std::string stop =
        script(name + "-stop", "echo stop >> " + log + ".stops\n/bin/rm -f " + mark + "\n");
    const std::string monitor = script(name + "-monitor", "[ -e " + mark + " ] && exit 1\nexit 2\n");
    ASSERT_NO_FATAL_FAILURE(mk(k, {"-c", kApplication, "Name=" + name, "ResourceType=1", "NodeIDs={n1,n2,n3}",
                                   "StartCommand=" + start, "StopCommand=" + stop,
                                   "MonitorCommand=" + monitor, "MonitorCommandPeriod=1", "UserName=root"}));
  }

  // The lines of machine k's "/run/qn-<name>.<what>" (0 when none).
  int lines(int k, const std::string& name, const char* what) {
    std::ifstream in(m_.machine(k).dir() + "/run/qn-" + name + "." + what);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Starts and stops of `name` on every machine, as "n1 1/0 n2 0/0 ...".
  std::string orders(const std::string& name) {
    std::string s;
    for (int k = 1; k <= 3; ++k)
      s += "n" + std::to_string(k) + " " + std::to_string(lines(k, name, "starts")) + "/" +
           std::to_string(lines(k, name, "stops")) + " ";
    return s;
  }
  int starts(const std::string& name) {
    int n = 0;
    for (int k = 1; k <= 3; ++k) n += lines(k, name, "starts");
    return n;
  }
  int stops(const std::string& name) {
    int n = 0;
    for (int k = 1; k <= 3; ++k) n += lines(k, name, "stops");
    return n;
  }

  // The aggregate's handle of application `name` as node 1 lists it.
  std::string handleOf(const std::string& name) {
    std::string h;
    EXPECT_TRUE(untilRowsOf(1, {kApplication}, [&](const std::vector<TestRow>& rows) {
      for (const TestRow& r : rows)
        if (r.name == name && isAggregate(r)) h = r.handle;
      return !h.empty() && nodesIn(rows, name, kOffline).size() == 3;
    })) << print(rows_);
    return h;
  }

  // Until node k lists `name` online on exactly one node; its number.
  int untilOnlineOnce(int k, const std::string& name) {
    std::vector<std::string> on;
    const bool ran = untilRowsOf(k, {kApplication}, [&](const std::vector<TestRow>& rows) {
      on = nodesIn(rows, name, kOnline);
      return on.size() == 1;
    });
    EXPECT_TRUE(ran) << name << ":\n" << print(rows_) << diagnosis();
    return ran ? std::atoi(on[0].c_str() + 2) : 0;
  }

  const std::vector<std::string> apps_ = {kApplication};
};

// The group "app" runs the application "web"; the application "db" is
// made a member on a node that is not the master. db comes online where
// web runs, and web was started once and never stopped.
TEST_F(MachinesApartDefinitions, AMemberAddedToAnOnlineGroupRestartsNoApplicationThatRuns) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  ASSERT_NO_FATAL_FAILURE(application(1, "web"));
  ASSERT_NO_FATAL_FAILURE(application(1, "db"));
  const std::string web = handleOf("web"), db = handleOf("db");
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE(db.empty());

  ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", kGroup, "Name=app"}));
  ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedResource", "ManagedResource=" + web, "MemberOf=app"}));
  int st = 0;
  ASSERT_TRUE(submitRequest(2, 0, &st)) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  const int host = untilOnlineOnce(1, "web");
  ASSERT_GT(host, 0);
  for (int k = 1; k <= 3; ++k)
    ASSERT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;
  std::cout << "web online on n" << host << "; starts/stops " << orders("web") << std::endl;
  ASSERT_EQ(1, starts("web")) << orders("web");
  ASSERT_EQ(0, stops("web")) << orders("web");

  const auto t0 = qn::clock().now();
  ASSERT_NO_FATAL_FAILURE(mk(3, {"-c", "Quor.ManagedResource", "ManagedResource=" + db, "MemberOf=app"}));
  // db comes online beside web; the group is online again on every node.
  std::vector<std::string> dbOn, webOn;
  ASSERT_TRUE(untilRowsOf(1, apps_,
                          [&](const std::vector<TestRow>& rows) {
                            dbOn = nodesIn(rows, "db", kOnline);
                            webOn = nodesIn(rows, "web", kOnline);
                            return dbOn.size() == 1;
                          }))
      << print(rows_) << diagnosis();
  std::cout << "db online " << secondsSince(t0) << " s after its definition:\n" << print(rows_) << std::flush;
  EXPECT_EQ(dbOn, std::vector<std::string>{"{n" + std::to_string(host) + "}"}) << print(rows_);
  EXPECT_EQ(webOn, dbOn) << print(rows_);
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;
  EXPECT_EQ(1, starts("db")) << orders("db");
  // web was never touched: one start (before the change), no stop.
  EXPECT_EQ(1, starts("web")) << orders("web") << "\n" << diagnosis();
  EXPECT_EQ(0, stops("web")) << orders("web") << "\n" << diagnosis();
  EXPECT_EQ(1, lines(host, "web", "starts")) << orders("web");
  if (HasFailure()) return;

  // Moved away from that node (the master's in every run so far), the
  // group gets a third member, defined on the master: web and db are not
  // touched again. The new member comes first by name and so leads the
  // collocated group's placement: it starts where the group runs, not on
  // the first node of its list.
  std::vector<std::string> move = submitArgs(2, "Operator", "away");
  move[9] = "Nodes:uint64[]={n" + std::to_string(host) + "}";
  ASSERT_TRUE(moxa(1, move, &st)) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  int moved = 0;
  ASSERT_TRUE(untilRowsOf(1, apps_,
                          [&](const std::vector<TestRow>& rows) {
                            webOn = nodesIn(rows, "web", kOnline);
                            dbOn = nodesIn(rows, "db", kOnline);
                            if (webOn.size() != 1 || dbOn != webOn) return false;
                            moved = std::atoi(webOn[0].c_str() + 2);
                            return moved != host;
                          }))
      << print(rows_) << diagnosis();
  std::cout << "moved to n" << moved << "; web " << orders("web") << "db " << orders("db") << std::endl;
  ASSERT_TRUE(moxa(1, submitArgs(6, "Operator", "moved"), &st)) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  for (int k = 1; k <= 3; ++k)
    ASSERT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;
  const std::string webBefore = orders("web"), dbBefore = orders("db");

  ASSERT_NO_FATAL_FAILURE(application(1, "cache"));
  const std::string cache = handleOf("cache");
  ASSERT_FALSE(cache.empty());
  ASSERT_NO_FATAL_FAILURE(mk(1, {"-c", "Quor.ManagedResource", "ManagedResource=" + cache, "MemberOf=app"}));
  std::vector<std::string> cacheOn;
  ASSERT_TRUE(untilRowsOf(1, apps_,
                          [&](const std::vector<TestRow>& rows) {
                            cacheOn = nodesIn(rows, "cache", kOnline);
                            webOn = nodesIn(rows, "web", kOnline);
                            return cacheOn.size() == 1;
                          }))
      << print(rows_) << diagnosis();
  EXPECT_EQ(cacheOn, std::vector<std::string>{"{n" + std::to_string(moved) + "}"}) << print(rows_);
  EXPECT_EQ(webOn, cacheOn) << print(rows_);
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;
  EXPECT_EQ(1, starts("cache")) << orders("cache");
  EXPECT_EQ(webBefore, orders("web")) << diagnosis();
  EXPECT_EQ(dbBefore, orders("db")) << diagnosis();
}

}  // namespace
