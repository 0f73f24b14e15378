// The recovery daemons after restarts and a lost master, on three machines
// apart, driven only with `moxa`: with a group of two floating test
// resources (A depending on B) online on one node, all three daemons
// killed and started again by moxad rebuild the same objects from the
// stored registry, the hosting node's resources stay online all along and
// the group is online again; members that build their objects from the
// commits hold the master's group; the master's daemon killed during a
// definition change leaves it on every node or on none, and automation
// goes on through the new master. Each step waits, bounded, for the states
// it expects.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "machines_apart_automation.h"
#include "qn/clock.h"
#include "qn_cluster/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;

class MachinesApartRestart : public MachinesApartAutomationBase {
 protected:
  MachinesApartRestart() : MachinesApartAutomationBase("qnrestart") {}
  // Two floating test resources A and B defined on node 1 (an aggregate
  // each, with a constituent on every node), then on node 2 the group
  // "app" with both as its members and A DependsOn B. `*a` and `*b` get the
  // aggregates' handles.
  void defineApp(std::string* a, std::string* b) {
    ASSERT_NO_FATAL_FAILURE(makeTestPair(2, 1, a, b));
    ASSERT_NO_FATAL_FAILURE(defineGroup(2, *a, *b));
  }

  // Submits request `action` (0 online, 1 offline) on the group "app" on
  // node k; it answers its token and return code 0. A refusal is tried
  // again within kBound (a new master takes a moment to serve).
  void submit(int k, std::uint32_t action, const std::string& comment) {
    const std::vector<std::string> args = submitArgs(action, "Operator", comment);
    ASSERT_TRUE(until(k, args, [](const std::string& out) { return out.find(", 0]") != std::string::npos; }))
        << last_;
    std::cout << "SubmitRequest on node " << k << ": " << last_ << std::endl;
    EXPECT_NE(last_.find("SubmitRequest [0x"), std::string::npos) << last_;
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

  // Whether an object dump holds the group "app", its two members (each an
  // aggregate and its three constituents) and the relationship "AonB".
  static bool holdsApp(const std::string& d) {
    return d.find("Name: 'app'") != std::string::npos && d.find("Name: 'AonB'") != std::string::npos &&
           d.find("Total entries in Managed Resource list 8\n") != std::string::npos;
  }

  // Whether `name` is in the listing of class `cls` on every node alike:
  // false when the nodes disagree (or a listing fails); `*everywhere` says
  // whether node 1 lists it.
  bool listedAlike(const char* cls, const std::string& name, bool* everywhere) {
    bool seen[4] = {false, false, false, false};
    for (int k = 1; k <= 3; ++k) {
      if (!until(k, {"rsrc", "ls", "-c", cls, "Name"},
                 [](const std::string& out) { return out.find("Name") != std::string::npos; })) {
        ADD_FAILURE() << "node " << k << ": " << last_;
        return false;
      }
      seen[k] = last_.find(name) != std::string::npos;
    }
    *everywhere = seen[1];
    EXPECT_EQ(seen[2], seen[1]) << name << " on nodes 1 and 2";
    EXPECT_EQ(seen[3], seen[1]) << name << " on nodes 1 and 3";
    return seen[1] == seen[2] && seen[1] == seen[3];
  }

  // The group online on one node; all three daemons killed, moxad starts
  // them again. The hosting node's A and B stay online all along, the new
  // master rebuilds the same objects from the stored registry (its dump is
  // the old master's), the registries agree; the wait for the daemons also
  // waits for the group online on every node.
  void restartAllWithTheGroupOnline() {
    ASSERT_NO_FATAL_FAILURE(startDaemons());
    std::string a, b;
    ASSERT_NO_FATAL_FAILURE(defineApp(&a, &b));
    ASSERT_NO_FATAL_FAILURE(submit(2, 0, "online"));
    int host = 0;
    ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, &host));
    for (int k = 1; k <= 3; ++k)
      ASSERT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;

    // The master holds the group, its two members (aggregate and
    // constituents) and the relationship.
    const std::string before = dumpUntil(1, holdsApp);
    std::cout << "object dump of the master before the restart:" << before << std::endl;
    ASSERT_TRUE(holdsApp(before)) << before;

