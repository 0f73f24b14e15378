// The recovery daemons on three machines apart, driven only with `moxa`,
// when a node goes away and when quorum goes: a group of two floating test
// resources, A depending on B, whose hosting node's moxad stops starts on
// the survivor (B first, then A) and nothing is sent to the stopped node;
// while a node's recovery is suspended nothing moves off it. With the
// domain's quorum lost no online is carried out (the master's checks
// reject them), and the group starts once quorum is back. What was ordered,
// rejected and answered is read from the master's trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "machines_apart_automation.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;

// The daemon's trace texts this test reads.
constexpr char kOrdered[] = "   Ordered ";
constexpr char kOrderedOnline[] = "Ordered Online:: ";
constexpr char kOnlineAnswered[] = "RsrcOnlineResp: ACT_SEND_ONLINE";
constexpr char kRejected[] = "RejectAction: Rejected: ";
constexpr char kLostQuorum[] = "RejectAction: Rejected: Lost Quorum";
constexpr char kSuspended[] = "Resource recovery suspended";
constexpr char kResumed[] = "Resource recovery resumed";
constexpr char kUsability[] = "Reporting usability status: ";
constexpr char kRequestEntered[] = "ModifyAttrRequests: start: app";
constexpr char kSequenceEnded[] = "EndSequence: Complete";

// The suspension of a node that left lasts the resource restart time-out:
// long beside the seconds a failover takes here.
constexpr int kSuspensionSeconds = 20;

// One line of a trace: its time stamp ("2026-12-17T10:44:00.385647Z", UTC,
// so that stamps compare as texts) and what follows "text ".
struct TraceLine {
  std::string stamp;
  std::string text;
};

// The wall clock now as a trace stamp.
std::string wallStamp() {
  const auto now = qn::clock().wallNow();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%06ldZ", static_cast<long>(micros));
  return text;
}

// The resource an order names ("B/Fixed/Quor.Test/n3") as its name and
// node ("B", "n3").
struct Named {
  std::string name;
  std::string node;
};
Named namedIn(const std::string& text, const std::string& after) {
  const std::size_t at = text.find(after);
  if (at == std::string::npos) return {};
  const std::string what = text.substr(at + after.size());
  Named n;
  n.name = what.substr(0, what.find('/'));
  const std::size_t slash = what.rfind('/');
  n.node = slash == std::string::npos ? "" : what.substr(slash + 1);
  return n;
}

std::string printLines(const std::vector<TraceLine>& lines) {
  std::string s;
  for (const TraceLine& l : lines) s += "  " + l.stamp + " " + l.text + "\n";
  return s;
}

// The lines whose text holds `what`.
std::vector<TraceLine> having(const std::vector<TraceLine>& lines, const std::string& what) {
  std::vector<TraceLine> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const TraceLine& l) { return l.text.find(what) != std::string::npos; });
  return out;
}

class MachinesApartSuspension : public MachinesApartAutomationBase {
 protected:
  MachinesApartSuspension() : MachinesApartAutomationBase("qnsusp") {}
  // Node k's daemon trace from `stamp` on, in the order of the stamps (the
  // file wraps at its limit); lines are the printable runs of the file.
  std::vector<TraceLine> traceSince(int k, const std::string& stamp) {
    std::ifstream in(m_.nodes().root(k) + "/var/qn/" + cluster_ + "/log/tn/Quor.Morvane/trace",
                     std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<TraceLine> lines;
    std::size_t at = 0;
    while (at < raw.size()) {
      std::size_t end = at;
      while (end < raw.size() && ((raw[end] >= 0x20 && raw[end] < 0x7f) || raw[end] == '\t')) ++end;
      const std::string run = raw.substr(at, end - at);
      at = end + 1;
      constexpr std::size_t kStampSize = 27;
      if (run.size() <= kStampSize || run[4] != '-' || run[kStampSize - 1] != 'Z') continue;
      TraceLine l{run.substr(0, kStampSize), run};
      if (l.stamp < stamp) continue;
      const std::size_t text = run.find(" text ");
      if (text != std::string::npos) l.text = run.substr(text + 6);
      lines.push_back(l);
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const TraceLine& a, const TraceLine& b) { return a.stamp < b.stamp; });
    return lines;
  }

