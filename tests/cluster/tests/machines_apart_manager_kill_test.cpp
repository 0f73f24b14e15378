// The test resource manager killed on the node that runs a group, on three
// machines apart: with the group "app" (floating test resources A and B, A
// depending on B) online on one node, kill -9 of Quor.Pimdald there; moxad
// starts it again and the group is online again within the bound, on that
// node or another. The manager comes back with its resources offline and
// republishes them before it serves their class again; the daemon's start
// order must not fall in between. Several rounds, since a round shows the
// fault only when the order comes at that moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "machines_apart_automation.h"
#include "qn/clock.h"

namespace {

using namespace qn_cluster_test;

class MachinesApartManagerKill : public MachinesApartAutomationBase {
 protected:
  MachinesApartManagerKill() : MachinesApartAutomationBase("qnrmkill") {}

  // Node k's test resource manager's pid as moxad reports it (-1 while none
  // runs).
  long managerPid(int k) {
    int st = 0;
    if (!moxa(k, {"ctl", "status", "Quor.Pimdal", "--json"}, &st) || !exitedZero(st)) return -1;
    return jsonNumber(last_, "pid");
  }

  // moxad restarts a subsystem at most five times within a minute (then it
  // is inoperative), so five rounds at most (QN_MANAGER_KILL_ROUNDS fewer).
  static int rounds() {
    const char* v = std::getenv("QN_MANAGER_KILL_ROUNDS");
    const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    return n > 0 && n < 5 ? static_cast<int>(n) : 5;
  }
};

TEST_F(MachinesApartManagerKill, TheGroupIsOnlineAgainAfterItsNodesTestManagerIsKilled) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(makeTestPair(2, 1, &a, &b));
  ASSERT_NO_FATAL_FAILURE(defineGroup(2, a, b));
  // A refusal is tried again: a new master takes a moment to serve.
  ASSERT_TRUE(until(2, submitArgs(0, "Operator", "online"), [](const std::string& out) {
    return out.find(", 0]") != std::string::npos;
  })) << last_;
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, &host));

  for (int round = 1; round <= rounds(); ++round) {
    const long pid = managerPid(host);
    ASSERT_GT(pid, 0) << last_;
    const auto t0 = qn::clock().now();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(until(host, {"ctl", "status", "Quor.Pimdal", "--json"},
                      [pid](const std::string& out) {
                        const long now = jsonNumber(out, "pid");
                        return now > 0 && now != pid;
                      }))
        << "round " << round << ": no new manager on n" << host << ": " << last_;
    int again = 0;
    ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, &again)) << "round " << round;
    std::cout << "round " << round << ": manager on n" << host << " killed, group online on n" << again
              << " after " << secondsSince(t0) << " s" << std::endl;
    host = again;
  }
}

}  // namespace