    // All three killed; moxad starts each again. Meanwhile A and B stay
    // online on the hosting node: the new master's start-up pass finds them
    // online and leaves them be (a stop takes a second there, which the
    // listings between the other waits see).
    std::vector<std::string> seenDown;
    auto watchHost = [&] {
      std::vector<TestRow> rows;
      if (!testRows(host, &rows)) return;
      const std::string on = "{n" + std::to_string(host) + "}";
      for (const char* name : {"A", "B"}) {
        const std::vector<std::string> up = nodesIn(rows, name, kOnline);
        if (std::find(up.begin(), up.end(), on) == up.end()) seenDown.push_back(name + (":\n" + print(rows)));
      }
    };
    long pids[4] = {0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(killAllDaemons(pids));
    const auto deadline = qn::clock().now() + kBound;
    std::string waitingFor = "the daemons";
    while (!waitingFor.empty() && qn::clock().now() < deadline) {
      watchHost();
      waitingFor.clear();
      for (int k = 1; k <= 3 && waitingFor.empty(); ++k) {
        const long pid = daemonPid(k);
        if (pid <= 0 || pid == pids[k]) waitingFor = "a new daemon on node " + std::to_string(k);
        watchHost();
      }
      for (int k = 1; k <= 3 && waitingFor.empty(); ++k) {
        int st = 0;
        if (!moxa(k, {"ctl", "status", "Quor.Morvane"}, &st) || !exitedZero(st) ||
            last_.find("Joined Member Count  : 3\n") == std::string::npos ||
            last_.find("In Config State      : TRUE") == std::string::npos)
          waitingFor = "node " + std::to_string(k) + " joined and in its configuration:\n" + last_;
        watchHost();
      }
      for (int k = 1; k <= 3 && waitingFor.empty(); ++k) {
        if (groupState(k, "app") != kOnline)
          waitingFor = "the group online on node " + std::to_string(k) + ":\n" + last_;
        watchHost();
      }
      if (!waitingFor.empty()) qn::clock().sleepFor(poll_);
    }
    ASSERT_TRUE(waitingFor.empty()) << "still waiting for " << waitingFor << "\n" << diagnosis();

    // The new master rebuilt the same objects from the stored registry, and
    // the three registries agree.
    int master = 0;
    for (int k = 1; k <= 3 && master == 0; ++k) master = masterOf(k);
    ASSERT_NE(master, 0) << last_;
    const std::string after = dumpUntil(master, [&](const std::string& d) { return d == before; });
    EXPECT_EQ(after, before) << "master n" << master << ": " << firstDifference(before, after);
    std::string why;
    EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
    watchHost();
    EXPECT_TRUE(seenDown.empty()) << "stopped on n" << host << " after the restart: " << seenDown.front();
  }

  // When the master's daemon is killed during a definition change.
  enum class KillAt {
    kCommandStart,  // as soon as the command runs: the change may be refused
    kAnswer,        // right after the command answered: the change committed
  };