  // Node k's trace from `stamp` on once `want` takes it, or after kBound.
  std::vector<TraceLine> traceUntil(int k, const std::string& stamp,
                                    const std::function<bool(const std::vector<TraceLine>&)>& want) {
    const auto deadline = qn::clock().now() + kBound;
    std::vector<TraceLine> lines = traceSince(k, stamp);
    while (!want(lines) && qn::clock().now() < deadline) {
      qn::clock().sleepFor(poll_);
      lines = traceSince(k, stamp);
    }
    return lines;
  }

  // Forces the constituent of `name` on node `node` to `state`, asked on node 1.
  void forceState(const std::string& name, int node, std::uint32_t state) {
    std::string handle;
    for (const TestRow& r : rows_)
      if (r.name == name && r.nodes == "{n" + std::to_string(node) + "}") handle = r.handle;
    ASSERT_FALSE(handle.empty()) << print(rows_);
    int st = 0;
    ASSERT_TRUE(moxa(1,
                     {"rsrc", "ch", "-c", kTest, "-s", "ResourceHandle==\"" + handle + "\"",
                      "ForceOpState=" + std::to_string(state)},
                     &st))
        << last_;
    ASSERT_TRUE(exitedZero(st)) << last_;
  }

  // A control-class setting, changed on node 1.
  void setControl(const std::string& setting) {
    int st = 0;
    ASSERT_TRUE(moxa(1, {"rsrc", "ch", "-c", "Quor.ZENORControl", setting}, &st)) << last_;
    ASSERT_TRUE(exitedZero(st)) << last_;
  }

  // Until node k's daemon reports the domain's quorum state `state`
  // ("HAS_QUORUM", "NO_QUORUM").
  bool untilDaemonQuorum(int k, const std::string& state) {
    return until(k, {"ctl", "status", "Quor.Morvane"}, [&](const std::string& out) {
      return out.find("Operational Quorum State: " + state + "\n") != std::string::npos;
    });
  }
};

