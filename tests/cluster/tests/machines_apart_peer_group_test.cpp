// The recovery daemons' peer group across three machines apart: each
// machine with its corosync, its moxad (membership from corosync), the test
// resource manager and Quor.Morvaned as subsystems of moxad; the domain made
// by `moxa domain create`. The daemons are started one after the other, so
// their age in the group is known: the oldest member is the master.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "machines_apart_daemons.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using qn_cluster_test::exitedZero;
using qn_cluster_test::jsonNumber;
using qn_cluster_test::kBound;

// The bit of the control class's cluster-state word that says the members
// reach the configuration quorum.
constexpr unsigned long kConfigQuorumBit = 0x200;

class MachinesApartPeerGroup : public qn_cluster_test::MachinesApartDaemons {
 protected:
  MachinesApartPeerGroup() : MachinesApartDaemons("qnpeer") {}
  // Whether node k's daemon traced that it started the engine as master.
  bool engineStartedOn(int k) {
    std::ifstream in(m_.nodes().root(k) + "/var/qn/qnpeer/log/tn/Quor.Morvane/trace", std::ios::binary);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return trace.find(kEngineStarted) != std::string::npos;
  }
  bool untilEngineStartedOn(int k) {
    const auto deadline = qn::clock().now() + kBound;
    while (!engineStartedOn(k)) {
      if (qn::clock().now() >= deadline) return false;
      qn::clock().sleepFor(250ms);
    }
    return true;
  }
  static constexpr char kEngineStarted[] = "engine started on the master: start-up pass rc 0, queue state 1";

  // Node k's daemon trace.
  std::string traceOf(int k) {
    std::ifstream in(m_.nodes().root(k) + "/var/qn/qnpeer/log/tn/Quor.Morvane/trace", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Until node k's daemon wrote system-log template `index` naming `node`.
  bool untilTemplate(int k, int index, int node) {
    const std::string line =
        "peer group: system-log template " + std::to_string(index) + ", nodes " + std::to_string(node) + " ";
    const auto deadline = qn::clock().now() + kBound;
    while (traceOf(k).find(line) == std::string::npos) {
      if (qn::clock().now() >= deadline) return false;
      qn::clock().sleepFor(250ms);
    }
    return true;
  }
};

TEST_F(MachinesApartPeerGroup, TheOldestIsMasterAndAKilledMasterIsFollowedByTheNextAndRejoins) {
  // One after the other: node k's daemon joins a group of k-1.
  // (moxad answers once it serves its control socket.)
  ASSERT_NO_FATAL_FAILURE(startDaemonsInTurn());
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(untilGroup(k, 3, 1)) << "node " << k << ":\n" << last_;
    EXPECT_NE(last_.find("Operational Quorum State: HAS_QUORUM"), std::string::npos) << last_;
    EXPECT_NE(last_.find("In Config Quorum     : TRUE"), std::string::npos) << last_;
  }
  // The engine runs on the master only: its queue is active there after
  // the start-up pass; the others never started theirs.
  EXPECT_TRUE(untilEngineStartedOn(1));
  EXPECT_FALSE(engineStartedOn(2));
  EXPECT_FALSE(engineStartedOn(3));
  // The three reach the configuration quorum: the master's cluster-state
  // word says so on every node.
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(untilClusterStateBit(k, kConfigQuorumBit)) << "node " << k << ":\n" << last_;
  // The diagnosis (request 777) is the master's to give: the master writes
  // the engine's resources into the file named, a plain member says who may.
  {
    const std::string diag = m_.nodes().root(1) + "/var/qn/diagnosis.txt";
    int st = 0;
    ASSERT_TRUE(moxa(1, {"ctl", "diag", "Quor.Morvane", diag}, &st)) << last_;
    EXPECT_TRUE(exitedZero(st)) << last_;
    std::ifstream in(diag, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("      type: Cluster\n"), std::string::npos) << text;
    EXPECT_NE(text.find("      type: Node\n"), std::string::npos) << text;
    ASSERT_TRUE(moxa(3, {"ctl", "diag", "Quor.Morvane"}, &st)) << last_;
    EXPECT_NE(last_.find("Command can be run only on ZAL master node"), std::string::npos) << last_;
  }

  // kill -9 of the master's daemon: the next oldest takes over on the two
  // that stay.
  const long masterPid = daemonPid(1);
  ASSERT_GT(masterPid, 0) << last_;
  ASSERT_EQ(::kill(static_cast<pid_t>(masterPid), SIGKILL), 0);
  // The system log of both: node 2 is now the master, node 3 sees a new one.
  EXPECT_TRUE(untilTemplate(2, 5, 2));
  EXPECT_TRUE(untilTemplate(3, 6, 2));
  // Two members still reach the configuration quorum of two.
  for (int k = 2; k <= 3; ++k) {
    EXPECT_TRUE(untilGroup(k, 2, 2)) << "node " << k << ":\n" << last_;
    EXPECT_NE(last_.find("In Config Quorum     : TRUE"), std::string::npos) << last_;
    EXPECT_TRUE(untilClusterStateBit(k, kConfigQuorumBit)) << "node " << k << ":\n" << last_;
  }
  // The new master brings its engine up; the plain member still does not.
  EXPECT_TRUE(untilEngineStartedOn(2));
  EXPECT_FALSE(engineStartedOn(3));

  // moxad starts the killed daemon again; it rejoins as a plain member.
  ASSERT_TRUE(until(1, {"ctl", "status", "Quor.Morvane", "--json"}, [&](const std::string& out) {
    const long pid = jsonNumber(out, "pid");
    return pid > 0 && pid != masterPid;
  })) << last_;
  EXPECT_GE(jsonNumber(last_, "restarts"), 1) << last_;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(untilGroup(k, 3, 2)) << "node " << k << ":\n" << last_;
    EXPECT_NE(last_.find("In Config Quorum     : TRUE"), std::string::npos) << last_;
  }
  // The new master keeps the cluster-state word now: the rejoined node
  // reads the quorum bit from it like the others.
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(untilClusterStateBit(k, kConfigQuorumBit)) << "node " << k << ":\n" << last_;
  // Every daemon keeps the replicated configuration in its node's
  // registry, and the three hold the same.
  std::string why;
  EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
  std::string tables;
  ASSERT_TRUE(qn_cluster::registryTables(m_.nodes().root(1), "qnpeer", &tables, &why)) << why;
  // (The dump writes texts as hex.)
  std::string path = "t";
  for (const char c : std::string("/Quor/ZENORControl/Class")) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
    path += hex;
  }
  EXPECT_NE(tables.find("table " + path + " "), std::string::npos) << tables;
}

