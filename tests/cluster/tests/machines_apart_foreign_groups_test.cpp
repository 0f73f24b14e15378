// A node with the corosync key but a certificate of another authority, on
// five machines apart with the recovery daemon and the test resource
// manager on every node: moxad counts it for nothing, and group services
// keep its processes out of every group of the domain: the domain's groups
// have four members, its registry receives none of the domain's commits,
// its processes say once why they wait, and in a side {1, 2, foreign} of
// five the daemons have no configuration quorum (before, the foreign node's
// processes were members and that side counted three of five).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "machines_apart_daemons.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using qn_cluster_test::exitedZero;
using qn_cluster_test::kAnswerBound;
using qn_cluster_test::kBound;

constexpr int kMachines = 5;
constexpr int kForeign = 5;

class MachinesApartForeignGroups : public qn_cluster_test::MachinesApartDaemons {
 protected:
  MachinesApartForeignGroups() : MachinesApartDaemons("qnfgn", kMachines) {}
  bool wanted() const override { return ::geteuid() == 0; }
  void SetUp() override {
    if (!wanted()) GTEST_SKIP() << "needs root";
    MachinesApartDaemons::SetUp();
  }
  // Node 5 gets the certificates of another domain's authority (made by
  // `moxa domain create` for the same five nodes elsewhere).
  void beforeMoxads() override {
    MachinesApartDaemons::beforeMoxads();
    const std::string other = m_.dir() + "/other";
    std::vector<std::string> argv = {
        "/usr/bin/env", "QN_ROOT=" + other + "/1", MOXA_PROGRAM, "domain", "create", cluster_};
    for (int k = 1; k <= kMachines; ++k)
      argv.push_back("n" + std::to_string(k) + "=" + qn_cluster::MachinesApart::address(k));
    argv.insert(argv.end(), {"--local", "n1"});
    for (int k = 2; k <= kMachines; ++k)
      argv.insert(argv.end(), {"--root-of", "n" + std::to_string(k) + "=" + other + "/" + std::to_string(k)});
    std::string error;
    int st = 0;
    ASSERT_TRUE(m_.nodes().runOnNode(1, argv, kBound, &last_, &st, &error)) << error;
    ASSERT_TRUE(exitedZero(st)) << last_;
    const std::string ssl = "/var/qn/cfg/ssl";
    const std::string mine = m_.nodes().root(kForeign) + ssl;
    std::filesystem::remove_all(mine);
    std::filesystem::copy(other + "/" + std::to_string(kForeign) + ssl, mine,
                          std::filesystem::copy_options::recursive);
  }