  // With the group defined, a new relationship asked on node 2 and the
  // master's daemon killed at `when`: another node takes over, the change
  // is on every node or on none (and on every node when the command
  // answered it defined). With `thenAutomate` an online request on the
  // group submitted to the new master is carried out.
  void killTheMasterDuringADefinitionChange(KillAt when, bool thenAutomate) {
    ASSERT_NO_FATAL_FAILURE(startDaemons());
    std::string a, b;
    ASSERT_NO_FATAL_FAILURE(defineApp(&a, &b));
    const long master = daemonPid(1);
    ASSERT_GT(master, 0) << last_;

    const std::vector<std::string> mkRelation = {"rsrc",
                                                 "mk",
                                                 "-c",
                                                 "Quor.ManagedRelationship",
                                                 "Name=AwithB",
                                                 "Source=" + a,
                                                 "Target={" + b + "}",
                                                 "Relationship=1"};
    bool answeredDefined = false;
    if (when == KillAt::kAnswer) {
      int st = 0;
      ASSERT_TRUE(moxa(2, mkRelation, &st)) << last_;
      ASSERT_EQ(::kill(static_cast<pid_t>(master), SIGKILL), 0);
      std::cout << "rsrc mk on node 2 (status " << st << "), then the master killed: " << last_ << std::endl;
      answeredDefined = exitedZero(st);
      EXPECT_TRUE(answeredDefined) << last_;
    } else {
      qn_cluster::ChildProcess change;
      std::string error;
      std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", MOXA_PROGRAM};
      command.insert(command.end(), mkRelation.begin(), mkRelation.end());
      ASSERT_TRUE(m_.nodes().spawnOnNode(2, command, &change, &error)) << error;
      change.closeInput();
      ASSERT_EQ(::kill(static_cast<pid_t>(master), SIGKILL), 0);
      std::string answer;
      ASSERT_TRUE(change.waitEnd(&answer, kBound)) << answer;
      std::cout << "rsrc mk on node 2, the master killed (status " << change.status() << "): " << answer
                << std::endl;
      answeredDefined = exitedZero(change.status());
    }

    // Another node takes over as master, the killed daemon comes back and
    // joins.
    int next = 0;
    {
      const auto deadline = qn::clock().now() + kBound;
      while (qn::clock().now() < deadline && next != 2 && next != 3) {
        next = masterOf(2);
        if (next != 2 && next != 3) qn::clock().sleepFor(poll_);
      }
    }
    ASSERT_TRUE(next == 2 || next == 3) << last_;
    ASSERT_TRUE(until(1, {"ctl", "status", "Quor.Morvane", "--json"}, [&](const std::string& out) {
      const long pid = jsonNumber(out, "pid");
      return pid > 0 && pid != master;
    })) << last_;
    for (int k = 1; k <= 3; ++k) {
      ASSERT_TRUE(untilJoinedAndInConfig(k)) << "node " << k << ": " << last_;
      EXPECT_EQ(masterOf(k), next) << "node " << k << ": " << last_;
    }

    // The relationship is on every node or on none; when the command
    // answered it defined, on every node.
    std::string why;
    EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
    bool defined = false;
    ASSERT_TRUE(listedAlike("Quor.ManagedRelationship", "AwithB", &defined));
    std::cout << "the relationship is " << (defined ? "on every node" : "on none") << std::endl;
    if (answeredDefined) {
      EXPECT_TRUE(defined);
    }

    // Automation goes on: the new master holds the group as stored, and the
    // group comes online through it.
    if (!thenAutomate) return;
    const std::string dump = dumpUntil(next, holdsApp);
    ASSERT_TRUE(holdsApp(dump)) << "master n" << next << ":" << dump;
    EXPECT_EQ(dump.find("Name: 'AwithB'") != std::string::npos, defined) << "master n" << next << ":" << dump;
    ASSERT_NO_FATAL_FAILURE(submit(next, 0, "online after the takeover"));
    int host = 0;
    ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(next, 0, &host));
    for (int k = 1; k <= 3; ++k)
      EXPECT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;
  }
};

// The new master rebuilds the group from the stored registry and leaves its
// resources online, and the group is online again: one domain for both, the
// watch on the hosting node runs until the group is back.
TEST_F(MachinesApartRestart, AfterAllDaemonsRestartTheNewMasterRebuildsTheGroupAndItIsOnlineAgain) {
  restartAllWithTheGroupOnline();
}

// Where the members build their objects from the commits (flag 0x40), their
// dumps are the master's: the memberships with their members' names and
// constituents, the group's invalid count and the relationship.
TEST_F(MachinesApartRestart, MembersBuildingFromTheCommitsHoldTheMastersManagedGroup) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  ASSERT_NO_FATAL_FAILURE(setOperationalFlag(2, 0x40));
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(defineApp(&a, &b));
  const std::string master = dumpUntil(1, holdsApp);
  ASSERT_TRUE(holdsApp(master)) << master;
  for (int k = 2; k <= 3; ++k) {
    const std::string d = dumpUntil(k, [&](const std::string& x) { return x == master; });
    EXPECT_EQ(d, master) << "node " << k << ": " << firstDifference(master, d);
  }
}

TEST_F(MachinesApartRestart, AMasterKilledDuringADefinitionChangeLeavesItOnEveryNodeOrOnNone) {
  killTheMasterDuringADefinitionChange(KillAt::kCommandStart, false);
}

// The master killed right after the change was answered: the change was
// committed, and it is on every node after the takeover. Then the new
// master holds the group as stored, brings it online (B, then A, on one
// node) and answers for its OpState on every node, the group's handle
// naming the killed master's node.
TEST_F(MachinesApartRestart,
       AMasterKilledRightAfterADefinitionChangeWasAnsweredLeavesItOnEveryNodeAndAutomationGoesOn) {
  killTheMasterDuringADefinitionChange(KillAt::kAnswer, true);
}

}  // namespace