// kill -9 of a member between its application of a change and its commit:
// the first master stores the active version it chose (an empty registry)
// once the group is configured; node 3 ends at its commit of that change
// (a fault marker) and is started again, by moxad or, when it ended while
// its start was still under way, by the test's start. It catches up at its
// join: the three registries end the same, with the whole change.
TEST_F(MachinesApartPeerGroup, AMemberKilledBetweenApplyAndCommitEndsWithTheSameRegistry) {
  const std::string marker = m_.nodes().root(3) + "/var/qn/cfg/fault.before-commit";
  std::ofstream(marker) << "kill\n";
  ASSERT_TRUE(std::filesystem::exists(marker));
  ASSERT_NO_FATAL_FAILURE(startDaemonsInTurn());
  // The change reached node 3, which ended by kill -9 before its commit
  // and runs again.
  ASSERT_TRUE(until(3, {"ctl", "status", "Quor.Morvane", "--json"}, [&](const std::string& out) {
    return jsonNumber(out, "lastSignal") == 9 && jsonNumber(out, "pid") > 0;
  })) << last_;
  EXPECT_FALSE(std::filesystem::exists(marker));
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(untilGroup(k, 3, 1)) << "node " << k << ":\n" << last_;
  std::string why;
  EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
  // The whole change: the control class's row holds the active version.
  std::string tables;
  ASSERT_TRUE(qn_cluster::registryTables(m_.nodes().root(3), "qnpeer", &tables, &why)) << why;
  std::string version;
  for (const char c : std::string("3.2.2.3")) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
    version += hex;
  }
  EXPECT_NE(tables.find(version), std::string::npos) << tables;
}

}  // namespace
