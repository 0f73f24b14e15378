// Group-services protocols among provider processes on a private corosync.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "probe_util.h"
#include "qn_cluster/PrivateCorosync.h"

namespace {

using gscl_test::Probe;

constexpr char kCollide[] = "16";  // HA_GS_COLLIDE

// The probe's answer to its last command.
::testing::AssertionResult rcIs(Probe& probe, const std::string& expected) {
  std::string rc;
  if (!probe.takeRc(&rc)) return ::testing::AssertionFailure() << "no answer";
  if (rc != expected) return ::testing::AssertionFailure() << rc;
  return ::testing::AssertionSuccess();
}

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

class ProviderCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(corosync.start(&error)) << error;
    // Joins one at a time: each join is a protocol the members vote on.
    for (int i = 0; i < 3; ++i) {
      qn_cluster::SpawnOptions o;
      o.argv = {QN_GSCL_PROVIDER_PROBE, std::to_string(i + 1), "g.test"};
      ASSERT_TRUE(corosync.spawn(o, &p[i].proc, &error)) << error;
      ASSERT_TRUE(p[i].proc.writeLine("join"));
      ASSERT_TRUE(rcIs(p[i], "rc 0"));
      std::string members = "members=1";
      for (int k = 1; k <= i; ++k) members += "," + std::to_string(k + 1);
      for (int k = 0; k <= i; ++k) ASSERT_TRUE(p[k].waitFor("approved req=1 ", members + " ")) << k;
    }
  }

  std::string dump(int i) {
    std::string s;
    for (const auto& l : p[i].lines) s += l + "\n";
    return s;
  }

  std::vector<std::string> approvals(int i, const std::string& req) {
    std::vector<std::string> v;
    for (const auto& l : p[i].lines)
      if (l.rfind("approved req=" + req + " ", 0) == 0) v.push_back(l);
    return v;
  }

  qn_cluster::PrivateCorosync corosync{"gsprov"};
  std::string error;
  Probe p[3];
};

TEST_F(ProviderCluster, ProposalsOfAllThreeAreSeenInOneOrder) {
  std::set<std::string> approved;
  for (int round = 0; round < 3; ++round) {
    std::size_t from[3];
    for (int i = 0; i < 3; ++i) {
      from[i] = p[i].lines.size();
      ASSERT_TRUE(p[i].proc.writeLine("send r" + std::to_string(round) + "-" + std::to_string(i)));
    }
    for (int i = 0; i < 3; ++i) {
      const std::string mine = "msg=r" + std::to_string(round) + "-" + std::to_string(i) + " ";
      // The proposer's lines may come in any order against the call's own
      // answer: refused at once, told later that another protocol came
      // first, or approved (its phase names the message, the approval the
      // protocol).
      std::string proto;
      bool done = false;
      for (std::size_t k = from[i]; !done; ++k) {
        while (k >= p[i].lines.size()) ASSERT_TRUE(p[i].waitFor("")) << dump(i);
        const std::string l = p[i].lines[k];
        if (l == std::string("rc ") + kCollide || l.rfind("delayed err=" + std::string(kCollide), 0) == 0) {
          done = true;
        } else if (l.rfind("nphase req=6 ", 0) == 0 && has(l, mine)) {
          proto = l.substr(13, l.find(' ', 13) - 13);
        } else if (!proto.empty() && l.rfind("approved req=6 " + proto + " ", 0) == 0) {
          approved.insert(mine);
          done = true;
        }
      }
    }
  }
  ASSERT_FALSE(approved.empty());
  for (int i = 0; i < 3; ++i)
    while (approvals(i, "6").size() < approved.size()) ASSERT_TRUE(p[i].waitFor("approved req=6 ")) << i;
  EXPECT_EQ(approvals(0, "6"), approvals(1, "6"));
  EXPECT_EQ(approvals(0, "6"), approvals(2, "6"));
  // The messages too, phase by phase, in the same order everywhere.
  auto phases = [&](int i) {
    std::vector<std::string> v;
    for (const auto& l : p[i].lines)
      if (l.rfind("nphase req=6 ", 0) == 0) v.push_back(l);
    return v;
  };
  EXPECT_EQ(phases(0), phases(1));
  EXPECT_EQ(phases(0), phases(2));
}

TEST_F(ProviderCluster, OneRejectRejectsForEveryone) {
  ASSERT_TRUE(p[2].proc.writeLine("policy reject"));
  ASSERT_TRUE(rcIs(p[2], "rc 0"));
  ASSERT_TRUE(p[0].proc.writeLine("send nope"));
  ASSERT_TRUE(rcIs(p[0], "rc 0"));
  std::string r[3];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p[i].waitFor("rejected req=6 ", "", &r[i])) << i;
  EXPECT_EQ(r[0], r[1]);
  EXPECT_EQ(r[0], r[2]);
}

TEST_F(ProviderCluster, StateValueReplacedOnApproval) {
  ASSERT_TRUE(p[1].proc.writeLine("state S1"));
  ASSERT_TRUE(rcIs(p[1], "rc 0"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p[i].waitFor("approved req=5 ", " state=S1")) << i;
  // Later protocols carry it as the current state.
  ASSERT_TRUE(p[0].proc.writeLine("send after"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p[i].waitFor("approved req=6 ", " state=S1")) << i;
}

TEST_F(ProviderCluster, MemberKilledDuringAPhaseRejectsThenFailureLeave) {
  ASSERT_TRUE(p[2].proc.writeLine("policy none"));
  ASSERT_TRUE(rcIs(p[2], "rc 0"));
  ASSERT_TRUE(p[0].proc.writeLine("send pending"));
  ASSERT_TRUE(p[2].waitFor("nphase req=6 "));
  p[2].proc.kill9();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(p[i].waitFor("rejected ")) << i;
    ASSERT_TRUE(p[i].waitFor("approved req=2 ", "proposer=65535 ")) << i;
  }
  ASSERT_TRUE(p[1].proc.writeLine("send still"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(p[i].waitFor("approved req=6 ", "members=1,2 ")) << i;
}

TEST_F(ProviderCluster, LeaderLeavingMakesTheNextOldestTheLeader) {
  ASSERT_TRUE(p[0].proc.writeLine("leave"));
  ASSERT_TRUE(rcIs(p[0], "rc 0"));
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(p[i].waitFor("approved req=3 ")) << i;
  ASSERT_TRUE(p[2].proc.writeLine("send next"));
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(p[i].waitFor("approved req=6 ", "members=2,3 ")) << i;
}

// corosync killed and started again under the providers: the node
// membership each follows ("HostMembership") says it died, connects again
// on its own and holds every node once more, as the groups do.
TEST_F(ProviderCluster, HostMembershipComesBackAfterACorosyncRestart) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p[i].proc.writeLine("subscribe"));
    ASSERT_TRUE(rcIs(p[i], "rc 0"));
    ASSERT_TRUE(p[i].waitFor("hosts ", " now=1,2,3")) << dump(i);
  }
  corosync.kill9();
  ASSERT_TRUE(corosync.start(&error)) << error;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p[i].waitFor("hosts died ")) << dump(i);
    ASSERT_TRUE(p[i].waitFor("hosts ", " now=1,2,3")) << dump(i);
  }
}

}  // namespace