TEST_F(MachinesApartSuspension, AStoppedHostsGroupStartsOnTheSurvivorAndNothingIsSentToIt) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  ASSERT_NO_FATAL_FAILURE(setControl("ResourceRestartTimeOut=" + std::to_string(kSuspensionSeconds)));
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(makeTestPair(2, 1, &a, &b));
  // The master (node 1) does not host the group: its constituents have
  // failed, so the master's trace sees the whole failover.
  ASSERT_NO_FATAL_FAILURE(forceState("A", 1, kFailed));
  ASSERT_NO_FATAL_FAILURE(forceState("B", 1, kFailed));
  ASSERT_TRUE(untilRows(1, [](const std::vector<TestRow>& rows) {
    return nodesIn(rows, "A", kFailed).size() == 1 && nodesIn(rows, "B", kFailed).size() == 1;
  })) << print(rows_);
  ASSERT_NO_FATAL_FAILURE(defineGroup(2, a, b));
  int st = 0;
  ASSERT_TRUE(submitRequest(2, 0, &st)) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 1, &host));
  ASSERT_TRUE(host == 2 || host == 3) << print(rows_);
  ASSERT_TRUE(untilGroupState(1, "app", kOnline)) << last_;
  const int survivor = host == 2 ? 3 : 2;
  const std::string hostName = "n" + std::to_string(host);

  // The hosting node's moxad stops, its managers and its daemon with it.
  const std::string stamp = wallStamp();
  const auto t0 = qn::clock().now();
  m_.nodes().stopNode(host);
  int on = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, host, &on));
  std::cout << "failed over from " << hostName << " to n" << on << " after " << secondsSince(t0) << " s:\n"
            << print(rows_) << std::endl;
  EXPECT_EQ(on, survivor);
  EXPECT_TRUE(untilGroupState(1, "app", kOnline)) << last_;

  const std::string survivorName = "n" + std::to_string(survivor);
  const std::vector<TraceLine> lines = traceUntil(1, stamp, [&](const std::vector<TraceLine>& l) {
    return !having(l, "Resources state is Online: A/Fixed/Quor.Test/" + survivorName).empty();
  });
  const std::vector<TraceLine> ordered = having(lines, kOrderedOnline);
  std::cout << "the master's onlines after the stop:\n" << printLines(ordered) << std::endl;

  // Nothing is ordered online on the stopped node; on the survivor B is
  // ordered first, A once B is online.
  std::string bOrdered, aOrdered;
  for (const TraceLine& l : ordered) {
    const Named n = namedIn(l.text, kOrderedOnline);
    EXPECT_NE(n.node, hostName) << "an online for the stopped node: " << l.text;
    if (n.node != survivorName) continue;
    if (n.name == "B" && bOrdered.empty()) bOrdered = l.stamp;
    if (n.name == "A" && aOrdered.empty()) aOrdered = l.stamp;
  }
  ASSERT_FALSE(bOrdered.empty()) << printLines(lines);
  ASSERT_FALSE(aOrdered.empty()) << printLines(lines);
  // An offline or reset the engine orders for the stopped node is not
  // sent: the master's checks reject it before the next order.
  for (auto l = lines.begin(); l != lines.end(); ++l) {
    if (l->text.find(kOrdered) == std::string::npos) continue;
    if (namedIn(l->text, ":: ").node != hostName) continue;
    const auto next = std::find_if(l + 1, lines.end(), [](const TraceLine& t) {
      return t.text.find(kOrdered) != std::string::npos || t.text.find(kRejected) != std::string::npos;
    });
    EXPECT_TRUE(next != lines.end() && next->text.find(kRejected) != std::string::npos)
        << "sent to the stopped node: " << l->text;
  }
  const std::vector<TraceLine> bOnline =
      having(lines, "Resources state is Online: B/Fixed/Quor.Test/" + survivorName);
  ASSERT_FALSE(bOnline.empty()) << printLines(lines);
  EXPECT_LT(bOrdered, aOrdered);
  EXPECT_LE(bOnline.front().stamp, aOrdered) << "A was ordered online before B was online";

  // While the stopped node's recovery is suspended nothing moves: every
  // online comes after its suspension ends (the resource restart time-out
  // after it began). A daemon that follows the nodes' usability state
  // (the domain reports one) does not suspend a node that leaves.
  const std::vector<TraceLine> suspended = having(having(lines, kSuspended), hostName);
  const std::vector<TraceLine> resumed = having(having(lines, kResumed), hostName);
  const bool usability = !having(traceSince(1, ""), kUsability).empty();
  std::cout << "suspension of " << hostName << ":\n"
            << printLines(suspended) << printLines(resumed) << "usability reported: " << usability
            << std::endl;
  if (suspended.empty()) {
    EXPECT_TRUE(usability) << "a node that left without usability state is suspended:\n" << printLines(lines);
    return;
  }
  ASSERT_FALSE(resumed.empty()) << printLines(lines);
  EXPECT_LT(suspended.front().stamp, resumed.back().stamp);
  EXPECT_LE(resumed.back().stamp, bOrdered) << "an online before the suspension ended:\n"
                                            << printLines(lines);
}