  // The lines of node k's subsystem log `name` that hold `text`.
  std::vector<std::string> logLines(int k, const std::string& name, const std::string& text) {
    std::ifstream in(m_.nodes().root(k) + "/var/qn/log/moxad/" + name + ".log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  // Until the stored registries of the domain's nodes (1 to 4) hold the
  // same tables.
  bool untilTheDomainsRegistriesAgree(std::string* why) {
    const auto deadline = qn::clock().now() + kBound;
    for (;;) {
      std::vector<std::string> t(kForeign);
      bool read = true;
      for (int k = 1; k < kForeign && read; ++k)
        read = qn_cluster::registryTables(m_.nodes().root(k), cluster_, &t[static_cast<std::size_t>(k)], why);
      if (read && std::all_of(t.begin() + 2, t.end(), [&](const std::string& x) { return x == t[1]; }))
        return true;
      if (qn::clock().now() >= deadline) return false;
      qn::clock().sleepFor(500ms);
    }
  }
};

TEST_F(MachinesApartForeignGroups, TheForeignNodesProcessesStayOutOfEveryGroup) {
  // The domain's four daemons, one after the other, node 1 the master.
  for (int k = 1; k < kForeign; ++k) {
    ASSERT_TRUE(until(k, {"ctl", "start", "Quor.Morvane"}, [](const std::string&) { return true; })) << last_;
    ASSERT_TRUE(untilGroup(k, k, 1)) << "node " << k << ":\n" << last_;
  }
  ASSERT_TRUE(untilJoinedAndInConfig(1, 4)) << last_;
  // The foreign node's daemon starts and waits; its manager too.
  ASSERT_TRUE(until(kForeign, {"ctl", "start", "Quor.Morvane"}, [](const std::string&) { return true; }))
      << last_;
  EXPECT_TRUE(untilManagerSays(kForeign, "not a member of its group")) << last_;
  // The domain's changes, by the daemons and by the manager: on the four,
  // not on the foreign node.
  ASSERT_TRUE(untilZero(2, {"rsrc", "mk", "-c", "Quor.ResourceGroup", "Name=domainonly"})) << last_;
  ASSERT_TRUE(untilZero(
      3, {"rsrc", "mk", "-c", "Quor.Test", "Name=domaintest", "ResourceType=0", "NodeIDs=n3", "-n", "n3"}))
      << last_;
  std::string why;
  ASSERT_TRUE(untilTheDomainsRegistriesAgree(&why)) << why;
  for (int k = 1; k < kForeign; ++k) {
    EXPECT_TRUE(registryHolds(k, "domainonly", &why)) << "node " << k << " " << why;
    EXPECT_TRUE(registryHolds(k, "domaintest", &why)) << "node " << k << " " << why;
  }
  EXPECT_FALSE(registryHolds(kForeign, "domainonly", &why)) << "the foreign node's registry took a commit";
  EXPECT_FALSE(registryHolds(kForeign, "domaintest", &why)) << "the foreign node's registry took a commit";
  // Every group of the domain has the four, the foreign daemon is none.
  for (int k = 1; k < kForeign; ++k) {
    EXPECT_TRUE(untilJoinedAndInConfig(k, 4)) << "node " << k << ": " << last_;
    EXPECT_TRUE(untilManagerSays(k, "with 4 members")) << "node " << k << ": " << last_;
  }
  int st = 0;
  ASSERT_TRUE(moxa(kForeign, {"ctl", "status", "Quor.Morvane"}, &st)) << last_;
  EXPECT_EQ(last_.find("Joined Member Count  : 5"), std::string::npos) << last_;
  EXPECT_EQ(last_.find("In Config Quorum     : TRUE"), std::string::npos) << last_;
  // Each of its processes said it once per group, whatever time passed.
  for (const char* name : {"Quor.Pimdal", "Quor.Morvane"}) {
    const auto lines = logLines(kForeign, name, "not admitted");
    EXPECT_FALSE(lines.empty()) << name << " did not say why it waits";
    std::map<std::string, int> perGroup;
    for (const auto& l : lines)
      ++perGroup[l.substr(l.find("group \""), l.find("\": not admitted") - l.find("group \""))];
    for (const auto& [group, n] : perGroup) EXPECT_EQ(1, n) << name << ", " << group;
  }

  // A side {1, 2, foreign}: three of five for corosync, two for the domain.
  std::string error;
  ASSERT_TRUE(m_.split({{1, 2, kForeign}, {3, 4}}, &error)) << error;
  for (int k : {1, 2}) {
    ASSERT_TRUE(untilMoxadQuorum(k, false)) << "node " << k << ": " << last_;
    EXPECT_TRUE(until(k, {"ctl", "status", "Quor.Morvane"},
                      [](const std::string& out) {
                        return out.find("In Config Quorum     : FALSE") != std::string::npos &&
                               out.find("Joined Member Count  : 2\n") != std::string::npos;
                      }))
        << "node " << k << ": " << last_;
    EXPECT_TRUE(untilManagerSays(k, "with 2 members")) << "node " << k << ": " << last_;
  }
  // Nothing is committed there.
  ASSERT_TRUE(moxa(1, {"rsrc", "mk", "-c", "Quor.ResourceGroup", "Name=withforeign"}, &st)) << last_;
  EXPECT_FALSE(exitedZero(st)) << "the side {1, 2, foreign} took a change: " << last_;
}

}  // namespace
