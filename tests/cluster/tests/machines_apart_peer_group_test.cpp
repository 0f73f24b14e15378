// The recovery daemons' peer group across three machines apart: each
// machine with its corosync, its moxad (membership from corosync), the test
// resource manager and Quor.Morvaned as subsystems of moxad; the domain made
// by `moxa domain create`. The daemons are started one after the other, so
// their age in the group is known: the oldest member is the master.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "machines_apart_domain.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using qn_cluster_test::exitedZero;
using qn_cluster_test::kBound;

// The value of `"key":<number>` in a JSON text, -1 when absent or null.
long jsonNumber(const std::string& json, const std::string& key) {
  const std::string at = "\"" + key + "\":";
  const std::size_t p = json.find(at);
  if (p == std::string::npos) return -1;
  char* end = nullptr;
  const long v = std::strtol(json.c_str() + p + at.size(), &end, 10);
  return end == json.c_str() + p + at.size() ? -1 : v;
}

class MachinesApartPeerGroup : public qn_cluster_test::MachinesApartDomain {
 protected:
  MachinesApartPeerGroup() : MachinesApartDomain("qnpeer") { fixedNodes_ = 0; }
  // The daemon beside the test resource manager; started by the test.
  void beforeMoxads() override {
    for (int k = 1; k <= 3; ++k)
      std::ofstream(m_.nodes().root(k) + "/var/qn/cfg/subsystems", std::ios::app)
          << "Quor.Morvane manual " << MORVANE_PROGRAM << "\n";
  }

  bool moxa(int k, std::vector<std::string> args, int* status) {
    return MachinesApartDomain::moxa(k, std::move(args), qn_cluster_test::kAnswerBound, status);
  }

  // Repeats `moxa ARGS` on node k until it exits 0 with an output that
  // `want` accepts, or kBound passes; last_ keeps the last output.
  bool until(int k, const std::vector<std::string>& args,
             const std::function<bool(const std::string&)>& want) {
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(k, args, &st) && exitedZero(st) && want(last_)) return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  // Until node k's daemon shows `members` joined members and node `master`
  // ("n<master>") as the master in its status text.
  bool untilGroup(int k, int members, int master) {
    const std::string count = "Joined Member Count  : " + std::to_string(members) + "\n";
    const std::string name = "Master Node Name     : n" + std::to_string(master) + " ";
    return until(k, {"ctl", "status", "Quor.Morvane"}, [&](const std::string& out) {
      return out.find(count) != std::string::npos && out.find(name) != std::string::npos;
    });
  }

  // The daemon's pid on node k as moxad reports it (-1 while none runs).
  long daemonPid(int k) {
    int st = 0;
    if (!moxa(k, {"ctl", "status", "Quor.Morvane", "--json"}, &st) || !exitedZero(st)) return -1;
    return jsonNumber(last_, "pid");
  }
};

TEST_F(MachinesApartPeerGroup, TheOldestIsMasterAndAKilledMasterIsFollowedByTheNextAndRejoins) {
  // One after the other: node k's daemon joins a group of k-1.
  // (moxad answers once it serves its control socket.)
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(until(k, {"ctl", "start", "Quor.Morvane"}, [](const std::string&) { return true; })) << last_;
    ASSERT_TRUE(untilGroup(k, k, 1)) << "node " << k << ":\n" << last_;
  }
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(untilGroup(k, 3, 1)) << "node " << k << ":\n" << last_;
    EXPECT_NE(last_.find("Operational Quorum State: HAS_QUORUM"), std::string::npos) << last_;
    EXPECT_NE(last_.find("In Config Quorum     : TRUE"), std::string::npos) << last_;
  }

  // kill -9 of the master's daemon: the next oldest takes over on the two
  // that stay.
  const long masterPid = daemonPid(1);
  ASSERT_GT(masterPid, 0) << last_;
  ASSERT_EQ(::kill(static_cast<pid_t>(masterPid), SIGKILL), 0);
  // Two members still reach the configuration quorum of two.
  for (int k = 2; k <= 3; ++k) {
    EXPECT_TRUE(untilGroup(k, 2, 2)) << "node " << k << ":\n" << last_;
    EXPECT_NE(last_.find("In Config Quorum     : TRUE"), std::string::npos) << last_;
  }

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
}

}  // namespace