// With no machine quorate, the master takes the group's online request
// and orders nothing; quorum comes back with machine 2 and the group
// starts. The machines come back one at a time, machine 2 first, so that
// the master's side is the larger group each time and keeps its
// configuration, the request with it: a side that loses its peer group's
// merge takes the other side's configuration, so a request that it alone
// had (taken without quorum) goes with its own.
TEST_F(MachinesApartSuspension, NoOnlineIsCarriedOutWithoutQuorumAndTheGroupStartsWhenItReturns) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(makeTestPair(2, 1, &a, &b));
  ASSERT_NO_FATAL_FAILURE(defineGroup(2, a, b));

  // Machines 2 and 3 cut off from the master's (node 1) and from each
  // other: no machine has quorum.
  std::string error;
  ASSERT_TRUE(m_.cut(2, &error)) << error;
  ASSERT_TRUE(m_.cut(3, &error)) << error;
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(m_.waitQuorum(
        k, [](const qn_cluster::QuorumView& q) { return q.answered && !q.quorate; }, kBound))
        << "machine " << k;
  }
  ASSERT_TRUE(untilDaemonQuorum(1, "NO_QUORUM")) << last_;

  // The group's online request arrives at the master without quorum.
  const std::string stamp = wallStamp();
  int st = 0;
  ASSERT_TRUE(submitRequest(1, 0, &st)) << last_;
  std::cout << "SubmitRequest without quorum: " << last_ << std::endl;
  const bool taken = exitedZero(st);
  if (taken) {
    // The request reached the engine; what it ordered was checked and
    // answered in the pass that took the request, once its sequence ended
    // (a rejection joins the next one).
    const std::vector<TraceLine> lines = traceUntil(1, stamp, [](const std::vector<TraceLine>& l) {
      auto entered = std::find_if(l.begin(), l.end(), [](const TraceLine& t) {
        return t.text.find(kRequestEntered) != std::string::npos;
      });
      return std::count_if(entered, l.end(), [](const TraceLine& t) {
               return t.text.find(kSequenceEnded) != std::string::npos;
             }) >= 2;
    });
    ASSERT_FALSE(having(lines, kRequestEntered).empty()) << printLines(lines);
    std::cout << "the master's onlines without quorum:\n"
              << printLines(having(lines, kOrderedOnline)) << printLines(having(lines, kRejected))
              << std::endl;
    // Every online ordered is rejected for the lost quorum; none is answered.
    EXPECT_EQ(having(lines, kOrderedOnline).size(), having(lines, kLostQuorum).size()) << printLines(lines);
    EXPECT_TRUE(having(lines, kOnlineAnswered).empty()) << printLines(lines);
  }
  // Nothing started on the master's node.
  ASSERT_TRUE(untilRows(1, [](const std::vector<TestRow>& rows) {
    return nodesIn(rows, "A", kOffline) == std::vector<std::string>{"{n1}"} &&
           nodesIn(rows, "B", kOffline) == std::vector<std::string>{"{n1}"};
  })) << print(rows_);
  const std::vector<TraceLine> before = traceSince(1, stamp);
  EXPECT_TRUE(having(before, kOnlineAnswered).empty()) << printLines(before);

  // Quorum back with machine 2: the group starts, B before A, on one node.
  const auto t0 = qn::clock().now();
  ASSERT_TRUE(m_.heal(2, &error)) << error;
  for (int k = 1; k <= 2; ++k) {
    ASSERT_TRUE(m_.waitQuorum(
        k, [](const qn_cluster::QuorumView& q) { return qn_cluster::quorateWith(q, 2); }, kBound))
        << "machine " << k;
  }
  ASSERT_TRUE(untilDaemonQuorum(1, "HAS_QUORUM")) << last_;
  // Node 2's daemon, the master of a group of its own meanwhile, is back
  // in the master's group before machine 3 comes.
  ASSERT_TRUE(untilGroup(1, 2, 1)) << last_;
  ASSERT_TRUE(m_.heal(3, &error)) << error;
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(m_.waitQuorum(
        k, [](const qn_cluster::QuorumView& q) { return qn_cluster::quorateWith(q, 3); }, kBound))
        << "machine " << k;
  }
  if (!taken) {
    // Refused without quorum: asked again now.
    ASSERT_TRUE(submitRequest(1, 0, &st)) << last_;
    ASSERT_TRUE(exitedZero(st)) << last_;
  }
  int host = 0;
  untilGroupRunsOn(1, 0, &host);
  if (HasFatalFailure()) {
    // What the master ordered and heard since the cut, for the failure.
    std::vector<TraceLine> seen;
    for (const TraceLine& l : traceSince(1, stamp))
      for (const char* what : {"Ordered ", kRejected, "ReturnAction: Return", "Resources state is"})
        if (l.text.find(what) != std::string::npos) seen.push_back(l);
    FAIL() << "the master's orders and answers since the cut:\n" << printLines(seen);
  }
  std::cout << "online on n" << host << " " << secondsSince(t0) << " s after the heal:\n"
            << print(rows_) << std::endl;
  EXPECT_TRUE(untilGroupState(1, "app", kOnline)) << last_;

  // The daemons of the two machines cut off, each the master of a group of
  // its own meanwhile, join the master's group again and enter its
  // configuration, the second one too (the requests the master hands the
  // first one leave the group's state in configuration).
  EXPECT_TRUE(untilGroup(1, 3, 1)) << last_;
  for (int k = 2; k <= 3; ++k) EXPECT_TRUE(untilJoinedAndInConfig(k)) << "node " << k << ": " << last_;
}

}  // namespace
